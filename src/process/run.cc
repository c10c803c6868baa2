// Start-up and shutdown of the running agent.
#include <atomic>
#include <thread>

#include <httplib.h>

#include "core/format.h"
#include "core/log.h"
#include "core/signals.h"
#include "agent/agent.h"
#include "setup_page/setup_ui.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "process/command_line.h"
#include "process/page_settings.h"

namespace tallywick {
namespace {

// httplib only says that binding failed; a probe bind on the same address
// tells the user why ("address already in use").
Error bindError(const std::string& host, int port) {
  Error probe = platform::ProbeLoopbackBind(port);
  return Errorf("listen tcp %s:%d: %s", host, port, probe ? probe.text() : "bind failed");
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
  platform::ReportServiceState(platform::ServiceState::kReady);

  Context tasks = stop.WithCancel();
  std::jthread roll;
  if (log) roll = std::jthread([log, tasks] { log->RollDaily(tasks); });
  // Set by this thread once serving ended, read by the shutdown thread while
  // it waits for the server to start: a flag without a lock, so atomic.
  std::atomic<bool> serving_ended{false};
  std::jthread shutdown([&server, &ui, &serving_ended, tasks] {
    tasks.SleepUntil(kForever);
    platform::ReportServiceState(platform::ServiceState::kStopping);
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
