// A Modbus device for tests: a register table served by the scripted server
// on 127.0.0.1. Unmapped addresses answer exception 2; chosen starting
// addresses stay silent.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/modbus_script_server.h"

namespace tallywick::testsupport {

class ModbusDevice {
 public:
  ModbusDevice() : server_([this](const ModbusRequestFrame& req, int) { return answer(req); }) {}

  void Set(const std::string& area, int64_t address, uint16_t v) {
    std::lock_guard lock(mu_);
    regs_[area][address] = v;
  }
  void SilentAt(const std::string& area, int64_t address) {
    std::lock_guard lock(mu_);
    silent_[area].insert(address);
  }
  void Answer(const std::string& area, int64_t address) {
    std::lock_guard lock(mu_);
    silent_[area].erase(address);
  }
  // Answers every request that starts at the address with exception `code`
  // (0 answers normally again), as a gateway does for a device that is off.
  void ExceptionAt(const std::string& area, int64_t address, uint8_t code) {
    std::lock_guard lock(mu_);
    exceptions_[area][address] = code;
  }
  ScriptedModbusServer& server() { return server_; }

 private:
  static const char* AreaOf(uint8_t function) {
    switch (function) {
      case 1:
        return "coil";
      case 2:
        return "discrete";
      case 3:
        return "holding";
      default:
        return "input";
    }
  }

  ScriptedReply answer(const ModbusRequestFrame& req) {
    std::lock_guard lock(mu_);
    const std::string area = AreaOf(req.function);
    if (silent_[area].count(req.address)) return {};
    if (uint8_t code = exceptions_[area][req.address]) {
      return {AnswerFrame(req.txID, req.unit, {static_cast<uint8_t>(req.function | 0x80), code})};
    }
    std::vector<uint16_t> values;
    for (int i = 0; i < req.quantity; i++) {
      auto it = regs_[area].find(req.address + i);
      if (it == regs_[area].end()) {
        return {AnswerFrame(req.txID, req.unit, {static_cast<uint8_t>(req.function | 0x80), 2})};
      }
      values.push_back(it->second);
    }
    if (req.function >= 3) return {RegistersAnswer(req, values)};
    std::vector<uint8_t> pdu = {req.function, static_cast<uint8_t>((values.size() + 7) / 8)};
    pdu.resize(2 + pdu[1]);
    for (size_t i = 0; i < values.size(); i++) {
      if (values[i]) pdu[2 + i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    }
    return {AnswerFrame(req.txID, req.unit, pdu)};
  }

  std::mutex mu_;
  std::map<std::string, std::map<int64_t, uint16_t>> regs_;
  std::map<std::string, std::set<int64_t>> silent_;
  std::map<std::string, std::map<int64_t, uint8_t>> exceptions_;
  ScriptedModbusServer server_;
};

}  // namespace tallywick::testsupport
