// Pairing by code, hand-over of a claimed machine, and unpairing.
#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "core/version.h"
#include "agent/agent.h"
#include "agent/paired_list.h"
#include "platform/platform.h"
#include "platform/protect.h"

namespace tallywick {

// Pairs this agent by code. StartPairing asks the server for a code, then starts a poller thread,
// waitForApproval. The poller claims with the secret each period until the server answers paired
// or something other than pending, or its context ends. A paired claim goes to adopt, which hands
// meters to adoptMeter and builds a Machine otherwise. The state pairing_, code_, cancelPair_,
// poller_ and notice_ is shared under mu. code_ names the live pairing, so a stale poller or adopt
// leaves a newer pairing alone. Old pollers are moved out under mu and joined after it is
// released, because the poller itself takes mu.
Error Agent::StartPairing(const Context& ctx, const std::string& requested_kind) {
  // Any kind other than "meter" is treated as a machine.
  const std::string kind = requested_kind == "meter" ? "meter" : "machine";
  std::string server;
  std::jthread old_poller;
  {
    std::lock_guard lock(mu);
    // Limits are checked before any request is made.
    if (kind == "machine" && static_cast<int>(machines_.size()) >= kMaxMachines) {
      return Errorf(
          "this agent already sends for %d machines, the most one agent can. Install the agent on another PC "
          "for "
          "more",
          kMaxMachines);
    }
    if (kind == "meter" && static_cast<int>(meters_.size()) >= kMaxMeters) {
      return Errorf(
          "this agent already sends for %d meters, the most one agent can. Install the agent on another PC for "
          "more",
          kMaxMeters);
    }
    if (cancelPair_) cancelPair_->Cancel();
    cancelPair_.reset();
    // Joined below, outside mu, since a poller that is waiting for mu could not finish while this
    // thread held it.
    old_poller = std::move(poller_);
    server = server_;
  }
  // The old poller was cancelled; it ends without touching the new pairing.
  if (old_poller.joinable()) old_poller.join();

  Client client = options_.newClient(server);
  Context req = ctx.WithTimeout(options_.timings.request);
  // A machine request sends an empty kind.
  auto p = client.StartPairing(req, deviceName_, platform::OsArch(), kind == "meter" ? "meter" : "");
  if (!p.ok()) {
    const HTTPError* h = p.error().As<HTTPError>();
    // A 404 on a meter request is reported as the server not pairing meters.
    if (kind == "meter" && h && h->Status == 404) {
      Error e = Error::New(server + " can't pair meters yet. Try again after its next update");
      setNotice(e.text() + ".");
      return e;
    }
    setNotice("Could not reach " + server + ": " + p.error().text());
    return p.error();
  }

  // The pairing lives until the code expires, not as long as the request
  // that started it.
  auto left = std::chrono::duration_cast<Duration>(p->ExpiresAt - options_.now());
  Context pairing = Context::Background().WithDeadline(std::chrono::steady_clock::now() + left);

  std::jthread replaced;
  {
    std::lock_guard lock(mu);
    // Another start may have won the race while this one was asking.
    if (cancelPair_) cancelPair_->Cancel();
    // Any poller replaced here is joined after unlocking.
    replaced = std::move(poller_);
    pairing_ = true;
    pairKind_ = kind;
    code_ = p->Code;
    codeExpiry_ = p->ExpiresAt;
    notice_.clear();
    cancelPair_ = pairing;
    changedLocked();
    poller_ =
        std::jthread([this, pairing, client, answer = *p] { waitForApproval(pairing, client, answer); });
  }
  if (replaced.joinable()) replaced.join();
  return {};
}

void Agent::waitForApproval(Context ctx, Client client, Pairing p) {
  // A PollSeconds below 1 falls back to 3; for PollSeconds 5 the period is 5 × timings.second.
  const Duration period = options_.timings.second * (p.PollSeconds < 1 ? 3 : p.PollSeconds);
  for (;;) {
    // A false return means the context is done; state is cleared only if this poller's code is
    // still the live one.
    if (!ctx.SleepFor(period)) {
      std::lock_guard lock(mu);
      if (pairing_ && code_ == p.Code) {
        pairing_ = false;
        code_.clear();
        // Only expiry sets a notice; cancellation by CancelPairing or a new start leaves notice_
        // as it is.
        if (ctx.Err().Is(ErrDeadlineExceeded())) {
          notice_ = "The code expired before it was entered. Get a new one.";
        }
        changedLocked();
      }
      return;
    }
    auto claim = client.Claim(ctx, p.Secret);
    if (!claim.ok()) {
      // Errors are retried after the next sleep; once the context is done nothing is logged, and
      // the sleep ends the loop.
      if (!ctx.Done()) Logf("checking the pairing failed, retrying: %v", claim.error());
      continue;
    }
    if (claim->Result == "pending") continue;
    if (claim->Result == "paired") {
      if (Error e = adopt(client.Server, p.Code, *claim)) {
        setNotice("Paired, but the token could not be saved: " + e.text());
      }
      return;
    }
    // Any result other than pending or paired ends this pairing with a notice.
    std::lock_guard lock(mu);
    if (code_ == p.Code) {
      pairing_ = false;
      code_.clear();
      notice_ = "That code is no longer valid. Get a new one.";
      changedLocked();
    }
    return;
  }
}

Error Agent::adopt(const std::string& server, const std::string& code, const Claim& claim) {
  if (claim.Kind == "meter") return adoptMeter(server, code, claim);
  auto protected_token = protect(claim.Token);
  if (!protected_token.ok()) return protected_token.error();

  std::lock_guard lock(mu);
  // A stale code returns success with nothing adopted.
  if (code_ != code) return {};
  auto m = std::make_shared<Machine>();
  m->saved.Server = server;
  m->saved.ProtectedToken = *protected_token;
  m->saved.MachineID = claim.MachineID;
  m->saved.MachineName = claim.MachineName;
  m->saved.IntervalSeconds = claim.IntervalSeconds;
  m->saved.PairedAt = options_.now();
  m->token = claim.Token;

  auto before = replacePaired(
      machines_, m, [&](const Machine& other) { return other.saved.MachineID == claim.MachineID; },
      [&] { return openQueue<Reading>(dir_, claim.MachineID); });
  if (!before.ok()) return before.error();
  if (Error e = saveLocked()) {
    // Restores the old list so memory matches what was last saved.
    std::swap(machines_, *before);
    return e;
  }
  notePairedLocked();  // a mapping kept from before is read again
  pairing_ = false;
  code_.clear();
  notice_.clear();
  cancelPair_.reset();
  changedLocked();
  Logf("paired to %s", claim.MachineName);
  wake_.Send();
  return {};
}

// Only cancels the context; the poller ends once its sleep sees that, and poller_ is joined by the
// next StartPairing. notice_ is left unchanged.
void Agent::CancelPairing() {
  std::lock_guard lock(mu);
  if (cancelPair_) cancelPair_->Cancel();
  cancelPair_.reset();
  pairing_ = false;
  code_.clear();
  changedLocked();
}

Error Agent::Unpair(const Context& ctx, const std::string& machine_id) {
  std::shared_ptr<Machine> m;
  std::string server, token;
  {
    std::lock_guard lock(mu);
    for (const auto& candidate : machines_) {
      if (candidate->saved.MachineID == machine_id) m = candidate;
    }
    if (!m) return {};
    server = m->saved.Server;
    token = m->token;
  }
  Context req = ctx.WithTimeout(options_.timings.request);
  Error err = options_.newClient(server).Unpair(req, token);

  std::lock_guard lock(mu);
  // Matching by pointer leaves a re-paired machine with the same id in place.
  if (std::find(machines_.begin(), machines_.end(), m) != machines_.end()) removeLocked(m);
  // A revoked token means the server already forgot it, so no notice.
  if (err && !err.Is(errTokenRevoked())) {
    notice_ = m->saved.MachineName + " is unpaired here, but " + kProductName +
              " could not be told. Revoke it under Settings > Devices.";
  } else {
    notice_.clear();
  }
  changedLocked();
  return {};
}

}  // namespace tallywick
