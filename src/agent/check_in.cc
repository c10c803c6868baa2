// The check-in and late-send jobs, and the newest version the service offers.
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "agent/agent.h"
#include "agent/ping_log.h"
#include "agent/version.h"

namespace tallywick {
namespace {

// One sendLate call sends at most 20 requests of 50 readings, so at most 1000 queued readings; the
// rest wait for the next late job.
constexpr int kLateBatch = 50;
constexpr int kLateBatchesPerJob = 20;

// False for errors without an HTTP answer, such as a timeout, so those never count as a 404 or
// 400.
bool HTTPStatusIs(const Error& err, int status) {
  const HTTPError* h = err.As<HTTPError>();
  return h && h->Status == status;
}

}  // namespace

// The request runs without mu; mu is taken only afterwards to apply the answer to the shared
// machine state.
void Agent::checkIn(const Context& stop, const Job& job) {
  const std::shared_ptr<Machine>& m = job.m;
  Context ctx = stop.WithTimeout(options_.timings.request);
  auto answer = options_.newClient(job.server).CheckIn(ctx, job.token, *job.health);
  std::lock_guard lock(mu);
  // checkedIn is set even when the call failed, so a failed first check-in does not hold back the
  // first ping.
  if (pairedLocked(job.m, job.token) && !m->checkedIn) {
    m->checkedIn = true;
    changedLocked();  // the first ping waits for this
  }
  if (!answer.ok()) {
    const Error& err = answer.error();
    // Revoked tokens, 404s and a cancelled stop context are expected outcomes and are not logged.
    if (!err.Is(errTokenRevoked()) && !HTTPStatusIs(err, 404) && !stop.Done()) {
      Logf("check-in for %s failed, retrying later: %v", m->saved.MachineName, err);
    }
    return;
  }
  // Checked again under mu because the request ran unlocked; an answer for a machine no longer
  // paired with this token is dropped.
  if (!pairedLocked(job.m, job.token)) return;
  m->plan = answer->Plan;
  noteLatestLocked(answer->LatestVersion);
  std::string name(TrimSpace(answer->MachineName));
  // A blank name or a non-positive interval from the server keeps the saved value; for example
  // IntervalSeconds 0 changes nothing.
  bool rename = !name.empty() && name != m->saved.MachineName;
  bool new_interval = answer->IntervalSeconds > 0 && answer->IntervalSeconds != m->saved.IntervalSeconds;
  // State is saved and listeners told only when the name or interval actually changed.
  if (!rename && !new_interval) return;
  if (rename) m->saved.MachineName = name;
  if (new_interval) m->saved.IntervalSeconds = answer->IntervalSeconds;
  if (Error e = saveLocked()) Logf("could not save state: %v", e);
  changedLocked();
}

void Agent::sendLate(const Context& stop, const Job& job) {
  const std::shared_ptr<Machine>& m = job.m;
  Client client = options_.newClient(job.server);
  std::string name;
  {
    std::lock_guard lock(mu);
    name = m->saved.MachineName;
  }
  for (int i = 0; i < kLateBatchesPerJob && m->queue; i++) {
    uint64_t first = 0;
    // Next fills `first` with the position of the batch's first reading; RemoveSent later uses it
    // to drop exactly this batch.
    auto batch = m->queue->Next(kLateBatch, options_.now(), &first);
    if (!batch.ok()) {
      Logf("could not read the queued readings for %s: %v", name, batch.error());
      break;
    }
    if (batch->empty()) break;
    std::vector<Json> pings;
    pings.reserve(batch->size());
    for (const Reading& r : *batch) pings.push_back(ReadingJson(r));

    Context ctx = stop.WithTimeout(options_.timings.lateRequest);
    auto answer = client.PingLate(ctx, job.token, options_.now(), pings);
    if (!answer.ok()) {
      const Error& err = answer.error();
      // A 404 keeps the batch queued and pauses this machine's late sends for latePause.
      if (HTTPStatusIs(err, 404)) {
        std::lock_guard lock(mu);
        m->nextLate = std::chrono::steady_clock::now() + options_.timings.latePause;
        break;
      }
      // A revoked token or a stop leaves the batch queued without recording a failure.
      if (err.Is(errTokenRevoked()) || stop.Done()) break;
      // Any answer other than 400 is a failure to retry: the batch stays queued. A 400 falls
      // through and the batch is dropped.
      if (!HTTPStatusIs(err, 400)) {
        noteLateFailure(m, name, err.text());
        break;
      }
      Logf("the server refused %d queued readings for %s, dropping them: %v", batch->size(), name, err);
    } else if (!answer->Rejected.empty()) {
      Logf("the server refused %d of the queued readings for %s: %s", answer->Rejected.size(), name,
           answer->Rejected.front().Message);
    }
    // A sent or refused batch ends any failure run, so noteLateFailure logs the recovery once.
    noteLateFailure(m, name, "");
    // When the queue can't be updated the loop stops rather than read the same batch again.
    if (Error e = m->queue->RemoveSent(first, static_cast<int>(batch->size()))) {
      Logf("could not update the queued readings for %s: %v", name, e);
      break;
    }
  }
  // Reached on every exit from the loop, since the queue length may have changed.
  std::lock_guard lock(mu);
  changedLocked();
}

// lateFailure holds the text of the current failure run; an empty text means sends are getting
// through.
void Agent::noteLateFailure(const std::shared_ptr<Machine>& m, const std::string& name,
                            const std::string& failure) {
  std::lock_guard lock(mu);
  // A run of identical failures is logged once, at its start; the end of it once too.
  if (failure == m->lateFailure) return;
  if (!failure.empty()) {
    Logf("sending queued readings for %s failed, retrying later: %s", name, failure);
  } else {
    Logf("queued readings for %s are being sent again", name);
  }
  m->lateFailure = failure;
}

// Unchanged or unparsable versions are ignored, so listeners are told only about a new valid
// version.
void Agent::noteLatestLocked(const std::string& version) {
  if (version == latest_ || !parseVersion(version)) return;
  latest_ = version;
  changedLocked();
}

}  // namespace tallywick
