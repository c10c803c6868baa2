// How many Modbus requests one reader round makes for a few shapes of point
// lists, against the fewest possible, and what planning them costs.
//
// BM_Plan/<set>: CPU time of `plan`. Counters: the points, the distinct
// addresses, the requests planned and the minimum. The minimum is worked
// out here on its own: per area, the maximal runs of contiguous wanted
// addresses, each split by the 125-register or 2000-bit limit.
//
// BM_ReaderRound/<set>: one round of a running Reader against a scripted
// Modbus server on 127.0.0.1, woken by hand (wall time, so the reader's
// thread and the server's are in it). Counters: the requests the server saw
// per round, the requests planned, the requests that differ from the plan
// (area, address, count, in order) and the points that gave no value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "devices/modbus_plan.h"
#include "devices/rounds.h"
#include "sources/reader.h"
#include "support/modbus_device.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::ModbusDevice;
using testsupport::ModbusRequestFrame;
using testsupport::ModbusTo;

struct PointSet {
  std::string name;
  std::vector<Point> points;
  std::vector<Watch> watches;
};

const char* kRegisterTypes[] = {"uint16", "int16", "uint32", "int32", "float32", "uint64", "float64"};

std::vector<PointSet> MakeSets() {
  std::mt19937 rng(20261215);  // fixed, so every run plans the same lists
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto type = [&] { return kRegisterTypes[pick(0, std::size(kRegisterTypes) - 1)]; };
  std::vector<PointSet> sets;

  // A mapping that picks values from all over a large register map.
  PointSet scattered{"scattered50", {}, {}};
  for (int i = 0; i < 50; i++) scattered.points.push_back(Modbus("holding", pick(0, 9995), type()));
  sets.push_back(scattered);

  // Points grouped where a device keeps its process data: four clusters
  // (holding, input, coil), small gaps inside each.
  PointSet clustered{"clustered", {}, {}};
  struct Cluster {
    const char* area;
    int64_t base;
  } clusters[] = {{"holding", 1000}, {"holding", 5000}, {"input", 200}, {"coil", 100}};
  for (const Cluster& c : clusters) {
    int64_t at = c.base;
    for (int i = 0; i < 25; i++) {
      const char* t = std::string(c.area) == "coil" ? "bool" : type();
      clustered.points.push_back(Modbus(c.area, at, t));
      at += DataType(t).words() + pick(0, 2);  // mostly adjacent, some gaps of 1 or 2
    }
  }
  sets.push_back(clustered);

  PointSet coils{"coils2500", {}, {}};
  for (int64_t a = 0; a < 2500; a++) coils.points.push_back(Modbus("coil", a, "bool"));
  sets.push_back(coils);

  // 500 float32 side by side: 1000 registers, 8 full-ish requests.
  PointSet floats{"float32x500", {}, {}};
  for (int64_t a = 0; a < 1000; a += 2) floats.points.push_back(Modbus("holding", a, "float32"));
  sets.push_back(floats);

  // The same 20 points used by ten mappings, plus overlapping widths
  // (a uint32 and a uint16 inside it).
  PointSet dups{"duplicates", {}, {}};
  std::vector<Point> base;
  for (int i = 0; i < 20; i++) base.push_back(Modbus(i % 2 ? "input" : "holding", pick(0, 300), type()));
  for (int copy = 0; copy < 10; copy++) dups.points.insert(dups.points.end(), base.begin(), base.end());
  dups.points.push_back(Modbus("holding", 400, "uint32"));
  dups.points.push_back(Modbus("holding", 401, "uint16"));
  sets.push_back(dups);

  // A setup page watching holding 0-999 while the mappings read 10 points,
  // some inside the watched range.
  PointSet watched{"watch1000", {}, {}};
  for (int i = 0; i < 10; i++) watched.points.push_back(Modbus("holding", pick(0, 1995), type()));
  watched.watches.push_back(Watch{"holding", 0, 999, {}});
  sets.push_back(watched);
  return sets;
}

int64_t LimitOf(const std::string& area) { return area == "coil" || area == "discrete" ? 2000 : 125; }

// The wanted addresses per area, sorted and distinct.
std::map<std::string, std::vector<int64_t>> Wanted(const PointSet& s) {
  std::map<std::string, std::vector<int64_t>> w;
  for (const Point& p : s.points) {
    for (int64_t i = 0; i < p.Type.words(); i++) w[p.Area.value].push_back(p.Offset + i);
  }
  for (const Watch& x : s.watches) {
    for (int64_t a = x.From; a <= x.To; a++) w[x.Area.value].push_back(a);
  }
  for (auto& [area, v] : w) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  return w;
}

// Fewest requests without reading an address nobody asked for: every
// maximal run of contiguous addresses, in pieces of at most the limit.
int64_t MinimumRequests(const PointSet& s) {
  int64_t total = 0;
  for (const auto& [area, v] : Wanted(s)) {
    const int64_t limit = LimitOf(area);
    size_t i = 0;
    while (i < v.size()) {
      size_t j = i + 1;
      while (j < v.size() && v[j] == v[j - 1] + 1) j++;
      const int64_t run = static_cast<int64_t>(j - i);
      total += (run + limit - 1) / limit;
      i = j;
    }
  }
  return total;
}

