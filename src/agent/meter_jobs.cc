// The meter jobs of the main loop: readings from the meter's poll reader,
// sent at once when nothing waits, late sends of the meter's queue, and
// check-ins. Also the counting state of every meter.
#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "core/version.h"
#include "agent/agent.h"
#include "agent/data.h"
#include "agent/ping_log.h"
#include "meters/meter_mapping.h"
#include "platform/protect.h"

namespace tallywick {
namespace {

// At most 20 requests of 500 readings per sendMeterLate, so one job moves up to 10,000 queued
// readings.
constexpr int kMeterLateBatch = 500;
constexpr int kMeterLateBatchesPerJob = 20;

bool StatusIs(const Error& err, int status) {
  const HTTPError* h = err.As<HTTPError>();
  return h && h->Status == status;
}

// Space-joined; an empty list gives "", which readMeter then stores as the notice.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) {
    if (!out.empty()) out += " ";
    out += p;
  }
  return out;
}

}  // namespace

// Fails only when the token can't be unprotected or is empty; a broken queue file instead starts
// an empty queue at the same path.
Result<std::shared_ptr<Meter>> Agent::loadMeter(const std::string& dir, const std::string& server,
                                                const SavedMeter& saved) {
  auto token = unprotect(saved.ProtectedToken);
  if (!token.ok()) return token.error();
  if (token->empty()) return Error::New("no token saved");
  auto mt = std::make_shared<Meter>();
  mt->saved = saved;
  mt->token = *token;
  // A meter saved without its own server uses the agent's server.
  if (mt->saved.Server.empty()) mt->saved.Server = server;
  auto q = openQueue<MeterReading>(dir, saved.MeterID);
  if (!q.ok()) {
    Logf("could not read the queued readings for %s, starting an empty queue: %v", saved.MeterName, q.error());
    if (auto path = queuePath(dir, saved.MeterID); path.ok()) {
      q = std::make_shared<Queue<MeterReading>>(*path);
    }
  }
  // If even the queue path fails, the meter has no queue, and readings that can't go at once are
  // only logged.
  if (q.ok()) mt->queue = *q;
  return mt;
}

// Called with mu held. Each due time is advanced before its job runs, so a slow job is not handed
// out twice, and wait drops to the nearest next due time, never below zero: nextRead 3s ahead with
// wait 10s leaves wait 3s.
std::vector<Agent::MeterJob> Agent::dueMetersLocked(SteadyTime now, Duration& wait) {
  const AgentTimings& t = options_.timings;
  std::vector<MeterJob> jobs;
  auto lower = [&](SteadyTime due) { wait = std::min(wait, std::max(Duration::zero(), due - now)); };
  for (const auto& mt : meters_) {
    if (mt->nextCheckIn <= now) {
      // The fourth field is the check-in payload; runMeterJob treats a job that has one as a
      // check-in.
      jobs.push_back({mt, mt->token, false, meterHealthLocked(*mt, options_.now())});
      mt->nextCheckIn = now + t.checkInEvery;
    }
    lower(mt->nextCheckIn);
    // Taking srcMu under mu is the allowed order.
    if (int64_t every = meterEvery(mt->saved.MeterID); every > 0) {
      if (mt->nextRead <= now) {
        jobs.push_back({mt, mt->token, false, std::nullopt});
        // For every = 60 the next read is 60 seconds out.
        mt->nextRead = now + t.second * every;
      }
      lower(mt->nextRead);
    }
    // Late sends are scheduled only while the queue holds readings.
    if (mt->queue && mt->queue->Len() > 0) {
      if (mt->nextLate <= now) {
        jobs.push_back({mt, mt->token, true, std::nullopt});
        mt->nextLate = now + t.meterLateEvery;
      }
      lower(mt->nextLate);
    }
  }
  return jobs;
}

void Agent::runMeterJob(const Context& stop, const MeterJob& job) {
  if (job.checkIn) {
    checkInMeter(stop, job);
  } else if (job.late) {
    sendMeterLate(stop, job);
  } else {
    readMeter(stop, job);
  }
}

// 0 when the meter is no longer in the sources.
int64_t Agent::meterEvery(const std::string& meter_id) {
  std::lock_guard lock(srcMu);
  auto it = sources_->Meters.find(meter_id);
  return it == sources_->Meters.end() ? 0 : every(it->second);
}

