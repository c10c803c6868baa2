// What one Logix reader round costs for 200 DINT tags against the Logix
// test server on 127.0.0.1, for a Large (4002 bytes) and a classic (504
// bytes) connection.
//
// BM_LogixRound/<size>: CPU time of the round's own thread (the server runs
// on its own threads and is not in it). Counters: exchanges/round the
// server saw, the minimum for the connection size (worked out here on its
// own: requests packed into Multiple Service Packets as long as both the
// request and the reply fit), and tags/s of CPU for the per-tag figure.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "devices/logix_round.h"
#include "support/logix_server.h"

namespace tallywick {
namespace {

constexpr int kTags = 200;

// Fewest exchanges for kTags DINT reads named Extra<n> on a connection of
// `size` bytes: the request of Read Tag is service, path size, symbol
// segment (padded) and element count; a DINT reply is 4 + 2 + 4 bytes;
// a batch adds its own header and a 2-byte offset per service.
int Minimum(int size) {
  const int limit = size - 2;  // the sequence count shares the connection
  int exchanges = 0, n = 0, req = 0, rep = 0;
  for (int i = 0; i < kTags; i++) {
    int name = static_cast<int>(("Extra" + std::to_string(i)).size());
    int r = 2 + 2 + name + (name % 2) + 2;
    int a = 10;
    bool fits = 2 + 4 + 2 + 2 * (n + 1) + req + r <= limit && 4 + 2 + 2 * (n + 1) + rep + a <= limit;
    if (n > 0 && !fits) {
      exchanges++;
      n = req = rep = 0;
    }
    n++, req += r, rep += a;
  }
  return exchanges + (n > 0 ? 1 : 0);
}

void BM_LogixRound(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  testsupport::LogixServerOptions o;
  o.extraTags = kTags;
  o.largeForwardOpen = size > 511;
  o.maxConnectionSize = static_cast<uint16_t>(size);
  testsupport::LogixServer server(o);
  Connection c;
  c.ID = "c00000015";
  c.Name = "bench";
  c.Type = "logix";
  c.Host = "127.0.0.1";
  c.Port = server.port();
  c.PollMS = 100;
  RoundInput in;
  for (int i = 0; i < kTags; i++) {
    Point p;
    p.Node = "Extra" + std::to_string(i);
    in.points.push_back(p);
  }
  auto round = newLogixRound(c);
  RoundData warm;
  if (Error e = round->read(Context::Background(), in, warm)) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  const int before = server.Requests();
  int64_t rounds = 0;
  for (auto _ : state) {
    RoundData out;
    Error e = round->read(Context::Background(), in, out);
    if (e || out.nodes.size() != kTags) {
      state.SkipWithError("round failed");
      return;
    }
    rounds++;
  }
  state.counters["exchanges/round"] = static_cast<double>(server.Requests() - before) / static_cast<double>(rounds);
  state.counters["minimum"] = Minimum(size);
  state.SetItemsProcessed(rounds * kTags);
}
BENCHMARK(BM_LogixRound)->Arg(4002)->Arg(504);

}  // namespace
}  // namespace tallywick

BENCHMARK_MAIN();