int64_t DistinctAddresses(const PointSet& s) {
  int64_t n = 0;
  for (const auto& [area, v] : Wanted(s)) n += static_cast<int64_t>(v.size());
  return n;
}

void BM_Plan(benchmark::State& state, const PointSet& s) {
  size_t planned = 0;
  for (auto _ : state) {
    auto blocks = plan(s.points, s.watches);
    planned = blocks.size();
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["points"] = static_cast<double>(s.points.size());
  state.counters["addresses"] = static_cast<double>(DistinctAddresses(s));
  state.counters["requests"] = static_cast<double>(planned);
  state.counters["minimum"] = static_cast<double>(MinimumRequests(s));
}

int FunctionOf(const Area& area) {
  if (area.value == "coil") return 1;
  if (area.value == "discrete") return 2;
  if (area.value == "holding") return 3;
  return 4;
}

// Waits (bounded) until a round that started after `mark` has finished.
bool WaitRound(Reader& r, uint64_t mark) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const Context bg = Context::Background();
  while (!r.ReadSince(mark)) {
    const uint64_t seen = r.Changed().Generation();
    if (r.ReadSince(mark)) break;
    if (!r.Changed().Wait(bg, seen, end)) return r.ReadSince(mark);
  }
  return true;
}

void BM_ReaderRound(benchmark::State& state, const PointSet& s) {
  ModbusDevice dev;
  for (const auto& [area, v] : Wanted(s)) {
    for (int64_t a : v) dev.Set(area, a, static_cast<uint16_t>(area == "coil" ? a % 2 : a));
  }
  Connection c = ModbusTo("Bench device", dev.server().port(), 3600 * 1000);  // rounds only when woken here
  auto r = Reader::startReader(s.points, nullptr, nullptr, c, {.newRound = newRounds()});
  std::vector<std::function<void()>> unwatch;
  for (const Watch& w : s.watches) unwatch.push_back(r->AddWatch(w));
  // Settle: the first round (it dials), then one woken round that surely
  // includes the watches, then time for a round a watch's own wake may have
  // queued, so the count below starts between rounds.
  bool settled = WaitRound(*r, 0);
  if (settled) {
    const uint64_t mark = r->Mark();
    r->wake();
    settled = WaitRound(*r, mark);
  }
  if (!settled) {
    state.SkipWithError("the first rounds did not finish");
    return;
  }
  Context::Background().SleepFor(std::chrono::milliseconds(300));
  const size_t before = dev.server().requests().size();
  const uint64_t first = r->Mark();

  for (auto _ : state) {
    const uint64_t mark = r->Mark();
    r->wake();
    if (!WaitRound(*r, mark)) {
      state.SkipWithError("a round did not finish");
      break;
    }
  }
  const int64_t rounds = static_cast<int64_t>(r->Mark() - first);
  const ReaderState st = r->State();
  r->Stop();
  if (!st.ok) {
    state.SkipWithError(("round failed: " + st.lastErr).c_str());
    return;
  }

  const std::vector<Block> want = plan(s.points, s.watches);
  const std::vector<ModbusRequestFrame> seen = dev.server().requests();
  int64_t differ = 0;
  for (size_t i = before; i < seen.size(); i++) {
    const Block& b = want[(i - before) % want.size()];
    const ModbusRequestFrame& f = seen[i];
    if (f.function != FunctionOf(b.area) || f.address != b.offset || f.quantity != b.count) differ++;
  }
  const int64_t sent = static_cast<int64_t>(seen.size() - before);
  const int64_t expected = rounds * static_cast<int64_t>(want.size());
  differ += sent > expected ? sent - expected : expected - sent;  // missing or extra requests
  int64_t no_value = 0;
  for (const Point& p : s.points) no_value += r->Value(p).OK ? 0 : 1;

  state.counters["requests/round"] = rounds ? static_cast<double>(sent) / static_cast<double>(rounds) : 0;
  state.counters["planned"] = static_cast<double>(want.size());
  state.counters["minimum"] = static_cast<double>(MinimumRequests(s));
  state.counters["differ"] = static_cast<double>(differ);
  state.counters["noValue"] = static_cast<double>(no_value);
}

}  // namespace
}  // namespace tallywick

int main(int argc, char** argv) {
  using namespace tallywick;
  static const std::vector<PointSet> sets = MakeSets();
  for (const PointSet& s : sets) {
    benchmark::RegisterBenchmark(("BM_Plan/" + s.name).c_str(), BM_Plan, s)->Unit(benchmark::kMicrosecond);
  }
  for (const PointSet& s : sets) {
    benchmark::RegisterBenchmark(("BM_ReaderRound/" + s.name).c_str(), BM_ReaderRound, s)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