// Mapping and reader are copied under srcMu and evaluated without it. A missing meter or reader
// gives an empty look: no reading, no wait, not evaluated.
Agent::MeterLook Agent::meterReading(const std::string& meter_id, double rateHours) {
  std::optional<tallywick::MeterMapping> mapping;
  std::shared_ptr<tallywick::Reader> reader;
  std::string connection;
  {
    std::lock_guard lock(srcMu);
    auto it = sources_->Meters.find(meter_id);
    if (it == sources_->Meters.end()) return {};
    mapping = it->second;
    connection = mapping->Connection;
    if (const Connection* c = sources_->connection(connection)) connection = c->Name;
    if (auto r = readers_.find(mapping->Connection); r != readers_.end()) reader = r->second;
  }
  if (!reader) return {};
  // One round's values throughout, so a total and its rate never come from
  // two different rounds.
  const std::shared_ptr<const RoundData> data = reader->Latest();
  if (data->failedAt != SystemTime{}) {
    return {.text = Sprintf("Can't read %s (%s). Readings resume when it can be read.", connection,
                            data->lastErr)};
  }
  if (!reader->FreshIn(*data)) return {.wait = true};
  // A round without a read time is stamped with the current wall time.
  const SystemTime at = data->readAt == SystemTime{} ? options_.now() : data->readAt;

  MeterLook look;
  // evaluateMeter works on this copy of the counter; readMeter stores it back only if the meter is
  // still paired.
  look.counter = counter(meter_id);
  MeterEvaluation e = evaluateMeter(
      *mapping, [&](const Point& p) { return reader->ValueIn(*data, p); }, look.counter, rateHours, at);
  look.evaluated = true;
  if (e.Reading) {
    look.reading = e.Reading;
    look.reading->At = at;
  } else {
    look.text = JoinProblems(e.Problems);
  }
  return look;
}

void Agent::readMeter(const Context& stop, const MeterJob& job) {
  const std::shared_ptr<Meter>& mt = job.mt;
  double rateHours;
  std::string id;
  {
    std::lock_guard lock(mu);
    rateHours = mt->saved.RateHours;
    id = mt->saved.MeterID;
  }
  MeterLook look = meterReading(id, rateHours);
  // No notice and no counter change: the read simply comes back in a second.
  if (look.wait) {
    // The reader has not read the current points yet: try again shortly.
    std::lock_guard lock(mu);
    mt->nextRead = std::chrono::steady_clock::now() + options_.timings.second;
    wake_.Send();
    return;
  }

  std::optional<bool> energy;
  size_t queued = 0;
  std::string server;
  {
    std::lock_guard lock(mu);
    // A meter unpaired meanwhile has had its state dropped: storing it now
    // would bring it back.
    if (!meterPairedLocked(mt, job.token)) return;
    // The counter is kept even when the evaluation gave no reading, so counting state follows
    // every evaluated round.
    if (look.evaluated) setCounter(id, look.counter);
    if (!look.reading) {
      // Compared first so an unchanged notice does not notify listeners on every read.
      if (mt->notice != look.text) {
        mt->notice = look.text;
        mt->readNotice = look.text;
        changedLocked();
      }
      return;
    }
    mt->last = look.reading;
    changedLocked();
    energy = mt->energy;
    queued = mt->queue ? static_cast<size_t>(mt->queue->Len()) : 0;
    server = mt->saved.Server;
  }
  const MeterReading& r = *look.reading;
  // energy is optional: unset (plan not known yet) still sends, only an explicit false stops it.
  if (energy && !*energy) return;  // shown, but the plan doesn't take it
  if (queued > 0) {
    // Behind the readings that wait, so the service gets them in order.
    queueMeterReading(mt, r);
    return;
  }
  Context ctx = stop.WithTimeout(options_.timings.request);
  auto answer = options_.newClient(server).SendMeterReadings(ctx, job.token, options_.now(), {MeterReadingJson(r)});
  Error err = answer.ok() ? Error{} : answer.error();
  // Kept for a late send on no answer, 408, 429, 5xx or 404; a 400, 403 or revoked token drops the
  // reading and noteMeterSent reports it.
  if (err && (queueable(err) || StatusIs(err, 404))) queueMeterReading(mt, r);
  noteMeterSent(mt, job.token, answer.ok() ? &*answer : nullptr, err);
}

// Append runs without mu. On success the main loop is woken so dueMetersLocked sees a non-empty
// queue and schedules a late send.
void Agent::queueMeterReading(const std::shared_ptr<Meter>& mt, const MeterReading& r) {
  Error err = mt->queue ? mt->queue->Append(r) : Error::New("this meter has no queue file");
  if (err) {
    std::string name;
    {
      std::lock_guard lock(mu);
      name = mt->saved.MeterName;
    }
    Logf("could not queue a reading for %s: %v", name, err);
    return;
  }
  {
    std::lock_guard lock(mu);
    changedLocked();
  }
  wake_.Send();
}

