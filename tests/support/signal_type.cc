/*
 * Defines a test-only connection type, kSignalRow, with its checks, field table and a SignalRound
 * that makes up values from point names instead of talking to a device. checkPoint and the round
 * both rely on signalNumber to recognise the "sig.N" form, and canonical stores points in lower
 * case.
 */
#include "support/signal_type.h"

#include <charconv>

#include "core/format.h"
#include "core/text.h"
#include "sources/round.h"

namespace tallywick::testsupport {
namespace {

constexpr std::string_view kPrefix = "sig.";

// Takes exactly "sig." plus a whole int: "sig.12" gives 12, "sig.1x" and "sig." give nullopt, and
// from_chars lets "sig.-3" through as -3.
std::optional<int> signalNumber(std::string_view node) {
  if (!node.starts_with(kPrefix)) return std::nullopt;
  node.remove_prefix(kPrefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(node.data(), node.data() + node.size(), n);
  if (ec != std::errc() || end != node.data() + node.size()) return std::nullopt;
  return n;
}

Error checkConnection(const Connection& c) {
  if (!validHost(c.Host)) return Errorf("%q is not an IP address or host name", c.Host);
  if (c.Port < 1 || c.Port > 9) return Error::New("the port must be between 1 and 9");
  return {};
}

Error checkPoint(const Point& p) {
  // Lowercased first, so "SIG.3" passes.
  if (!signalNumber(AsciiLower(p.Node)))
    return Errorf("%q is not a signal; signals are written sig.N", p.Node);
  return {};
}

std::string canonical(std::string_view node) { return AsciiLower(node); }

// Gives e.g. "Signal box · port 7".
std::string describe(const Connection& c) { return Sprintf("%s · port %d", kSignalRow.label, c.Port); }

// Reads every signal asked for, without a device.
class SignalRound : public Round {
 public:
  Error read(const Context&, const RoundInput& in, RoundData& out) override {
    auto put = [&](const std::string& node) {
      Value v;
      // The prefix is matched on the node as given, without lowercasing; sig.7 reads as 70.
      if (auto n = signalNumber(node)) {
        v.OK = true;
        v.V = *n * 10;
      } else {
        v.Err = "no such signal";
      }
      // A node listed twice, or as both point and watch, is written again with the same value.
      out.nodes[node] = v;
    };
    for (const Point& p : in.points) put(p.Node);
    for (const Watch& w : in.watches) {
      for (const std::string& node : w.Nodes) put(node);
    }
    return {};
  }
  void close() override {}
};

std::unique_ptr<Round> makeRound(const Connection&, const RoundOptions&) {
  return std::make_unique<SignalRound>();
}

using K = ConnectionField::Kind;
constexpr ConnectionField kFields[] = {
    {K::kText, "Name", "name", 60, "Bench", "", "", &Connection::Name},
    {K::kText, "IP address or host name", "host", 253, "10.0.0.9", "", "", &Connection::Host},
    {K::kNumber, "Port", "port", 0, "", "7", "the port must be a number (signal boxes use 7)", nullptr,
     &Connection::Port},
    {K::kNumber, "Read every (ms)", "pollMs", 0, "", "200", kPollNotNumber, nullptr, &Connection::PollMS},
};

}  // namespace

const ConnectionType kSignalRow{
    .id = "signalbox",
    .label = "Signal box",
    .article = "a",
    .fieldWord = "signal",
    .pointHead = "Signal",
    .pointHint = "sig.1",
    .named = true,
    .canonical = canonical,
    .checkConnection = checkConnection,
    .checkPoint = checkPoint,
    .fields = kFields,
    .help = "A signal box answers on port 7.",
    .mappingHelp = "Type a signal as sig.N.",
    .describe = describe,
    .makeRound = makeRound,
};

}  // namespace tallywick::testsupport
