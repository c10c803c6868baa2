/*
 * Builds Modbus TCP answer frames and runs a scripted server that decodes each incoming request,
 * logs it and sends back whatever the test's handler returns. The constructor starts the listener
 * with serveConnection as its per-connection callback. Each request is appended to requests_ under
 * mu_, and cv_ is notified before the handler runs, so WaitForRequests can release a test while
 * that request is still unanswered. requests() hands out a copy of the log taken under the same
 * lock.
 */
#include "support/modbus_script_server.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace tallywick::testsupport {

namespace {
// The MBAP header ahead of the PDU: transaction id, protocol id, length and unit id, 7 bytes in
// all.
constexpr size_t kHeader = 7;
}  // namespace

std::vector<uint8_t> AnswerFrame(uint16_t txID, uint8_t unit, const std::vector<uint8_t>& pdu) {
  // The length counts the unit byte plus the PDU, so a 5-byte PDU gives 6. Bytes 2 and 3, the
  // protocol id, stay zero from the vector's value-initialisation.
  uint16_t length = static_cast<uint16_t>(pdu.size() + 1);
  std::vector<uint8_t> f(kHeader + pdu.size());
  f[0] = static_cast<uint8_t>(txID >> 8);
  f[1] = static_cast<uint8_t>(txID);
  f[4] = static_cast<uint8_t>(length >> 8);
  f[5] = static_cast<uint8_t>(length);
  f[6] = unit;
  std::copy(pdu.begin(), pdu.end(), f.begin() + kHeader);
  return f;
}

std::vector<uint8_t> RegistersPdu(uint8_t function, const std::vector<uint16_t>& regs) {
  // Two bytes per register: three registers give a byte count of 6 and an 8-byte PDU.
  std::vector<uint8_t> pdu = {function, static_cast<uint8_t>(regs.size() * 2)};
  for (uint16_t r : regs) {
    pdu.push_back(static_cast<uint8_t>(r >> 8));
    pdu.push_back(static_cast<uint8_t>(r));
  }
  return pdu;
}

std::vector<uint8_t> RegistersAnswer(const ModbusRequestFrame& req, const std::vector<uint16_t>& regs) {
  return AnswerFrame(req.txID, req.unit, RegistersPdu(req.function, regs));
}

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ScriptedModbusServer::ScriptedModbusServer(Handler handler) : handler_(std::move(handler)) {
  listener_.start([this](int fd) { serveConnection(fd); });
}

ScriptedModbusServer::~ScriptedModbusServer() { listener_.stop(); }

std::vector<ModbusRequestFrame> ScriptedModbusServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedModbusServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

void ScriptedModbusServer::serveConnection(int fd) {
  for (;;) {
    uint8_t b[12];
    // A request is taken as exactly 12 bytes: the 7-byte header, then function, address and
    // quantity. A failed or short read ends this connection.
    if (!listener_.readAll(fd, b, sizeof b)) return;
    ModbusRequestFrame req;
    req.txID = static_cast<uint16_t>(b[0] << 8 | b[1]);
    req.protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
    req.length = static_cast<uint16_t>(b[4] << 8 | b[5]);
    req.unit = b[6];
    req.function = b[7];
    req.address = static_cast<uint16_t>(b[8] << 8 | b[9]);
    req.quantity = static_cast<uint16_t>(b[10] << 8 | b[11]);
    int number;
    {
      std::lock_guard lock(mu_);
      // The number is the log size before the push, so it counts from 0 across all connections,
      // because requests_ is never cleared here.
      number = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    cv_.notify_all();
    // The handler runs without mu_ held, so it may call requests() itself.
    ScriptedReply reply = handler_(req, number);
    // Empty bytes with close unset send nothing, and the loop goes back to wait for the next
    // request, leaving this one unanswered.
    if (!ScriptListener::sendAll(fd, reply.bytes.data(), reply.bytes.size())) return;
    if (reply.close) return;
  }
}

}  // namespace tallywick::testsupport
