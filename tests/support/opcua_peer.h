// node-opcua's server as a test peer: tests/opcua/opcua_server.cjs run by
// Node.js on 127.0.0.1 (its address space is listed there). Used by the
// integration tests only, whose build names the peer's folder and node.
#pragma once

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/subprocess.h"

#ifndef TALLYWICK_OPCUA_PEER_DIR
#define TALLYWICK_OPCUA_PEER_DIR ""
#endif
#ifndef TALLYWICK_NODE
#define TALLYWICK_NODE ""
#endif

namespace tallywick::testsupport {

class OpcuaPeer {
 public:
  // Starts the server; `maxLifetimeMs` > 0 caps its secure channel tokens'
  // lifetime, `maxNodesPerRead` > 0 the nodes one Read may ask for. `error`
  // says why it could not start.
  explicit OpcuaPeer(int maxLifetimeMs = 0, int maxNodesPerRead = 0)
      : port_(FreePort()), pki_(MakeTempDir("opcua-peer")) {
    const std::string dir = TALLYWICK_OPCUA_PEER_DIR;
    if (std::string(TALLYWICK_NODE).empty() || !std::filesystem::exists(dir + "/node_modules/node-opcua")) {
      error = "node-opcua is not installed in the build folder (node and npm are needed)";
      return;
    }
    std::vector<std::string> argv{TALLYWICK_NODE, dir + "/opcua_server.cjs", "--port", std::to_string(port_),
                                  "--pki", pki_};
    if (maxLifetimeMs > 0) {
      argv.push_back("--max-lifetime");
      argv.push_back(std::to_string(maxLifetimeMs));
    }
    if (maxNodesPerRead > 0) {
      argv.push_back("--max-nodes-per-read");
      argv.push_back(std::to_string(maxNodesPerRead));
    }
    proc_ = std::make_unique<Subprocess>(argv);
    if (!proc_->WaitForOutput("listening " + std::to_string(port_), std::chrono::seconds(60))) {
      error = "node-opcua server did not start: " + proc_->err();
    }
  }
  ~OpcuaPeer() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(pki_, ec);
  }

  // Shuts the server down: it closes every channel, the process stays.
  void Shutdown() {
    proc_->Signal(SIGUSR1);
    proc_->WaitForOutput("shut down", std::chrono::seconds(20));
  }

  std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The server's own certificate (DER).
  std::string certificate() const {
    std::ifstream f(pki_ + "/server-cert.der", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string error;

 private:
  int port_;
  std::string pki_;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace tallywick::testsupport
