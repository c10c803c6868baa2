/*
 * Builds an Agent from the pairings saved in a directory and keeps the in-memory machines and
 * meters in step with the saved file and the data sources. NewAgent unprotects each saved token,
 * drops machines and meters whose token can't be read (rewriting the file without them), opens or
 * recreates each machine's reading queue, records who is paired, and only then starts the readers.
 * Methods ending in Locked expect mu held, and removeLocked also takes srcMu through
 * DeleteMapping. Snapshot and machineNames copy state under mu for the pages, while enqueue
 * appends outside mu and then notifies the pages and wakes the main loop.
 */
#include "agent/agent.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "agent/ping_log.h"
#include "agent/version.h"
#include "platform/platform.h"
#include "platform/protect.h"

namespace tallywick {

Duration Agent::interval(const SavedMachine& m, const AgentTimings& t) {
  // Any interval under 10 seconds, including an unset zero, falls back to 60. For example,
  // IntervalSeconds 5 gives 60 × t.second, and 30 gives 30 × t.second.
  int64_t secs = m.IntervalSeconds < 10 ? 60 : m.IntervalSeconds;
  return t.second * secs;
}

Agent::Agent(std::string dir, std::string server, AgentOptions options)
    : dir_(std::move(dir)),
      server_(std::move(server)),
      options_(std::move(options)),
      identity_(std::make_shared<IdentityOnce>(dir_)),
      started_(std::chrono::steady_clock::now()) {
  if (options_.deviceName) {
    deviceName_ = *options_.deviceName;
  } else if (auto host = platform::HostName(); host.ok() && !host->empty()) {
    deviceName_ = *host;
  }
  // Used when no override was given and the host name is empty or can't be read.
  if (deviceName_.empty()) deviceName_ = "Unnamed device";
}

Agent::~Agent() {
  // Close comes first because the readers' callbacks call dataRead on this agent.
  Close();  // readers report to this agent
  std::jthread poller;
  {
    std::lock_guard lock(mu);
    // A poller must not outlive the agent it reports to.
    if (cancelPair_) cancelPair_->Cancel();
    // The poller is moved out under mu and joined only after the lock is released, so the
    // destructor never waits on it while holding mu.
    poller = std::move(poller_);
  }
  if (poller.joinable()) poller.join();
}

Result<std::unique_ptr<Agent>> Agent::NewAgent(const std::string& dir, const std::string& server,
                                               AgentOptions options) {
  auto saved = loadSaved(dir);
  if (!saved.ok()) return Errorf("reading %s: %w", dir, saved.error());

  std::unique_ptr<Agent> a(new Agent(dir, server, std::move(options)));
  a->counters_ = loadCounters(dir);
  bool rewrite = false;
  for (const SavedMachine& sm : saved->Machines) {
    auto token = unprotect(sm.ProtectedToken);
    // A token that can't be unprotected here, or that is empty, drops the machine. Setting rewrite
    // saves the file without it, so the next start does not log it again.
    if (!token.ok() || token->empty()) {
      Error why = token.ok() ? Error::New("the token is empty") : token.error();
      Logf("the saved token for %s cannot be read here, pair it again: %v", sm.MachineName, why);
      rewrite = true;
      continue;
    }
    auto m = std::make_shared<Machine>();
    m->saved = sm;
    m->token = *token;
    // An empty saved server takes the configured one. A different saved server is kept, and only
    // logged.
    if (m->saved.Server.empty()) m->saved.Server = server;
    if (m->saved.Server != server) {
      Logf("%s is paired with %s, not %s from the config file: keeps using %s until unpaired", sm.MachineName,
           m->saved.Server, server, m->saved.Server);
    }
    auto q = openQueue<Reading>(dir, sm.MachineID);
    if (!q.ok()) {
      Logf("could not read the queued readings for %s, starting an empty queue: %v", sm.MachineName,
           q.error());
      // If the queue can't be read, a fresh queue takes its path. If even the path fails, queue
      // stays null and enqueue refuses readings for this machine.
      if (auto path = queuePath(dir, sm.MachineID); path.ok()) {
        q = std::make_shared<Queue<Reading>>(*path);
      }
    }
    if (q.ok()) m->queue = *q;
    a->machines_.push_back(std::move(m));
  }
  for (const SavedMeter& sm : saved->Meters) {
    auto mt = loadMeter(dir, server, sm);
    if (!mt.ok()) {
      Logf("the saved token for %s cannot be read here, pair it again: %v", sm.MeterName, mt.error());
      rewrite = true;
      continue;
    }
    a->meters_.push_back(std::move(*mt));
  }
  {
    std::lock_guard lock(a->mu);
    if (rewrite) {
      if (Error e = a->saveLocked()) Logf("could not save state: %v", e);
    }
    // No sources yet: this only notes who is paired for the first apply.
    a->notePairedLocked();
  }
  // Runs after mu is released, since initSources takes srcMu on its own.
  a->initSources();
  return a;
}

Error Agent::saveLocked() {
  std::vector<SavedMachine> machines;
  for (const auto& m : machines_) machines.push_back(m->saved);
  std::vector<SavedMeter> meters;
  for (const auto& mt : meters_) meters.push_back(mt->saved);
  return saveSaved(dir_, machines, meters);
}

void Agent::removeLocked(const std::shared_ptr<Machine>& m) {
  std::erase(machines_, m);
  notePairedLocked();  // not read from now on, even when its mapping can't be removed
  const std::string& id = m->saved.MachineID;
  // Another entry with the same MachineID still uses the queue file and the mapping, so both are
  // deleted only when no other entry has that ID.
  bool shared = std::any_of(machines_.begin(), machines_.end(),
                            [&](const auto& other) { return other->saved.MachineID == id; });
  if (m->queue && !shared) {
    if (Error e = m->queue->Delete())
      Logf("could not delete the queued readings for %s: %v", m->saved.MachineName, e);
  }
  if (!shared) {
    // Taking srcMu under mu is the allowed order.
    if (Error e = DeleteMapping(id))
      Logf("could not remove the data mapping for %s: %v", m->saved.MachineName, e);
  }
  if (Error e = saveLocked()) Logf("could not save state: %v", e);
}

Health Agent::healthLocked(const Machine& m, SystemTime now) {
  Health h;
  h.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  h.Machines = static_cast<int>(machines_.size());
  h.Meters = static_cast<int>(meters_.size());
  h.Queued = m.queue ? static_cast<int>(m.queue->Len()) : 0;
  // The last error shows only within lastErrorFor of when it happened (24 hours by default), cut
  // to 200 characters.
  if (!m.lastErr.empty() && now - m.lastErrAt < options_.timings.lastErrorFor) {
    h.LastError = shorten(m.lastErr, 200);
    h.LastErrorAt = m.lastErrAt;
  }
  return h;
}

bool Agent::pairedLocked(const std::shared_ptr<Machine>& m, const std::string& token) const {
  // Pointer identity and token together: a machine unpaired and paired again is a new object, so a
  // job built for the old one applies nothing.
  return std::find(machines_.begin(), machines_.end(), m) != machines_.end() && m->token == token;
}

Error Agent::enqueue(const std::shared_ptr<Machine>& m, const Reading& r) {
  if (!m->queue) return Error::New("this machine has no queue file");
  // On a failed append, nothing is notified and the loop is not woken.
  if (Error e = m->queue->Append(r)) return e;
  {
    std::lock_guard lock(mu);
    changedLocked();
  }
  wake_.Send();
  return {};
}

void Agent::setNotice(const std::string& text) {
  std::lock_guard lock(mu);
  notice_ = text;
  changedLocked();
}

View Agent::Snapshot() {
  std::lock_guard lock(mu);
  View v;
  v.Server = server_;
  v.DeviceName = deviceName_;
  v.Pairing = pairing_;
  v.Code = code_;
  v.CodeExpiry = codeExpiry_;
  v.PairKind = pairKind_;
  if (!code_.empty()) v.PairURL = server_ + "/app/settings/devices?code=" + QueryEscape(code_);
  // Adding is refused while a pairing runs or once kMaxMachines (50) are paired. Meters follow the
  // same rule with kMaxMeters.
  v.CanAdd = !pairing_ && static_cast<int>(machines_.size()) < kMaxMachines;
  v.CanAddMeter = !pairing_ && static_cast<int>(meters_.size()) < kMaxMeters;
  v.Notice = notice_;
  v.Version = kVersion;
  // An update is offered only when the comparison succeeds and latest_ is strictly newer than the
  // running version.
  if (auto c = compareVersions(latest_, kVersion); c && *c > 0) {
    v.Update = latest_;
    v.Download = server_ + "/download";
  }
  for (const auto& m : machines_) {
    MachineView mv;
    mv.ID = m->saved.MachineID;
    mv.Name = m->saved.MachineName;
    mv.Server = m->saved.Server;
    // PairedWith is set only for a machine kept on a server other than the configured one.
    if (m->saved.Server != server_) mv.PairedWith = m->saved.Server;
    mv.Interval = intervalOf(*m);
    mv.PairedAt = m->saved.PairedAt.value_or(SystemTime{});
    mv.LastPingAt = m->lastPingAt;
    mv.LastPingOK = m->lastPingOK;
    mv.Notice = m->notice;
    mv.Queued = m->queue ? static_cast<int64_t>(m->queue->Len()) : 0;
    mv.Plan = m->plan;
    mv.Sent = m->sent ? sentText(*m->sent) : "";
    v.Machines.push_back(std::move(mv));
  }
  for (const auto& mt : meters_) v.Meters.push_back(meterViewLocked(*mt));
  return v;
}

std::map<std::string, std::string> Agent::machineNames() {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> names;
  for (const auto& m : machines_) names[m->saved.MachineID] = m->saved.MachineName;
  return names;
}

}  // namespace tallywick
