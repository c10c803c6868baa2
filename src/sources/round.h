// One round of a reader: what it asks a device for, what it got back, and
// the interface each kind of device implements to do it. The reader owns
// the schedule and the health; a Round only talks to its device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "sources/model.h"
#include "sources/server_cert.h"
#include "sources/value.h"

namespace tallywick {

// An extra read asked for by a setup page while it is open.
struct Watch {
  tallywick::Area Area;            // Modbus: the area to read
  int64_t From = 0;                // Modbus: first address, inclusive
  int64_t To = 0;                  // Modbus: last address, inclusive
  std::vector<std::string> Nodes;  // named connections: what to read
};

// What one round must read. Replaced whole (never changed in place) when
// the points or watches change, so a round can keep what it derived from
// it (a request plan) for as long as `version` stays.
struct RoundInput {
  std::vector<Point> points;
  std::vector<Watch> watches;
  uint64_t version = 0;

  bool empty() const { return points.empty() && watches.empty(); }
};

// One child of a node found by browsing a named device.
struct BrowseItem {
  std::string Node;  // its id in the device's text form
  std::string Name;
  bool Variable = false;  // holds a value (else a folder or object)
};

struct BrowseList {
  std::vector<BrowseItem> items;  // in the device's order
  bool more = false;              // the device has more than listed
};

// Consecutive raw 16-bit words (or bits as 0/1) of one area, or why the
// device refused them.
struct BlockData {
  tallywick::Area area;
  int64_t offset = 0;
  std::vector<uint16_t> words;  // empty when refused
  std::string refused;          // the device's refusal, for every address of the block
  int64_t count = 0;            // addresses covered

  bool covers(const tallywick::Area& a, int64_t address) const {
    return area == a && address >= offset && address < offset + count;
  }
  friend bool operator==(const BlockData&, const BlockData&) = default;
};

// Everything one round read, with the reader's health at its end. Published
// whole and never changed afterwards, so whoever holds it sees the values of
// exactly one round.
struct RoundData {
  std::vector<BlockData> blocks;                  // addressed devices (Modbus)
  std::map<std::string, tallywick::Value> nodes;  // named devices, by node key

  uint64_t gen = 0;        // the points' generation this round read
  uint64_t input = 0;      // the version of the input (points and watches) this round read
  bool ok = false;         // the round succeeded
  SystemTime readAt{};     // end of the round; zero before the first
  Duration took{};         // how long its reads took
  SystemTime failedAt{};   // start of the current run of failed rounds; zero while rounds succeed
  std::string lastErr;     // why the round failed
  std::shared_ptr<const ServerCert> pending;  // a server certificate waiting for the user's trust
  bool rejected = false;                      // the server refused this agent's certificate

  // The value of a Modbus point; a named point's value is looked up by key
  // (see Reader::Value).
  tallywick::Value value(const Point& point) const;
  tallywick::Value node(const std::string& key) const;
  // The raw word of one Modbus address.
  std::optional<uint16_t> raw(const tallywick::Area& area, int64_t address) const;
};

// One kind of device's part of a round.
class Round {
 public:
  virtual ~Round() = default;
  // Reads what `in` asks for into `out` (values and per-address refusals).
  // Gives the failure of the round when the device or the link could not be
  // read at all. A round cancelled through `ctx` may give anything: the
  // reader drops it.
  virtual Error read(const Context& ctx, const RoundInput& in, RoundData& out) = 0;
  // Closes the device session; the next read opens a new one.
  virtual void close() = 0;
  // Lists a node's children on the session the rounds keep. Called from
  // request tasks beside the reader's own reads. Without an open session it
  // fails with `notConnected`.
  virtual Result<BrowseList> browse(const Context& ctx, const std::string& node, const std::string& notConnected) {
    (void)ctx;
    (void)node;
    (void)notConnected;
    return Error::New("this connection can't be browsed");
  }
};

// Makes the round for a connection; null when this build cannot read its type.
using RoundMaker = std::function<std::unique_ptr<Round>(const Connection&)>;

}  // namespace tallywick
