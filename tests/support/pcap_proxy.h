// A TCP proxy that records what passes through it into a pcap file, for
// checking our clients' bytes with Wireshark's decoders (tshark) without
// capture rights. Any TCP protocol: it only forwards bytes. Each connection
// gets a synthesized Ethernet/IPv4/TCP handshake, one data segment per
// read, and a closing FIN, on 127.0.0.1 with the target's port as the
// server port, so `tshark -d tcp.port==PORT,PROTO` decodes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::testsupport {

class PcapProxy {
 public:
  // Listens on 127.0.0.1 at a free port and forwards each connection to
  // 127.0.0.1:`targetPort`, writing the traffic to `pcapPath`.
  PcapProxy(int targetPort, const std::string& pcapPath);
  // Stops, closes the connections and completes the file.
  ~PcapProxy();
  PcapProxy(const PcapProxy&) = delete;
  PcapProxy& operator=(const PcapProxy&) = delete;

  int port() const { return port_; }
  // Empty when the proxy is listening; else why it is not.
  const std::string& error() const { return error_; }

 private:
  struct Flow;
  void serve();
  void forward(int client, int connection);
  // Writes one TCP segment of `flow` in the given direction.
  void record(Flow& flow, bool fromClient, uint8_t flags, const char* data, size_t n);

  int targetPort_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_read_ = -1, stop_write_ = -1;
  std::string error_;
  std::mutex fileMu_;  // guards file_
  std::FILE* file_ = nullptr;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the serving thread only
};

}  // namespace tallywick::testsupport
