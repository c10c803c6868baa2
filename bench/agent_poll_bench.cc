// The whole agent process polling Modbus devices: its CPU time per second of
// wall time, its resident memory and the Modbus requests it makes.
//
// This program sets up, in its own process, a fake service answering pings
// and check-ins and one scripted Modbus server per connection on 127.0.0.1;
// it writes a data folder with the paired machines ("state.json", tokens
// protected for the current account), one machine mapping per connection
// ("sources.json") and "config.json" pointing at the fake service, then runs
// the agent binary on that folder, lets it warm up, and measures over a
// fixed wall time from /proc/<pid>/stat and /proc/<pid>/status.
//
//   agent_poll_bench [--seconds 30] [--connections 20] [--poll-ms 100]
//                    [--points 50] [--warmup 3] [--agent PATH]
//
// Afterwards a plain libmodbus client loop (bench/libmodbus_loop.cc) sends
// the same distinct requests at the same period to the same servers for the
// same time, and its CPU is printed beside the agent's with their ratio.
//
// --connections 0 keeps the 20 paired machines but reads nothing: the
// agent's idle cost, for comparison.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "link/saved.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "sources/sources_file.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/modbus_device.h"
#include "support/subprocess.h"
#include "support/test_values.h"

#ifndef TALLYWICK_LIBMODBUS_LOOP
#define TALLYWICK_LIBMODBUS_LOOP ""
#endif
#ifndef TALLYWICK_AGENT_BINARY
#define TALLYWICK_AGENT_BINARY "tallywick-agent"
#endif

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::Modbus;
using testsupport::ModbusDevice;
using testsupport::ModbusTo;

constexpr int kMachines = 20;
// The press below has 10 points; --points adds more as metrics.
constexpr int kPressPoints = 10;
constexpr int kMostPoints = 100;

struct Options {
  int seconds = 30;
  int connections = 20;
  int pollMs = 100;
  int points = 50;
  int warmup = 3;
  std::string agent = TALLYWICK_AGENT_BINARY;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::atoi(v.c_str());
    } else if (a == "--connections") {
      o.connections = std::atoi(v.c_str());
    } else if (a == "--poll-ms") {
      o.pollMs = std::atoi(v.c_str());
    } else if (a == "--points") {
      o.points = std::atoi(v.c_str());
    } else if (a == "--warmup") {
      o.warmup = std::atoi(v.c_str());
    } else if (a == "--agent") {
      o.agent = v;
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.connections >= 0 && o.connections <= kMachines && o.warmup >= 0 &&
         o.points >= kPressPoints && o.points <= kMostPoints;
}

// A press: status from holding 0 and an alarm coil, cycles and bad parts,
// four metrics. Plans as four requests: coil 0, input 100-103, holding 0-5,
// holding 20-23.
Mapping PressMapping(const std::string& connection) {
  Mapping m;
  m.Connection = connection;
  m.Rules.push_back({Modbus("coil", 0, "bool"), "on", 0, "down"});
  m.Rules.push_back({Modbus("holding", 0, "uint16"), "eq", 1, "run"});
  m.Rules.push_back({Modbus("holding", 0, "uint16"), "eq", 2, "idle"});
  m.Otherwise = "wait";
  m.Cycles = Modbus("holding", 1, "uint32");
  m.Bad = Modbus("holding", 3, "uint16");
  m.Metrics.push_back({"temperature", Modbus("holding", 4, "float32"), 1, 0});
  m.Metrics.push_back({"energy", Modbus("holding", 20, "float64"), 0.001, 0});
  m.Metrics.push_back({"speed", Modbus("input", 100, "uint16"), 1, 0});
  m.Metrics.push_back({"load", Modbus("input", 101, "uint16"), 0.1, 0});
  m.Metrics.push_back({"pressure", Modbus("input", 102, "float32"), 1, 0});
  return m;
}

// Metrics beyond the press's own points, one register each from holding 200
// on: one more request per round. The page allows 20 metrics; the agent
// trusts its file and reads more, which is the load this adds.
void AddGauges(Mapping& m, int points) {
  for (int i = kPressPoints; i < points; i++) {
    m.Metrics.push_back({Sprintf("gauge_%d", i), Modbus("holding", 200 + i - kPressPoints, "uint16"), 1, 0});
  }
}

