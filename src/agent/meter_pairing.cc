// The hand-over of a claimed meter, unpairing and removal, and what the home
// page shows of each meter.
#include <algorithm>

#include "core/log.h"
#include "core/version.h"
#include "agent/agent.h"
#include "agent/paired_list.h"
#include "platform/protect.h"

namespace tallywick {

// Turns an approved meter claim into a paired meter. adoptMeter protects the token before taking
// mu, drops the claim if code_ no longer matches, and swaps the new entry into meters_ through
// replacePaired. If saving fails it swaps the old list back; otherwise it clears the pairing state
// and signals wake_. UnpairMeter asks the server to forget the token without holding mu, then
// removes the meter here whatever the answer. removeMeterLocked deletes the queue, counter and
// mapping only when no other entry still carries the id. meterViewLocked expects mu held, while
// meterNames takes mu itself.
Error Agent::adoptMeter(const std::string& server, const std::string& code, const Claim& claim) {
  // Runs before mu is taken; a failure returns before any state changes.
  auto protected_token = protect(claim.Token);
  if (!protected_token.ok()) return protected_token.error();

  std::lock_guard lock(mu);
  if (code_ != code) return {};  // the pairing was cancelled or replaced
  auto mt = std::make_shared<Meter>();
  mt->saved.Server = server;
  mt->saved.ProtectedToken = *protected_token;
  mt->saved.MeterID = claim.MeterID;
  mt->saved.MeterName = claim.MeterName;
  mt->saved.Utility = claim.Utility;
  mt->saved.Unit = claim.Unit;
  mt->saved.RateUnit = claim.RateUnit;
  mt->saved.PairedAt = options_.now();
  // The plain token stays in memory for UnpairMeter to send; only the protected one is saved.
  mt->token = claim.Token;

  // The previous entry for this MeterID hands over its queue; otherwise openQueue opens one under
  // dir_.
  auto before = replacePaired(
      meters_, mt, [&](const Meter& other) { return other.saved.MeterID == claim.MeterID; },
      [&] { return openQueue<MeterReading>(dir_, claim.MeterID); });
  if (!before.ok()) return before.error();
  if (Error e = saveLocked()) {
    // Restores the old list so memory matches what was last saved.
    std::swap(meters_, *before);
    return e;
  }
  notePairedLocked();  // a mapping kept from before is read again
  pairing_ = false;
  code_.clear();
  notice_.clear();
  // Reset, not cancelled: the caller is the approval poller, which returns after adopt.
  cancelPair_.reset();
  changedLocked();
  Logf("paired to meter %s", claim.MeterName);
  wake_.Send();
  return {};
}

// Takes the last entry with meter_id and copies its server and token under mu, then releases mu
// for the request. It returns success even when the server call fails; that failure only shows as
// notice_.
Error Agent::UnpairMeter(const Context& ctx, const std::string& meter_id) {
  std::shared_ptr<Meter> mt;
  std::string server, token;
  {
    std::lock_guard lock(mu);
    for (const auto& candidate : meters_) {
      if (candidate->saved.MeterID == meter_id) mt = candidate;
    }
    // An unknown or already removed id is a no-op success.
    if (!mt) return {};
    server = mt->saved.Server;
    token = mt->token;
  }
  Context req = ctx.WithTimeout(options_.timings.request);
  Error err = options_.newClient(server).Unpair(req, token);

  std::lock_guard lock(mu);
  // The entry may have been removed or replaced while unlocked; matching by pointer leaves a newer
  // entry with the same id in place.
  if (std::find(meters_.begin(), meters_.end(), mt) != meters_.end()) removeMeterLocked(mt);
  // A revoked token means the server already forgot it, so no notice.
  if (err && !err.Is(errTokenRevoked())) {
    notice_ = mt->saved.MeterName + " is unpaired here, but " + kProductName +
              " could not be told. Revoke it under Settings > Devices.";
  } else {
    notice_.clear();
  }
  changedLocked();
  return {};
}

void Agent::removeMeterLocked(const std::shared_ptr<Meter>& mt) {
  std::erase(meters_, mt);
  notePairedLocked();  // not read from now on, even when its mapping can't be removed
  const std::string& id = mt->saved.MeterID;
  // If another entry still carries this MeterID, its queue, counter and mapping stay.
  const bool shared = std::any_of(meters_.begin(), meters_.end(),
                                  [&](const auto& other) { return other->saved.MeterID == id; });
  if (!shared) {
    if (mt->queue) {
      if (Error e = mt->queue->Delete())
        Logf("could not delete the queued readings for %s: %v", mt->saved.MeterName, e);
    }
    // Taking cntMu and srcMu under mu is the allowed order.
    dropCounter(id);
    if (Error e = removeMeterMapping(id))
      Logf("could not remove the data mapping for %s: %v", mt->saved.MeterName, e);
  }
  // Only logged: the meter is already gone from memory.
  if (Error e = saveLocked()) Logf("could not save state: %v", e);
}

MeterView Agent::meterViewLocked(const Meter& mt) const {
  MeterView v;
  v.ID = mt.saved.MeterID;
  v.Name = mt.saved.MeterName;
  v.Utility = mt.saved.Utility;
  v.Unit = mt.saved.Unit;
  v.RateUnit = mt.saved.RateUnit;
  v.Server = mt.saved.Server;
  // An unset PairedAt shows as the zero time.
  v.PairedAt = mt.saved.PairedAt.value_or(SystemTime{});
  v.LastSentAt = mt.lastSentAt;
  v.LastSentOK = mt.lastSentOK;
  v.Notice = mt.notice;
  v.Queued = mt.queue ? mt.queue->Len() : 0;
  v.Last = readingText(mt.last, mt.saved.Unit, mt.saved.RateUnit);
  // Stays false while energy is unknown; true only when it is known and false.
  v.NoEnergy = mt.energy.has_value() && !*mt.energy;
  return v;
}

std::map<std::string, std::string> Agent::meterNames() {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> names;
  // With duplicate ids, the later entry's name wins.
  for (const auto& mt : meters_) names[mt->saved.MeterID] = mt->saved.MeterName;
  return names;
}

}  // namespace tallywick