// Records the outcome of any send, direct or late, and sets the meter's notice; does nothing if
// the meter was unpaired or re-paired meanwhile.
void Agent::noteMeterSent(const std::shared_ptr<Meter>& mt, const std::string& token, const MeterResult* answer,
                          const Error& err) {
  std::lock_guard lock(mu);
  if (!meterPairedLocked(mt, token)) return;
  const SystemTime now = options_.now();
  const std::string name = mt->saved.MeterName;
  mt->lastSentAt = now;
  mt->lastSentOK = !err;
  if (!err) {
    mt->notice.clear();
    // The send still counts as OK; only the first refused reading's message is shown.
    if (answer && !answer->Rejected.empty()) {
      mt->notice = "The server refused a reading: " + answer->Rejected.front().Message;
    }
    if (!mt->sendFailure.empty()) Logf("readings for meter %s get through again", name);
    mt->sendFailure.clear();
  } else if (err.Is(errTokenRevoked())) {
    Logf("the server refused the token for meter %s; it was unpaired in %s", name, kProductName);
    // The meter is removed from the agent, and the notice goes to the agent-wide notice_.
    removeMeterLocked(mt);
    notice_ = name + " was unpaired in " + kProductName + ", or its token was revoked. Pair it again to keep sending.";
  } else if (StatusIs(err, 403)) {
    // Stops direct and late sends until a check-in reports a plan that includes energy.
    mt->energy = false;
    mt->notice = std::string("This plant's plan doesn't include energy, so ") + kProductName +
                 " doesn't record the readings. They start again once the plan includes it.";
  } else if (StatusIs(err, 404)) {
    mt->notice = std::string(kProductName) + " can't take meter readings yet. They wait here and go once it can.";
    // Late sends wait latePause before trying again; the reading itself stays queued.
    mt->nextLate = std::chrono::steady_clock::now() + options_.timings.latePause;
  } else if (StatusIs(err, 400)) {
    Logf("the server refused a reading for meter %s: %v", name, err);
    mt->notice = "The server refused the reading: " + err.text();
    mt->lastErr = "Reading refused: " + err.text();
    mt->lastErrAt = now;
  } else {
    // A run of identical failures is logged once, at its start.
    if (err.text() != mt->sendFailure) Logf("sending a reading for meter %s failed: %v", name, err);
    mt->sendFailure = err.text();
    mt->notice = "The last reading did not get through: " + err.text() + ". It waits here and goes later.";
    mt->lastErr = "Reading failed: " + err.text();
    mt->lastErrAt = now;
  }
  changedLocked();
}

void Agent::sendMeterLate(const Context& stop, const MeterJob& job) {
  const std::shared_ptr<Meter>& mt = job.mt;
  std::string server, name;
  std::optional<bool> energy;
  {
    std::lock_guard lock(mu);
    server = mt->saved.Server;
    name = mt->saved.MeterName;
    energy = mt->energy;
  }
  // With energy refused or no queue, queued readings stay as they are.
  if ((energy && !*energy) || !mt->queue) return;
  Client client = options_.newClient(server);
  for (int i = 0; i < kMeterLateBatchesPerJob; i++) {
    uint64_t first = 0;
    auto batch = mt->queue->Next(kMeterLateBatch, options_.now(), &first);
    if (!batch.ok()) {
      Logf("could not read the queued readings for %s: %v", name, batch.error());
      return;
    }
    if (batch->empty()) return;
    std::vector<Json> readings;
    readings.reserve(batch->size());
    for (const MeterReading& r : *batch) readings.push_back(MeterReadingJson(r));

    Context ctx = stop.WithTimeout(options_.timings.lateRequest);
    auto answer = client.SendMeterReadings(ctx, job.token, options_.now(), readings);
    // Any failure but 400 keeps the batch queued and ends the job; a stop ends it without
    // recording a failure.
    if (!answer.ok() && !StatusIs(answer.error(), 400)) {
      if (!stop.Done()) noteMeterSent(mt, job.token, nullptr, answer.error());
      return;
    }
    // A 400 means the server refused the batch, so it is dropped rather than retried forever.
    if (!answer.ok()) {
      Logf("the server refused %d queued readings for %s, dropping them: %v", batch->size(), name, answer.error());
    }
    if (Error e = mt->queue->RemoveSent(first, static_cast<int>(batch->size()))) {
      Logf("could not update the queued readings for %s: %v", name, e);
      return;
    }
    // Each delivered batch counts as a successful send, which clears the notice and any failure
    // run.
    noteMeterSent(mt, job.token, answer.ok() ? &*answer : nullptr, {});
  }
}

