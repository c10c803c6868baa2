// Start-up and shutdown of the running agent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "core/format.h"
#include "core/log.h"
#include "core/signals.h"
#include "agent/agent.h"
#include "setup_page/setup_ui.h"
#include "platform/platform.h"
#include "process/command_line.h"
#include "process/page_settings.h"

namespace tallywick {
namespace {


// httplib only says that binding failed; a probe bind on the same address
// tells the user why ("address already in use").
Error bindError(const std::string& host, int port) {
  std::string what = "bind failed";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      what = std::strerror(errno);
      if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
      what = "bind: " + what;
    }
    close(fd);
  }
  return Errorf("listen tcp %s:%d: %s", host, port, what);
}

}  // namespace

Error run(const Context& stop, DailyLog* log, const Settings& s) {
  logSettings(s);
  const std::string addr = s.listen();
  if (Error e = checkLoopback(addr)) return e;

  auto created = Agent::NewAgent(s.DataDir, s.Server);
  if (!created.ok()) return created.error();
  std::unique_ptr<Agent> agent = std::move(*created);
  agent->SetLogPings(s.Log.Pings);

  SetupUI ui(*agent, settingsView(s));
  std::unique_ptr<httplib::Server> server = newSetupServer(ui.site());
  if (!server->bind_to_port("127.0.0.1", s.Port)) {
    return Errorf(
        "the setup page could not use %s (is the agent already running, or is the port in use? "
        "Set another \"port\" in %s): %w",
        addr, s.ConfigPath, bindError("127.0.0.1", s.Port));
  }
  Logf("setup page ready at %s", s.setupURL());
  platform::NotifyServiceManager("READY=1");

  Context tasks = stop.WithCancel();
  std::jthread roll;
  if (log) roll = std::jthread([log, tasks] { log->RollDaily(tasks); });
  std::atomic<bool> serving_ended{false};
  std::jthread shutdown([&server, &ui, &serving_ended, tasks] {
    tasks.SleepUntil(kForever);
    platform::NotifyServiceManager("STOPPING=1");
    // httplib's stop does nothing until the server is listening, so a stop
    // signal that comes right at start-up must wait for that moment.
    Context idle = Context::Background();
    while (!server->is_running() && !serving_ended) idle.SleepFor(std::chrono::milliseconds(10));
    stopSetupServer(*server, ui.site());
  });

  std::jthread loop([&agent, tasks] { agent->Run(tasks); });

  bool served = server->listen_after_bind();
  serving_ended = true;
  // Serving ended: make sure the helpers end too, whatever the cause. Jobs
  // in flight are cancelled with the same context, so the joins are short.
  tasks.Cancel();
  loop.join();
  agent->Close();
  if (!served && !stop.Done()) return Error::New("the setup page stopped serving");
  return {};
}

}  // namespace tallywick
