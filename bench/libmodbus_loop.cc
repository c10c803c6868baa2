// The plainest Modbus client: one thread, one libmodbus connection per
// server, the given reads at a fixed period. The polling benchmark runs it
// with exactly the requests the agent made, as the floor to compare with.
//
//   libmodbus_loop PERIOD_MS SECONDS PORT:FUNCTION:ADDRESS:COUNT...
#include <modbus/modbus.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs a fixed number of rounds of Modbus TCP reads. Each PORT:FUNCTION:ADDRESS:COUNT argument
// becomes a Read grouped by port. One libmodbus connection with unit id 1 is opened per port. Each
// round sends every read of every server in turn, then sleeps until an absolute monotonic deadline
// one period after the last. Do chooses the libmodbus call by function code. It prints requests
// made and failed, exiting 1 if any failed.
struct Read {
  int function, address, count;
};

bool Parse(const char* arg, int& port, Read& r) {
  return std::sscanf(arg, "%d:%d:%d:%d", &port, &r.function, &r.address, &r.count) == 4 && r.function >= 1 &&
         r.function <= 4 && r.count >= 1 && r.count <= 2000;
}

int Do(modbus_t* ctx, const Read& r) {
  // The replies are never looked at, so one static buffer per kind serves every call.
  static uint16_t words[125];
  static uint8_t bits[2000];
  switch (r.function) {
    case 1:
      return modbus_read_bits(ctx, r.address, r.count, bits);
    case 2:
      return modbus_read_input_bits(ctx, r.address, r.count, bits);
    case 3:
      return modbus_read_registers(ctx, r.address, r.count, words);
    default:
      // Function 4, input registers, is the only case left after Parse's 1 to 4 check.
      return modbus_read_input_registers(ctx, r.address, r.count, words);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: libmodbus_loop PERIOD_MS SECONDS PORT:FUNCTION:ADDRESS:COUNT...\n");
    return 2;
  }
  const long period_ms = std::atol(argv[1]);
  const long seconds = std::atol(argv[2]);
  // The map visits servers in ascending port order each round. A read given twice is sent twice.
  std::map<int, std::vector<Read>> reads;
  for (int i = 3; i < argc; i++) {
    int port = 0;
    Read r{};
    if (!Parse(argv[i], port, r)) {
      std::fprintf(stderr, "bad read %s\n", argv[i]);
      return 2;
    }
    reads[port].push_back(r);
  }
  std::vector<std::pair<modbus_t*, const std::vector<Read>*>> servers;
  for (const auto& [port, list] : reads) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx || modbus_connect(ctx) != 0) {
      std::fprintf(stderr, "connect %d: %s\n", port, modbus_strerror(errno));
      return 1;
    }
    modbus_set_slave(ctx, 1);
    servers.emplace_back(ctx, &list);
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  // For example, 30 s at 100 ms gives 300 rounds. Integer division drops a part round.
  const long rounds = seconds * 1000 / period_ms;
  long failed = 0, done = 0;
  for (long n = 0; n < rounds; n++) {
    for (auto& [ctx, list] : servers) {
      for (const Read& r : *list) {
        if (Do(ctx, r) < 0) failed++;
        done++;
      }
    }
    // Advancing the previous deadline, not the time now, keeps request time from adding drift. A
    // round that overruns makes the next sleep return at once.
    next.tv_nsec += period_ms * 1000000;
    // A while loop, not an if, so periods of a second or more carry correctly.
    while (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      next.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  for (auto& [ctx, list] : servers) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  std::printf("requests %ld failed %ld\n", done, failed);
  return failed ? 1 : 0;
}
