/*
 * Runs the Modbus part of a round on one ModbusClient kept across rounds. The block plan is
 * rebuilt only when the points' version changes. Each block is then read in turn under its own
 * time limit. A block refused with an exception is recorded as refused and the round goes on.
 * Gateway exceptions 10 and 11 end the round, and so does any non-exception failure, which
 * modbusLinkError puts in plain words.
 */
#include "devices/modbus_round.h"

#include "core/format.h"
#include "platform/tcp_conn.h"
#include "devices/modbus_plan.h"

namespace tallywick {
namespace {

// Areas that areaKind doesn't know fall back to holding registers.
ModbusArea ToModbusArea(const Area& area) {
  const AreaKind* a = areaKind(area.value);
  return a ? a->modbus : ModbusArea::kHolding;
}

class ModbusRound : public Round {
 public:
  ModbusRound(const Connection& c, const ModbusRoundOptions& o)
      : options_(o), address_(c.address()), client_(c.address(), static_cast<uint8_t>(c.Unit), o.clientTimeout) {
    client_.dial = o.dial;
  }

  Error read(const Context& ctx, const RoundInput& in, RoundData& out) override {
    // The plan changes with the points, not with every round.
    if (in.version != planned_ || blocks_.empty()) {
      blocks_ = plan(in.points, in.watches);
      planned_ = in.version;
    }
    out.blocks.reserve(blocks_.size());
    for (const Block& b : blocks_) {
      // Each request is bounded by requestLimit, within the round's own context.
      Context rc = ctx.WithTimeout(options_.requestLimit);
      BlockData got{b.area, b.offset, {}, "", b.count};
      Error err = readBlock(rc, b, got.words);
      if (!err) {
        out.blocks.push_back(std::move(got));
        continue;
      }
      if (gatewayLostDevice(err)) {
        return Errorf("the gateway answered but the device behind it did not; check the device and its "
                      "serial line: %w",
                      err);
      }
      // Any other exception: the device refused these addresses; the link itself is fine.
      if (!err.As<ModbusError>()) return modbusLinkError(err, address_);
      // Words a failed read may have left are dropped, so a refused block carries only its reason.
      got.words.clear();
      got.refused = err.text();
      out.blocks.push_back(std::move(got));
    }
    // Blocks read before a failing one are already in out when the round returns an error.
    return {};
  }

  void close() override { client_.Close(); }

 private:
  Error readBlock(const Context& ctx, const Block& b, std::vector<uint16_t>& words) {
    const ModbusArea area = ToModbusArea(b.area);
    const int offset = static_cast<int>(b.offset), count = static_cast<int>(b.count);
    // Bits come back one per coil or input, and each is stored as one word.
    if (b.area.bits()) {
      auto bits = client_.ReadBits(ctx, area, offset, count);
      if (!bits.ok()) return bits.error();
      words.assign(bits->begin(), bits->end());
      return {};
    }
    auto regs = client_.ReadRegisters(ctx, area, offset, count);
    if (!regs.ok()) return regs.error();
    words = std::move(*regs);
    return {};
  }

  const ModbusRoundOptions options_;
  const std::string address_;
  // Kept across rounds, so they share one connection; close() closes it.
  ModbusClient client_;
  std::vector<Block> blocks_;
  // The points' version the blocks were planned for; 0 until the first plan.
  uint64_t planned_ = 0;
};

}  // namespace

Error modbusLinkError(const Error& err, const std::string& address) {
  const std::string& text = err.text();
  // A dial failure is recognised by the "dial tcp" prefix of its text. It decides whether a
  // timeout means nothing answered at all, or that the device connected but stayed silent.
  const bool dial = text.rfind("dial tcp", 0) == 0;
  const bool timeout = err.Is(ErrIOTimeout()) || err.Is(ErrDeadlineExceeded());
  // A canceled context is returned unchanged, before any rewording.
  if (err.Is(ErrCanceled())) return err;
  if (dial && timeout) return Errorf("no answer from %s: check the address and that the device is on", address);
  if (dial && text.find("connection refused") != std::string::npos) {
    return Errorf("%s refused the connection: check the address and port (Modbus uses 502)", address);
  }
  if (dial) return Errorf("can't connect to %s: %w", address, err);
  if (timeout) {
    return Errorf("%s took the connection but didn't answer: check the port and that it is a Modbus TCP device",
                  address);
  }
  if (err.Is(ErrPeerClosed()) || text.find("connection reset") != std::string::npos ||
      text.find("broken pipe") != std::string::npos) {
    return Errorf("%s closed the connection: check the unit id, and that no other program holds the device's "
                  "connections (%w)",
                  address, err);
  }
  // Anything unrecognised, exception answers included, passes through as it came.
  return err;
}

bool gatewayLostDevice(const Error& err) {
  const ModbusError* e = err.As<ModbusError>();
  // Only exception codes 10 and 11 count; an error that is not a ModbusError never does.
  return e && (e->Code == 10 || e->Code == 11);
}

std::unique_ptr<Round> newModbusRound(const Connection& c, const ModbusRoundOptions& options) {
  return std::make_unique<ModbusRound>(c, options);
}

}  // namespace tallywick
