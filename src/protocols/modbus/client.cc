#include "protocols/modbus/client.h"

#include <chrono>

#include "core/format.h"

namespace tallywick {

namespace {

bool IsBitArea(ModbusArea area) { return area == ModbusArea::kCoil || area == ModbusArea::kDiscrete; }

}  // namespace

ModbusClient::ModbusClient(std::string address, uint8_t unit, Duration timeout)
    : Address(std::move(address)), Unit(unit), Timeout(timeout) {}

ModbusClient::~ModbusClient() { Close(); }

void ModbusClient::Close() {
  std::lock_guard lock(mu);
  conn.reset();
}

Result<std::vector<uint16_t>> ModbusClient::ReadRegisters(const Context& ctx, ModbusArea area, int address,
                                                          int count) {
  if (IsBitArea(area) || count < 1 || count > 125) {
    return Errorf("modbus: can't read %d registers from %s", count, AreaText(area));
  }
  auto data = request(ctx, ReadFunction(area), address, count);
  if (!data.ok()) return data.error();
  return RegistersFromData(*data, count);
}

Result<std::vector<bool>> ModbusClient::ReadBits(const Context& ctx, ModbusArea area, int address,
                                                 int count) {
  if (!IsBitArea(area) || count < 1 || count > 2000) {
    return Errorf("modbus: can't read %d bits from %s", count, AreaText(area));
  }
  auto data = request(ctx, ReadFunction(area), address, count);
  if (!data.ok()) return data.error();
  return BitsFromData(*data, count);
}

Result<std::vector<uint8_t>> ModbusClient::request(const Context& ctx, uint8_t function, int address,
                                                   int count) {
  if (address < 0 || address + count > 65536) return Errorf("modbus: address %d is out of range", address);

  std::lock_guard lock(mu);
  // A caller that has already given up gets its answer without costing the
  // open connection anything.
  if (Error e = ctx.Err()) return e;

  // Devices and gateways close idle connections; notice that before sending
  // rather than failing this request on a connection that is already gone.
  if (conn && conn->PeerClosed()) conn.reset();
  if (!conn) {
    auto dialed = dial(ctx.WithTimeout(Timeout), Address);
    if (!dialed.ok()) return dialed.error();
    conn = std::move(*dialed);
  }

  SteadyTime deadline = std::chrono::steady_clock::now() + Timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);

  txID++;  // wraps from 65535 to 0
  auto frame =
      BuildReadRequest(txID, Unit, function, static_cast<uint16_t>(address), static_cast<uint16_t>(count));

  AnswerOutcome out;
  {
    // Cancelling the caller's context ends a blocked write or read at once;
    // the registration ends before the connection can be closed below.
    TcpConn* c = conn.get();
    auto abort = ctx.OnCancel([c] { c->Cancel(); });
    if (Error e = c->Write(frame)) {
      out.err = e;
    } else {
      out = ReadAnswer([c](std::span<uint8_t> buf) { return c->ReadFull(buf); }, txID, function);
    }
  }
  if (!out.keep) conn.reset();
  if (out.err) return out.err;
  return std::move(out.data);
}

}  // namespace tallywick
