// A Modbus TCP client for the four read functions, over one TCP connection
// that stays open across requests. Each poll reader of a Modbus connection
// owns one client and is its only user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "protocols/modbus/frame.h"
#include "platform/tcp_conn.h"

namespace tallywick {

// Opens the TCP connection to "host:port" within the context.
using ModbusDial = std::function<Result<std::unique_ptr<TcpConn>>(const Context&, const std::string&)>;

class ModbusClient {
 public:
  ModbusClient(std::string address, uint8_t unit, Duration timeout);
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Set before the first request and left alone afterwards.
  std::string Address;  // "host:port"
  uint8_t Unit = 0;     // unit id put in every request
  Duration Timeout;     // limit for dialling and for each request
  ModbusDial dial = DialTCP;

  // `count` (1 to 125) registers of a register area from the 0-based
  // `address` on.
  Result<std::vector<uint16_t>> ReadRegisters(const Context& ctx, ModbusArea area, int address, int count);
  // `count` (1 to 2000) on/off values of "coil" or "discrete".
  Result<std::vector<bool>> ReadBits(const Context& ctx, ModbusArea area, int address, int count);

  // Closes the connection if one is open; the next request dials again.
  // Waits for a running request to end.
  void Close();

 private:
  // The data bytes of the answer to one read, or an error. Holds mu for the
  // whole exchange.
  Result<std::vector<uint8_t>> request(const Context& ctx, uint8_t function, int address, int count);

  // Guards conn and txID and holds one exchange at a time on the
  // connection. Address, Unit, Timeout and dial are read without it: they
  // are set before the first request and never change afterwards.
  std::mutex mu;
  std::unique_ptr<TcpConn> conn;  // absent until the first request and after a failure
  uint16_t txID = 0;              // transaction id of the last request
};

}  // namespace tallywick
