// What a ping carries: the mapped values of the machine's controller, a
// held ping while the controller can't be read, and the status watcher that
// sends a status change at once.
#include "core/format.h"
#include "core/log.h"
#include "core/version.h"
#include "agent/agent.h"
#include "sources/evaluate.h"

namespace tallywick {
namespace {

bool isEmpty(const Reading& r) {
  return r.Status.empty() && !r.CycleCount && !r.BadCount && r.PartNumber.empty() && r.Custom.empty();
}

}  // namespace

MachineData Agent::dataFor(const std::string& machine_id, bool statusOnly) {
  MappingLookup found = Mapping(machine_id);
  if (!found.mapping || !found.reader) return {};
  // Health, freshness and values all come from the same round.
  const std::shared_ptr<const RoundData> data = found.reader->Latest();
  if (data->failedAt != SystemTime{}) {
    std::string name = found.mapping->Connection;
    {
      std::lock_guard lock(srcMu);
      if (const Connection* c = sources_->connection(found.mapping->Connection)) name = c->Name;
    }
    return {std::nullopt, Hold{false, Sprintf("Can't read %s (%s)", name, data->lastErr)}};
  }
  if (!found.reader->FreshIn(*data)) return {std::nullopt, Hold{true, ""}};

  const tallywick::Reader& reader = *found.reader;
  Reading r = evaluate(*found.mapping, [&](const Point& p) { return reader.ValueIn(*data, p); }).Reading;
  if (statusOnly) r = Reading{.Status = r.Status};
  if (isEmpty(r)) return {};
  r.At = data->readAt;
  return {r, std::nullopt};
}

void Agent::holdPing(const std::shared_ptr<Machine>& m, const std::string& token, const Hold& hold) {
  std::lock_guard lock(mu);
  if (!pairedLocked(m, token)) return;
  m->held = true;
  if (hold.wait) {
    m->next = std::chrono::steady_clock::now() + 2 * options_.timings.second;
    return;
  }
  std::string notice = hold.reason + ", so this machine isn't pinging and shows No signal in " +
                       kProductName + ". It starts again by itself once the agent can read it.";
  if (notice == m->notice) return;
  Logf("not pinging for %s: %s", m->saved.MachineName, hold.reason);
  m->notice = notice;
  m->lastErr = hold.reason;
  m->lastErrAt = options_.now();
  changedLocked();
}

void Agent::queueReading(const std::shared_ptr<Machine>& m, const std::string& token, const Reading& r) {
  std::string name;
  {
    std::lock_guard lock(mu);
    if (!pairedLocked(m, token)) return;
    name = m->saved.MachineName;
  }
  if (Error e = enqueue(m, r)) Logf("could not keep a reading for %s to send later: %v", name, e);
}

void Agent::watchStatus(const Context& stop) {
  // A burst of signals while checkStatus runs leaves one pending wake: one
  // further run.
  while (dataWake_.Wait(stop)) checkStatus();
}

void Agent::dataRead(const std::string& connection_id) {
  {
    std::lock_guard lock(readMu_);
    read_.insert(connection_id);
  }
  dataWake_.Send();
}

void Agent::checkStatus() {
  std::set<std::string> read;
  {
    std::lock_guard lock(readMu_);
    read.swap(read_);
  }
  struct Mapped {
    std::string id;
    tallywick::Mapping m;
    std::shared_ptr<tallywick::Reader> r;
  };
  // Only the mappings of the connections that just finished a round.
  std::vector<Mapped> work;
  {
    std::lock_guard lock(srcMu);
    for (const std::string& id : machinesReading(*sources_, read)) {
      const tallywick::Mapping& mapping = sources_->Mappings.at(id);
      auto r = readers_.find(mapping.Connection);
      if (r != readers_.end()) work.push_back({id, mapping, r->second});
    }
  }
  const SteadyTime now = std::chrono::steady_clock::now();
  const SystemTime wall = options_.now();
  bool moved = false;
  for (const Mapped& e : work) {
    const std::shared_ptr<const RoundData> data = e.r->Latest();
    if (data->failedAt != SystemTime{} || !e.r->FreshIn(*data)) continue;
    const std::string status = statusOf(e.m, [&](const Point& p) { return e.r->ValueIn(*data, p); });
    std::lock_guard lock(mu);
    for (const auto& m : machines_) {
      if (m->saved.MachineID != e.id) continue;
      // A ping in flight carries these values already; bringing the next
      // one forward now would send them twice.
      if (m->pinging) break;
      const bool due = m->held || (!status.empty() && status != m->sentStatus);
      if (!due) break;
      // Never sooner than a second after the last ping.
      const SteadyTime at = std::max(now, now + (m->lastPingAt + options_.timings.second - wall));
      if (m->next > at) {
        m->next = at;
        moved = true;
      }
      break;
    }
  }
  if (moved) wake_.Send();
}

}  // namespace tallywick
