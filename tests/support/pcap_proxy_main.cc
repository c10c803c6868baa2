// tallywick-pcap-proxy: records one protocol's traffic for tshark.
//
//   tallywick-pcap-proxy --to-port N --out FILE.pcap
//
// Listens on 127.0.0.1 (prints "listening PORT"), forwards every connection
// to 127.0.0.1:N and writes both directions into FILE.pcap until Ctrl+C.
// Then: tshark -r FILE.pcap -d tcp.port==N,PROTOCOL -V
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/pcap_proxy.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int toPort = 0;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--to-port") {
      toPort = std::atoi(argv[i + 1]);
    } else if (a == "--out") {
      out = argv[i + 1];
    }
  }
  if (toPort <= 0 || toPort > 65535 || out.empty()) {
    std::cerr << "usage: tallywick-pcap-proxy --to-port N --out FILE.pcap\n";
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  tallywick::testsupport::PcapProxy proxy(toPort, out);
  if (!proxy.error().empty()) {
    std::cerr << "tallywick-pcap-proxy: " << proxy.error() << "\n";
    return 2;
  }
  std::cout << "listening " << proxy.port() << std::endl;
  while (!stop) pause();
  return 0;
}
