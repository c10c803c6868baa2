// Runs a program as a child process for tests: its own environment, its
// output captured, a bounded wait, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::testsupport {

class Subprocess {
 public:
  // Starts argv[0] with the given arguments. `env` entries replace or add to
  // the test's environment; an empty value removes the variable.
  Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `limit` for the exit; the exit status, or -signal when
  // killed by a signal, or nothing when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits until standard output or standard error holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  std::string out();
  std::string err();

 private:
  void Drain(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs to completion (bounded by `limit`) and gives status, stdout, stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh empty folder under the system temp folder, removed by the caller.
std::string MakeTempDir(const std::string& prefix);

}  // namespace tallywick::testsupport