void FillDevice(ModbusDevice& d, int i) {
  d.Set("coil", 0, 0);
  d.Set("holding", 0, 1);
  for (int64_t a = 1; a <= 5; a++) d.Set("holding", a, static_cast<uint16_t>(100 * i + a));
  for (int64_t a = 20; a <= 23; a++) d.Set("holding", a, static_cast<uint16_t>(a));
  for (int64_t a = 100; a <= 103; a++) d.Set("input", a, static_cast<uint16_t>(a + i));
  for (int64_t a = 200; a < 200 + kMostPoints; a++) d.Set("holding", a, static_cast<uint16_t>(a % 7));
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of the process, in seconds.
double CPUSeconds(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> f; n++) {
    if (n == 14) utime = std::stoull(f);
    if (n == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A numeric line of /proc/<pid>/status ("VmRSS", "Threads", ...); -1 if absent.
long long StatusField(pid_t pid, const std::string& key) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A field of /proc/<pid>/task/*/status summed over the process's threads
// (the process's own status file counts its main thread only).
long long ThreadsSum(pid_t pid, const std::string& key) {
  long long total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(Slurp(t.path().string() + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ":", 0) == 0) total += std::atoll(line.c_str() + key.size() + 1);
    }
  }
  return total;
}

double SelfCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Run(const Options& o) {
  const std::string dir = testsupport::MakeTempDir("agent_poll_bench");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  FakeService fake;
  fake.Answer("/api/v1/ping", {.status = 200});
  fake.Answer("/api/v1/ping/late", {.status = 200, .body = R"({"received":1})"});
  fake.Answer("/api/v1/devices/check-in",
              {.status = 200,
               .body = R"({"machineId":"m1","machineName":"","intervalSeconds":10,)"
                       R"("plan":{"metrics":true,"minPingIntervalSeconds":10}})"});

  std::vector<std::unique_ptr<ModbusDevice>> devices;
  Sources sources;
  for (int i = 1; i <= o.connections; i++) {
    auto d = std::make_unique<ModbusDevice>();
    FillDevice(*d, i);
    Connection c = ModbusTo(Sprintf("Press line %d", i), d->server().port(), o.pollMs);
    c.ID = Sprintf("c%08x", i);
    if (Error e = c.validate()) {
      std::fprintf(stderr, "connection: %s\n", e.text().c_str());
      return 1;
    }
    sources.Connections.push_back(c);
    sources.Mappings["m" + std::to_string(i)] = PressMapping(c.ID);
    devices.push_back(std::move(d));
  }
  for (const auto& [id, m] : sources.Mappings) {
    if (Error e = m.validate(sources)) {
      std::fprintf(stderr, "mapping %s: %s\n", id.c_str(), e.text().c_str());
      return 1;
    }
  }
  for (auto& [id, m] : sources.Mappings) AddGauges(m, o.points);

  std::vector<SavedMachine> machines;
  for (int i = 1; i <= kMachines; i++) {
    SavedMachine m;
    m.Server = fake.URL();
    auto token = protect("token-" + std::to_string(i));  // the account's own protection, as the agent's
    if (!token.ok()) {
      std::fprintf(stderr, "protect: %s\n", token.error().text().c_str());
      return 1;
    }
    m.ProtectedToken = *token;
    m.MachineID = "m" + std::to_string(i);
    m.MachineName = "Press " + std::to_string(i);
    m.IntervalSeconds = 10;
    machines.push_back(m);
  }
  Json config = {{"server", fake.URL()}, {"port", testsupport::FreePort()}};
  if (Error e = saveSaved(dir, machines, {})) {
    std::fprintf(stderr, "state.json: %s\n", e.text().c_str());
    return 1;
  }
  if (Error e = saveSources(dir, sources)) {
    std::fprintf(stderr, "sources.json: %s\n", e.text().c_str());
    return 1;
  }
  if (Error e = WriteFileAtomic(platform::JoinPath(dir, "config.json"), *EncodeJson(config))) {
    std::fprintf(stderr, "config.json: %s\n", e.text().c_str());
    return 1;
  }

  testsupport::Subprocess agent({o.agent}, {{"TALLYWICK_AGENT_DATA", dir}, {"NOTIFY_SOCKET", ""}});
  const pid_t pid = agent.pid();
  if (!agent.WaitForOutput("setup page ready", 20s)) {
    std::fprintf(stderr, "the agent did not start:\n%s%s\n", agent.out().c_str(), agent.err().c_str());
    return 1;
  }
  const Context bg = Context::Background();
  bg.SleepFor(std::chrono::seconds(o.warmup));

  auto requests = [&] {
    size_t n = 0;
    for (const auto& d : devices) n += d->server().requests().size();
    return n;
  };
  const size_t req0 = requests();
  const size_t pings0 = fake.Requests("/api/v1/ping").size();
  const double cpu0 = CPUSeconds(pid);
  const double self0 = SelfCPUSeconds();
  const long long vcs0 = ThreadsSum(pid, "voluntary_ctxt_switches");
  const long long ivcs0 = ThreadsSum(pid, "nonvoluntary_ctxt_switches");
  const auto t0 = std::chrono::steady_clock::now();
  long long rss_max = 0;
  for (int s = 0; s < o.seconds; s++) {
    bg.SleepUntil(t0 + std::chrono::seconds(s + 1));
    rss_max = std::max(rss_max, StatusField(pid, "VmRSS"));
    agent.out();  // keep the agent's console pipe drained
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds(pid) - cpu0;
  const double self = SelfCPUSeconds() - self0;
  const size_t req = requests() - req0;
  const size_t pings = fake.Requests("/api/v1/ping").size() - pings0;
  const long long vcs = ThreadsSum(pid, "voluntary_ctxt_switches") - vcs0;
  const long long ivcs = ThreadsSum(pid, "nonvoluntary_ctxt_switches") - ivcs0;
  const long long rss = StatusField(pid, "VmRSS"), hwm = StatusField(pid, "VmHWM");
  const long long threads = StatusField(pid, "Threads");
  const long long anon = StatusField(pid, "RssAnon"), file = StatusField(pid, "RssFile");

  agent.Signal(SIGTERM);
  const auto status = agent.Wait(20s);
  // What the agent cost as a child, so the loop's share can be told apart.
  rusage ac{};
  getrusage(RUSAGE_CHILDREN, &ac);
  const double agent_children_cpu = static_cast<double>(ac.ru_utime.tv_sec + ac.ru_stime.tv_sec) +
                                    static_cast<double>(ac.ru_utime.tv_usec + ac.ru_stime.tv_usec) / 1e6;
  const std::string log = agent.out() + agent.err();
  size_t cant_read = 0;
  for (size_t at = 0; (at = log.find("can't read", at)) != std::string::npos; at++) cant_read++;

  // The same distinct requests, sent by a plain libmodbus loop at the same
  // period, measured the same way: the floor the agent is compared with.
  double loop_cpu = -1;
  std::string loop_out;
  if (std::string(TALLYWICK_LIBMODBUS_LOOP).empty() || o.connections == 0) {
    loop_out = "not built (libmodbus-dev missing) or nothing to read";
  } else {
    std::vector<std::string> argv = {TALLYWICK_LIBMODBUS_LOOP, std::to_string(o.pollMs),
                                     std::to_string(o.seconds)};
    for (const auto& d : devices) {
      std::set<std::tuple<int, int, int>> seen;
      for (const auto& r : d->server().requests()) seen.insert({r.function, r.address, r.quantity});
      for (const auto& [f, a, q] : seen) argv.push_back(Sprintf("%d:%d:%d:%d", d->server().port(), f, a, q));
    }
    const size_t loop_req0 = requests();
    testsupport::Subprocess loop(argv);
    auto loop_status = loop.Wait(std::chrono::seconds(o.seconds + 10));
    // The child has ended: its CPU is in our children's usage.
    rusage ch{};
    getrusage(RUSAGE_CHILDREN, &ch);
    loop_cpu = static_cast<double>(ch.ru_utime.tv_sec + ch.ru_stime.tv_sec) +
               static_cast<double>(ch.ru_utime.tv_usec + ch.ru_stime.tv_usec) / 1e6 - agent_children_cpu;
    loop_out = Sprintf("%s, %d requests served, exit %s", TrimSpace(loop.out()), requests() - loop_req0,
                       loop_status ? std::to_string(*loop_status) : "none");
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("agent: %s\n", o.agent.c_str());
  std::printf("connections %d, pollMs %d, paired machines %d of %d points, measured %.1f s after %d s warm-up\n",
              o.connections, o.pollMs, kMachines, o.points, wall, o.warmup);
  std::printf("agent CPU (utime+stime)   %.3f s = %.1f ms per wall second (%.2f %% of one core)\n", cpu,
              1000 * cpu / wall, 100 * cpu / wall);
  std::printf("agent VmRSS               %lld kB at the end, %lld kB highest sample\n", rss, rss_max);
  std::printf("agent VmHWM               %lld kB\n", hwm);
  std::printf("agent RssAnon, RssFile     %lld kB, %lld kB\n", anon, file);
  std::printf("agent threads             %lld at the end\n", threads);
  std::printf("agent context switches    %.0f voluntary, %.0f involuntary per second (live threads)\n",
              vcs / wall, ivcs / wall);
  std::printf("Modbus requests served    %zu = %.1f per second (%.1f per connection per second)\n", req,
              req / wall, o.connections ? req / wall / o.connections : 0.0);
  std::printf("pings answered            %zu = %.2f per second\n", pings, pings / wall);
  std::printf("\"can't read\" log lines    %zu\n", cant_read);
  std::printf("bench process CPU         %.1f ms per wall second (servers, fake service)\n",
              1000 * self / wall);
  if (loop_cpu >= 0) {
    std::printf("libmodbus loop CPU        %.3f s = %.1f ms per wall second (%s)\n", loop_cpu,
                1000 * loop_cpu / o.seconds, loop_out.c_str());
    std::printf("agent / libmodbus loop    %.1fx CPU\n", cpu / loop_cpu);
  } else {
    std::printf("libmodbus loop            %s\n", loop_out.c_str());
  }
  std::printf("load average at the end   %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("agent exit status         %s\n",
              status ? std::to_string(*status).c_str() : "still running (killed)");
  return 0;
}

}  // namespace
}  // namespace tallywick

int main(int argc, char** argv) {
  tallywick::Options o;
  if (!tallywick::ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: agent_poll_bench [--seconds N] [--connections 0-20] [--poll-ms N] [--points 10-100] "
                 "[--warmup N] [--agent PATH]\n");
    return 2;
  }
  return tallywick::Run(o);
}
