// Costs of the reading queue: one durable append, a late-send step (Next and
// Remove of one batch) on a full queue, and opening a full queue file.
// The queue folder is made under $TALLYWICK_BENCH_DIR (default: the system
// temporary folder); put it on the disk the agent would use, since the
// fsync cost depends on it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "link/queue.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kBase = 1797242400;  // 2026-12-14T10:00:00Z

SystemTime At(int64_t secs) { return SystemTime(std::chrono::seconds(secs)); }

// A typical machine reading: status, counts, part number, a few metrics.
Reading Sample(int64_t i) {
  Reading r;
  r.At = At(kBase + i);
  r.Status = "run";
  r.CycleCount = 100000 + i;
  r.BadCount = i / 50;
  r.PartNumber = "PN-4711-B";
  r.Custom = {{"spindleSpeed", 12000.5}, {"temperature", 41.25}, {"pressure", 6.1}};
  return r;
}

struct TempData {
  TempData() {
    const char* base = std::getenv("TALLYWICK_BENCH_DIR");
    std::string tmpl = (base && *base ? fs::path(base) : fs::temp_directory_path()) / "queue_bench_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
  ~TempData() { fs::remove_all(dir); }
  std::string dir;
};

std::string FullFile() {
  std::string text;
  for (size_t i = 0; i < kQueueMaxReadings; i++) {
    text += *EncodeJson(ReadingJson(Sample(static_cast<int64_t>(i)))) + "\n";
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void BM_Append(benchmark::State& state) {
  TempData data;
  auto q = *openQueue<Reading>(data.dir, "M1");
  int64_t i = 0;
  for (auto _ : state) {
    if (Error e = q->Append(Sample(i++))) state.SkipWithError(e.text().c_str());
    if (q->Len() >= static_cast<int>(kQueueMaxReadings) - 1) {
      state.PauseTiming();  // stay below the bound, where an append would rewrite
      q->Delete();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

// One step of a late send on a full queue: take a batch, then remove it,
// which rewrites the file with the remaining readings.
void BM_NextRemoveFull(benchmark::State& state) {
  TempData data;
  const std::string text = FullFile();
  const std::string path = *queuePath(data.dir, "M1");
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    WriteFile(path, text);
    auto q = *openQueue<Reading>(data.dir, "M1");
    state.ResumeTiming();
    uint64_t first = 0;
    auto got = q->Next(batch, At(kBase), &first);
    if (!got.ok() || static_cast<int>(got->size()) != batch) state.SkipWithError("next failed");
    if (Error e = q->RemoveSent(first, batch)) state.SkipWithError(e.text().c_str());
  }
}
BENCHMARK(BM_NextRemoveFull)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_OpenFull(benchmark::State& state) {
  TempData data;
  WriteFile(*queuePath(data.dir, "M1"), FullFile());
  for (auto _ : state) {
    auto q = openQueue<Reading>(data.dir, "M1");
    if (!q.ok() || (*q)->Len() != static_cast<int>(kQueueMaxReadings)) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenFull)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallywick

BENCHMARK_MAIN();
