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
  // lifetime. `error` says why it could not start.
  explicit OpcuaPeer(int maxLifetimeMs = 0) : OpcuaPeer({}, 0, maxLifetimeMs) {}
  // Starts the server with the script's flags ("--strict", ...), on `port`
  // when it is not 0 (a restart where the last one listened). Every start
  // makes the server a new certificate.
  OpcuaPeer(const std::vector<std::string>& flags, int port, int maxLifetimeMs = 0)
      : port_(port ? port : FreePort()), pki_(MakeTempDir("opcua-peer")) {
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
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<Subprocess>(argv);
    if (!proc_->WaitForOutput("listening " + std::to_string(port_), std::chrono::seconds(60))) {
      error = "node-opcua server did not start: " + proc_->err();
    }
  }
  ~OpcuaPeer() {
    if (proc_) proc_->Signal(SIGCONT);  // a paused server could not end
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(pki_, ec);
  }

  // Shuts the server down: it closes every channel, the process stays.
  void Shutdown() {
    proc_->Signal(SIGUSR1);
    proc_->WaitForOutput("shut down", std::chrono::seconds(20));
  }

  // Stops and continues the server process: a paused server accepts
  // connections but answers nothing.
  void Pause() { proc_->Signal(SIGSTOP); }
  void Resume() { proc_->Signal(SIGCONT); }

  // Makes a server started with "--strict" trust this client certificate (DER).
  bool TrustClient(const std::string& der) {
    std::ofstream(pki_ + "/trust-me.der", std::ios::binary) << der;
    proc_->Signal(SIGUSR2);
    return proc_->WaitForOutput("trusted", std::chrono::seconds(20));
  }
  // What the server printed so far.
  std::string output() { return proc_->out(); }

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
