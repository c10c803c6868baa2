// node-snap7's S7 server as a test peer: tests/s7/snap7_peer.cjs run by
// Node.js on 127.0.0.1 (the bytes it serves are listed there). Used by the
// integration tests only, whose build names the peer's folder and node.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/subprocess.h"

#ifndef TALLYWICK_S7_PEER_DIR
#define TALLYWICK_S7_PEER_DIR ""
#endif
#ifndef TALLYWICK_NODE
#define TALLYWICK_NODE ""
#endif

namespace tallywick::testsupport {

class Snap7Peer {
 public:
  // Starts serving with the PDU given; port 0 picks a free one. `error`
  // says why it could not start.
  explicit Snap7Peer(int pdu, int port = 0) : pdu_(pdu), port_(port != 0 ? port : FreePort()) { Start(); }

  // Ends the server process (its connections drop).
  void Stop() { proc_.reset(); }
  // Serves again on the same port.
  void Start() {
    error.clear();
    const std::string dir = TALLYWICK_S7_PEER_DIR;
    if (std::string(TALLYWICK_NODE).empty() || !std::filesystem::exists(dir + "/node_modules/node-snap7")) {
      error = "node-snap7 is not installed in the build folder (node and npm are needed)";
      return;
    }
    proc_ = std::make_unique<Subprocess>(std::vector<std::string>{TALLYWICK_NODE, dir + "/snap7_peer.cjs",
                                                                  "--port", std::to_string(port_), "--pdu",
                                                                  std::to_string(pdu_)});
    if (!proc_->WaitForOutput("listening " + std::to_string(port_), std::chrono::seconds(30))) {
      error = "snap7 peer did not start: " + proc_->err();
    }
  }
  bool running() { return proc_ && proc_->Wait(std::chrono::milliseconds(0)) == std::nullopt; }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string error;

 private:
  int pdu_;
  int port_;
  std::unique_ptr<Subprocess> proc_;
};

}  // namespace tallywick::testsupport
