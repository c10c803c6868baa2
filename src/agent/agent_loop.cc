// The main loop and the ping job.
#include <chrono>

#include "core/format.h"
#include "core/log.h"
#include "core/version.h"
#include "agent/agent.h"
#include "agent/data.h"
#include "agent/ping_log.h"
#include "platform/platform.h"

namespace tallywick {

void Agent::Run(const Context& stop) {
  std::jthread watcher([this, &stop] { watchStatus(stop); });
  // The memory a pass of jobs left free goes back to the system, at most
  // this often: the pass that follows a burst of pings.
  constexpr Duration kReleaseEvery = std::chrono::seconds(10);
  SteadyTime lastRelease{};
  for (;;) {
    Duration wait;
    std::vector<Job> jobs;
    std::vector<MeterJob> meterJobs;
    {
      std::lock_guard lock(mu);
      const SteadyTime now = std::chrono::steady_clock::now();
      jobs = collectJobsLocked(now, wait);
      meterJobs = dueMetersLocked(now, wait);
    }
    {
      // Jobs of a pass run side by side; the pass waits for the slowest.
      std::vector<std::jthread> running;
      running.reserve(jobs.size() + meterJobs.size());
      for (const MeterJob& job : meterJobs) {
        running.emplace_back([this, &stop, job] { runMeterJob(stop, job); });
      }
      for (const Job& job : jobs) {
        running.emplace_back([this, &stop, job] {
          if (job.health) {
            checkIn(stop, job);
          } else if (job.late) {
            sendLate(stop, job);
          } else {
            ping(stop, job);
          }
        });
      }
    }
    if (!jobs.empty() || !meterJobs.empty()) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now - lastRelease >= kReleaseEvery) {
        platform::ReleaseFreeMemory();
        lastRelease = now;
      }
    }
    wake_.Wait(stop, std::chrono::steady_clock::now() + wait);
    if (stop.Done()) return;
  }
}

std::vector<Agent::Job> Agent::collectJobsLocked(SteadyTime now, Duration& wait) {
  const AgentTimings& t = options_.timings;
  std::vector<Job> jobs;
  wait = t.maxWait;
  auto lower = [&](SteadyTime due) { wait = std::min(wait, std::max(Duration::zero(), due - now)); };
  for (const auto& m : machines_) {
    if (m->next <= now) {
      jobs.push_back({m, m->saved.Server, m->token, std::nullopt, false});
      m->next = now + intervalOf(*m);
      m->pinging = true;
    }
    if (m->nextCheckIn <= now) {
      jobs.push_back({m, m->saved.Server, m->token, healthLocked(*m, options_.now()), false});
      m->nextCheckIn = now + t.checkInEvery;
    }
    lower(m->next);
    lower(m->nextCheckIn);
    if (m->queue && m->queue->Len() > 0) {
      if (m->nextLate <= now) {
        jobs.push_back({m, m->saved.Server, m->token, std::nullopt, true});
        m->nextLate = now + intervalOf(*m);
      }
      lower(m->nextLate);
    }
  }
  return jobs;
}

void Agent::ping(const Context& stop, const Job& job) {
  pingOnce(stop, job);
  std::string id;
  {
    std::lock_guard lock(mu);
    job.m->pinging = false;
    id = job.m->saved.MachineID;
  }
  // The status watcher passed this machine over while the ping was out, and
  // readers only call it when their values change: a status that changed
  // after the ping was built would otherwise wait a whole interval.
  if (MappingLookup found = Mapping(id); found.mapping) dataRead(found.mapping->Connection);
}

void Agent::awaitFirstCheckIn(const Context& stop, const std::shared_ptr<Machine>& m) {
  // The plan is not kept across starts, and it may be one without metrics:
  // the first ping of a run waits (at most one request's time) for the
  // check-in that runs beside it.
  const SteadyTime until = std::chrono::steady_clock::now() + options_.timings.request;
  for (;;) {
    const uint64_t seen = changed_.Generation();
    {
      std::lock_guard lock(mu);
      if (m->checkedIn) return;
    }
    if (!changed_.Wait(stop, seen, until)) return;
  }
}

void Agent::pingOnce(const Context& stop, const Job& job) {
  const std::shared_ptr<Machine>& m = job.m;
  size_t queued;
  awaitFirstCheckIn(stop, m);
  bool statusOnly;
  std::string name;
  {
    std::lock_guard lock(mu);
    queued = m->queue ? static_cast<size_t>(m->queue->Len()) : 0;
    // A check-in that could not tell the plan leaves the status alone to go.
    statusOnly = m->plan ? !m->plan->Metrics : !m->checkedIn;
    name = m->saved.MachineName;
  }

  MachineData data = dataFor(m->saved.MachineID, statusOnly);
  if (data.hold) {
    holdPing(m, job.token, *data.hold);
    return;
  }
  std::optional<Reading> reading = data.reading;
  std::string queuedStatus;
  if (reading && queued > 0) {
    // Behind readings that wait already, so the service gets them in order.
    queueReading(m, job.token, *reading);
    queuedStatus = reading->Status;
    reading.reset();
  }

  std::optional<Json> body;
  if (reading) {
    body = ReadingJson(*reading);
    body->erase("at");  // a live reading carries no time: it is now
  }
  Context ctx = stop.WithTimeout(options_.timings.request);
  Client client = options_.newClient(job.server);
  auto begin = std::chrono::steady_clock::now();
  std::string request_id;
  Error err = client.Ping(ctx, job.token, body ? &*body : nullptr, &request_id);
  auto took = std::chrono::steady_clock::now() - begin;

  const bool answered = !err || !queueable(err);  // the service took or refused it: no retry
  const bool keep = reading && (!err || queueable(err));
  if (reading && !answered) queueReading(m, job.token, *reading);

  std::lock_guard lock(mu);
  if (logPings_) Logf("%s", pingLogLine(name, took, request_id, err));
  if (!pairedLocked(job.m, job.token)) return;
  m->lastPingAt = options_.now();
  m->lastPingOK = !err;
  m->held = false;
  if (keep) m->sent = reading;
  // A status the service refused counts as sent too: the status watcher
  // must not bring the next ping forward to have it refused again.
  if (reading && (keep || answered) && !reading->Status.empty()) m->sentStatus = reading->Status;
  // A status queued behind waiting readings is on its way too: without
  // this the status watcher would ping every second, queueing the same
  // reading each time, until the queue drained.
  if (!queuedStatus.empty()) m->sentStatus = queuedStatus;
  if (!err) {
    m->notice.clear();
    if (!m->pingFailure.empty()) Logf("pings for %s get through again", name);
    m->pingFailure.clear();
  } else if (err.Is(errTokenRevoked())) {
    Logf("the server refused the token for %s; it was unpaired in %s", name, kProductName);
    removeLocked(m);
    notice_ = name + " was unpaired in " + kProductName +
              ", or the machine was archived. Pair it again to keep sending.";
  } else {
    // A run of identical failures is logged once, at its start.
    if (!logPings_ && err.text() != m->pingFailure) Logf("ping for %s failed: %v", name, err);
    m->pingFailure = err.text();
    m->notice = "The last ping did not get through: " + err.text() + ". Retrying on the next one.";
    m->lastErr = "Ping failed: " + err.text();
    m->lastErrAt = options_.now();
  }
  changedLocked();
}

}  // namespace tallywick
