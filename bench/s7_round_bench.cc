// S7 reads: the requests one round makes for 100 scattered addresses
// against the fewest the PDU allows, and the CPU a round costs per address,
// beside a Modbus round over 100 scattered registers.
//
// BM_S7Batches/<pdu>: CPU time of `s7Batches` for the set. Counters:
// `items`, `requests`, and `lowerBound`, worked out here on its own: the
// largest of items / 20, the request bytes of all items over what one
// request has room for (P - 19), and the same for the answer (P - 21), each
// rounded up. No grouping can use fewer requests.
//
// BM_S7Round/<pdu>: one round (the S7 round's read, on this thread) against
// the scripted S7 server on 127.0.0.1 granting that PDU. Counters:
// `requests/round` the server saw, `refused` items (must be 0) and
// `cpu/item`, this thread's CPU per address read (the server's thread is
// not in it).
//
// BM_ModbusRound: the Modbus round over 100 scattered holding registers of
// one scripted Modbus device, each its own request; `cpu/item` as above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devices/modbus_round.h"
#include "devices/s7_round.h"
#include "devices/s7_address.h"
#include "support/modbus_device.h"
#include "support/s7_script_server.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::ScriptedS7Server;

// 100 distinct addresses of every type but STRING (a string costs a second
// read by design) spread over five data blocks, the flags, inputs and
// outputs, within the scripted server's 300 bytes.
std::vector<std::string> ScatteredS7() {
  std::mt19937 rng(20261215);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* types[] = {"DBX", "DBB", "DBW", "DBD", "INT", "DINT", "REAL", "LREAL", "WORD", "DWORD", "CHAR"};
  const char* areas[] = {"M", "I", "Q"};
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < 100) {
    std::string a;
    if (pick(0, 3) > 0) {
      const std::string t = types[pick(0, std::size(types) - 1)];
      a = "DB" + std::to_string(pick(1, 5)) + "." + t + std::to_string(pick(0, 280));
      if (t == "DBX") a += "." + std::to_string(pick(0, 7));
    } else {
      a = std::string(areas[pick(0, 2)]) + (pick(0, 1) ? "W" : "") + std::to_string(pick(0, 280));
      if (a.find('W') == std::string::npos) a += "." + std::to_string(pick(0, 7));
    }
    if (seen.insert(s7Key(a)).second) out.push_back(a);
  }
  return out;
}

std::vector<s7::ReadItem> Items(const std::vector<std::string>& addresses) {
  std::vector<s7::ReadItem> items;
  for (const auto& a : addresses) items.push_back(parseS7(a)->item());
  return items;
}

int64_t LowerBound(const std::vector<s7::ReadItem>& items, int pdu) {
  int64_t request = 0, answer = 0;
  for (const auto& it : items) {
    const int64_t data = it.transport == s7::kTransportBit ? 1 : it.count;
    request += 12;
    answer += 4 + (data + 1) / 2 * 2;
  }
  auto up = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  const int64_t n = static_cast<int64_t>(items.size());
  return std::max({up(n, 20), up(request, pdu - 19), up(answer, pdu - 21)});
}

void BM_S7Batches(benchmark::State& state) {
  const int pdu = static_cast<int>(state.range(0));
  const auto items = Items(ScatteredS7());
  size_t requests = 0;
  for (auto _ : state) {
    auto b = s7Batches(items, pdu);
    requests = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["items"] = static_cast<double>(items.size());
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["lowerBound"] = static_cast<double>(LowerBound(items, pdu));
}
BENCHMARK(BM_S7Batches)->Arg(240)->Arg(480)->Arg(960);

void BM_S7Round(benchmark::State& state) {
  const int pdu = static_cast<int>(state.range(0));
  std::vector<uint8_t> memory(300);
  for (size_t i = 0; i < memory.size(); i++) memory[i] = static_cast<uint8_t>(i * 7);
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(static_cast<uint16_t>(pdu), memory));
  RoundInput in;
  for (const auto& a : ScatteredS7()) in.points.push_back(testsupport::Named(a.c_str()));
  in.version = 1;
  auto round = newS7Round(testsupport::S7To("Bench PLC", server.port(), 1, 1000));
  RoundData warm;
  if (Error e = round->read(Context::Background(), in, warm)) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  const size_t before = server.requests().size();
  int64_t refused = 0;
  for (auto _ : state) {
    RoundData d;
    if (Error e = round->read(Context::Background(), in, d)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
    for (const auto& [key, v] : d.nodes) refused += !v.Err.empty() && v.Type != "CHAR";
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["requests/round"] = static_cast<double>(server.requests().size() - before) / rounds;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["cpu/item"] = benchmark::Counter(rounds * static_cast<double>(in.points.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_S7Round)->Arg(240)->Arg(480)->Arg(960)->Unit(benchmark::kMicrosecond);

void BM_ModbusRound(benchmark::State& state) {
  testsupport::ModbusDevice dev;
  std::mt19937 rng(20261215);
  std::set<int64_t> addresses;
  while (addresses.size() < 100) addresses.insert(std::uniform_int_distribution<int64_t>(0, 9999)(rng) * 2);
  RoundInput in;
  for (int64_t a : addresses) {
    dev.Set("holding", a, static_cast<uint16_t>(a));
    in.points.push_back(testsupport::Modbus("holding", a, "uint16"));
  }
  in.version = 1;
  auto round = newModbusRound(testsupport::ModbusTo("Bench device", dev.server().port(), 1000));
  for (auto _ : state) {
    RoundData d;
    if (Error e = round->read(Context::Background(), in, d)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
  }
  state.counters["cpu/item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(in.points.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModbusRound)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tallywick

BENCHMARK_MAIN();
