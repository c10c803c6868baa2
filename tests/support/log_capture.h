// Collects the process log for a test while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tallywick::testsupport {

class LogCapture : public LogOutput {
 public:
  LogCapture() { SetLogOutput(this); }
  ~LogCapture() override { SetLogOutput(nullptr); }

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines containing `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tallywick::testsupport
