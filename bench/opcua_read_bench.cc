// OPC UA reads: the CPU our client spends per node when it reads the Value
// of 200 nodes in one Read, beside node-opcua's client doing the same reads
// against the same server (node-opcua's, started here on 127.0.0.1).
//
// BM_OpcuaRead200: one Read of 200 variables per iteration on an open
// session. `cpu/node` is this thread's CPU per node read (the client is
// synchronous, so all of its work is on this thread; the server is another
// process).
// BM_NodeOpcuaRead200: tests/opcua/read_bench_client.cjs doing 500 such
// reads; `cpu/node` is that Node.js process's user + system CPU over the
// reads per node, as it reports it.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/opcua/client.h"
#include "support/opcua_peer.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

using testsupport::OpcuaPeer;

OpcuaPeer& Peer() {
  static OpcuaPeer* peer = new OpcuaPeer();
  return *peer;
}

std::vector<opcua::NodeId> Nodes() {
  std::vector<opcua::NodeId> ids;
  for (int i = 0; i < 200; i++) {
    std::string n = std::to_string(i);
    ids.push_back(opcua::NodeId::String(1, "Many." + std::string(4 - n.size(), '0') + n));
  }
  return ids;
}

void BM_OpcuaRead200(benchmark::State& state) {
  OpcuaPeer& peer = Peer();
  if (!peer.error.empty()) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  opcua::ClientSettings s;
  s.endpointUrl = peer.endpoint();
  auto eps = opcua::GetEndpoints(Context::Background().WithTimeout(std::chrono::seconds(20)), peer.endpoint());
  if (!eps.ok()) {
    state.SkipWithError(eps.error().text().c_str());
    return;
  }
  for (const auto& ep : *eps) {
    for (const auto& t : ep.userIdentityTokens) {
      if (ep.securityMode == opcua::SecurityMode::kNone && t.tokenType == opcua::UserTokenType::kAnonymous) {
        s.tokenPolicyId = t.policyId;
      }
    }
  }
  opcua::Client client(s);
  if (Error e = client.Connect(Context::Background().WithTimeout(std::chrono::seconds(20)))) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  const auto ids = Nodes();
  for (auto _ : state) {
    auto v = client.Read(Context::Background().WithTimeout(std::chrono::seconds(10)), ids);
    if (!v.ok() || v->size() != ids.size()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.counters["cpu/node"] =
      benchmark::Counter(static_cast<double>(ids.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  (void)client.Close(Context::Background().WithTimeout(std::chrono::seconds(5)));
}
BENCHMARK(BM_OpcuaRead200)->Unit(benchmark::kMicrosecond);

void BM_NodeOpcuaRead200(benchmark::State& state) {
  OpcuaPeer& peer = Peer();
  if (!peer.error.empty()) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  double cpuPerNodeNs = 0;
  for (auto _ : state) {
    auto r = testsupport::RunProgram({TALLYWICK_NODE, std::string(TALLYWICK_OPCUA_PEER_DIR) + "/read_bench_client.cjs",
                                      "--endpoint", peer.endpoint(), "--reads", "500"},
                                     {}, std::chrono::seconds(300));
    std::istringstream out(r.out);
    std::string key;
    while (out >> key) {
      if (key == "cpu_per_node_ns") out >> cpuPerNodeNs;
    }
    if (r.status != 0 || cpuPerNodeNs <= 0) {
      state.SkipWithError(("node-opcua client failed: " + r.err).c_str());
      return;
    }
  }
  state.counters["cpu/node"] = benchmark::Counter(cpuPerNodeNs * 1e-9);
}
BENCHMARK(BM_NodeOpcuaRead200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallywick

BENCHMARK_MAIN();
