// tallywick-logix-server: the Logix-like test server as a program, for trying
// the agent's Logix connections by hand. Prints "listening <port>" and serves
// until it is interrupted.
//
//   tallywick-logix-server [--port N] [--slot N] [--extra-tags N] [--classic-only] [--no-batches]
//                          [--no-listing] [--move-every-ms N] [--extra-name NAME]...
//
// --move-every-ms makes Dint count up and Real move on their own, so a page
// watching them sees them change. --extra-name adds a DINT tag of any name,
// such as one holding markup, for the pages that must show it as text.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "support/logix_server.h"

int main(int argc, char** argv) {
  tallywick::testsupport::LogixServerOptions o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = std::atoi(argv[++i]);
    } else if (a == "--move-every-ms" && i + 1 < argc) {
      o.moveEveryMs = std::atoi(argv[++i]);
    } else if (a == "--no-listing") {
      o.listing = false;
    } else if (a == "--slot" && i + 1 < argc) {
      o.slot = std::atoi(argv[++i]);
    } else if (a == "--extra-tags" && i + 1 < argc) {
      o.extraTags = std::atoi(argv[++i]);
    } else if (a == "--extra-name" && i + 1 < argc) {
      o.extraNames.push_back(argv[++i]);
    } else if (a == "--classic-only") {
      o.largeForwardOpen = false;
    } else if (a == "--no-batches") {
      o.multipleService = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--slot N] [--extra-tags N] [--classic-only] [--no-batches] [--no-listing] "
                   "[--move-every-ms N] [--extra-name NAME]...\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tallywick::testsupport::LogixServer server(o);
  std::printf("listening %d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