void Agent::checkInMeter(const Context& stop, const MeterJob& job) {
  const std::shared_ptr<Meter>& mt = job.mt;
  std::string server, name;
  {
    std::lock_guard lock(mu);
    server = mt->saved.Server;
    name = mt->saved.MeterName;
  }
  Context ctx = stop.WithTimeout(options_.timings.request);
  auto answer = options_.newClient(server).CheckInMeter(ctx, job.token, *job.checkIn);
  if (!answer.ok()) {
    const Error& err = answer.error();
    if (err.Is(errTokenRevoked())) {
      // A revoked token unpairs the meter the same way a refused send does.
      noteMeterSent(mt, job.token, nullptr, err);
    } else if (!stop.Done() && !StatusIs(err, 404)) {
      Logf("check-in for meter %s failed, retrying later: %v", name, err);
    }
    return;
  }

  std::lock_guard lock(mu);
  if (!meterPairedLocked(mt, job.token)) return;
  noteLatestLocked(answer->LatestVersion);
  const bool energy = answer->Plan.Energy;
  if (mt->energy != energy) {
    // Inside this branch the two differ, so a held value means a held false: the plan's 403 notice
    // is cleared once energy returns. An unset value leaves the notice alone.
    if (energy && mt->energy) mt->notice.clear();  // the plan takes energy again
    mt->energy = energy;
    changedLocked();
  }
  SavedMeter& s = mt->saved;
  // The copy lets the comparison below save state only when a server value actually changed
  // anything.
  const SavedMeter before = s;
  if (std::string n(TrimSpace(answer->MeterName)); !n.empty()) s.MeterName = n;
  if (!answer->Utility.empty()) s.Utility = answer->Utility;
  if (!answer->Unit.empty()) s.Unit = answer->Unit;
  if (!answer->RateUnit.empty()) s.RateUnit = answer->RateUnit;
  // Only a positive rate window replaces the saved one.
  if (answer->RateHoursInTotal && *answer->RateHoursInTotal > 0) s.RateHours = *answer->RateHoursInTotal;
  if (s.MeterName == before.MeterName && s.Utility == before.Utility && s.Unit == before.Unit &&
      s.RateUnit == before.RateUnit && s.RateHours == before.RateHours) {
    return;
  }
  if (Error e = saveLocked()) Logf("could not save state: %v", e);
  changedLocked();
}

// Both the same Meter object and the same token: a meter unpaired, or paired again with a new
// token, fails.
bool Agent::meterPairedLocked(const std::shared_ptr<Meter>& mt, const std::string& token) const {
  return std::find(meters_.begin(), meters_.end(), mt) != meters_.end() && mt->token == token;
}

Health Agent::meterHealthLocked(const Meter& mt, SystemTime now) {
  Health h;
  h.UptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  h.Machines = static_cast<int>(machines_.size());
  h.Meters = static_cast<int>(meters_.size());
  h.Queued = mt.queue ? mt.queue->Len() : 0;
  // The last error is reported only while younger than lastErrorFor, cut to 200 characters.
  if (!mt.lastErr.empty() && now - mt.lastErrAt < options_.timings.lastErrorFor) {
    h.LastError = shorten(mt.lastErr, 200);
    h.LastErrorAt = mt.lastErrAt;
  }
  return h;
}

MeterCounter Agent::counter(const std::string& meter_id) {
  std::lock_guard lock(cntMu);
  auto it = counters_.find(meter_id);
  // A copy; a meter never counted gets a default counter.
  return it == counters_.end() ? MeterCounter{} : it->second;
}

void Agent::setCounter(const std::string& meter_id, const MeterCounter& c) {
  std::lock_guard lock(cntMu);
  auto it = counters_.find(meter_id);
  // Unchanged counters skip the file write.
  if (it != counters_.end() && it->second == c) return;
  counters_[meter_id] = c;
  writeCountersLocked();
}

void Agent::dropCounter(const std::string& meter_id) {
  std::lock_guard lock(cntMu);
  // Nothing is written when the meter had no counter.
  if (counters_.erase(meter_id) == 0) return;
  writeCountersLocked();
}

// Called with cntMu held, and writes all counters at once.
void Agent::writeCountersLocked() {
  // On failure the state in memory stays, and the next change writes again.
  if (Error e = saveCounters(dir_, counters_)) Logf("could not save %s: %v", kCountersFile, e);
}

}  // namespace tallywick
