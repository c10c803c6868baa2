// The independent Modbus TCP peer for integration tests: pymodbus, run by
// modbus_peer.py beside this file, listening on 127.0.0.1 at a free port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tallywick::testsupport {

class PymodbusPeer {
 public:
  // Starts `script` with Debian's Python and waits for its port. `args` go
  // to the script ("--layout", "machine", "--port", "5020": see the script).
  explicit PymodbusPeer(const std::string& script, const std::vector<std::string>& args = {});
  ~PymodbusPeer();  // closes its input, which ends it, and reaps it
  PymodbusPeer(const PymodbusPeer&) = delete;
  PymodbusPeer& operator=(const PymodbusPeer&) = delete;

  // Empty once the peer is listening; else why it is not.
  const std::string& startError() const { return start_error_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends one command line ("drop", "delay 500", "set holding 0 2") and
  // waits for its "ok".
  bool Command(const std::string& line);

 private:
  // The next line of the peer's output, or empty when it ended or stalled.
  std::string readLine();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::string start_error_;
  int port_ = 0;
};

}  // namespace tallywick::testsupport
