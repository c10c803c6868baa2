/*
 * Turns a device round into reads over one Logix session held in lgx_. read gathers the distinct
 * tag names, and readLogix connects on demand through ensure. It reads most tags in one batch and
 * the tags that failed alone before one at a time, storing each value under its lower-case name.
 * lgxBad_ carries over between rounds, so a tag that failed alone stays out of the batch until a
 * single read of it succeeds. The free functions build and dial clients, translate connection
 * errors and close a session.
 */
#include "devices/logix_round.h"

#include <set>

#include "core/format.h"
#include "core/text.h"
#include "devices/logix_value.h"

namespace tallywick {
namespace {

class LogixRound : public Round {
 public:
  LogixRound(const Connection& c, const LogixRoundOptions& o) : conn_(c), options_(o) {}
  ~LogixRound() override { close(); }

  Error read(const Context& ctx, const RoundInput& in, RoundData& out) override {
    // Each tag once, as first written: Line1.Count and line1.count are one tag.
    std::vector<std::string> names;
    std::set<std::string> seen;
    auto gather = [&](const std::string& n) {
      // seen holds lower-case names, so a later spelling that differs only in case is dropped,
      // while names keeps the first spelling.
      if (!n.empty() && seen.insert(AsciiLower(n)).second) names.push_back(n);
    };
    for (const Point& p : in.points) gather(p.Node);
    for (const Watch& w : in.watches) {
      for (const std::string& n : w.Nodes) gather(n);
    }
    // With nothing to read, the session is dropped rather than kept open; with watches but no
    // names, readLogix still connects.
    if (names.empty() && in.watches.empty()) {
      close();
      return {};
    }
    Error err = readLogix(ctx, names, out.nodes);
    // A round that lost its controller has no values, not some of them.
    if (err) out.nodes.clear();
    return err;
  }

  void close() override {
    disconnect(lgx_.get());
    lgx_.reset();
  }

 private:
  Error ensure(const Context& ctx) {
    // An existing session is reused only while it reports itself connected; otherwise it is closed
    // and a new one is dialed.
    if (lgx_ && lgx_->Connected()) return {};
    close();
    auto dialed = dialLogix(ctx, conn_, options_);
    if (!dialed.ok()) return dialed.error();
    lgx_ = std::move(*dialed);
    return {};
  }

  Error readLogix(const Context& ctx, const std::vector<std::string>& names, std::map<std::string, Value>& out) {
    if (Error e = ensure(ctx)) return e;
    if (names.empty()) return {};
    std::vector<std::string> single, batch;
    // Tags in lgxBad_ skip the batch and are read one by one.
    for (const std::string& n : names) (lgxBad_.count(AsciiLower(n)) ? single : batch).push_back(n);

    if (!batch.empty()) {
      auto got = lgx_->ReadTags(ctx.WithTimeout(options_.batchLimit), batch);
      // Only a batch that failed with the session down and the context still live is retried, and
      // only once; any other failure sends the whole batch to single reads.
      if (!got.ok() && !ctx.Done() && !lgx_->Connected()) {
        // The session broke under the batch: once more on a new one.
        if (Error e = ensure(ctx)) return e;
        got = lgx_->ReadTags(ctx.WithTimeout(options_.batchLimit), batch);
      }
      if (!got.ok()) {
        single.insert(single.end(), batch.begin(), batch.end());
      } else {
        for (const std::string& n : batch) {
          auto it = got->find(n);
          // A name missing from the batch answer is passed to logixValue as nullptr.
          out[AsciiLower(n)] = logixValue(it == got->end() ? nullptr : &it->second);
        }
      }
    }

    for (const std::string& n : single) {
      if (ctx.Done()) break;
      // A single read may drop the session, so each read first reconnects if needed. A failed
      // reconnect ends the round with that error.
      if (Error e = ensure(ctx)) return e;
      auto v = lgx_->ReadTag(ctx.WithTimeout(options_.singleLimit), n);
      if (!v.ok()) {
        Value bad;
        bad.Err = tagError(v.error());
        out[AsciiLower(n)] = bad;
        lgxBad_.insert(AsciiLower(n));
      } else {
        out[AsciiLower(n)] = logixValue(&*v);
        lgxBad_.erase(AsciiLower(n));
      }
    }
    // Names leave the set only after a successful single read, so it is cleared once it outgrows
    // the tags in use. With 10 names, it is cleared past 40 entries.
    if (lgxBad_.size() > 2 * names.size() + 20) lgxBad_.clear();
    return {};
  }

  const Connection conn_;
  const LogixRoundOptions options_;
  std::unique_ptr<cip::Client> lgx_;
  // Lower-case names of the tags whose last read alone failed; they stay
  // out of the batch so that one missing tag doesn't cost it every round.
  std::set<std::string> lgxBad_;
};

}  // namespace

std::unique_ptr<cip::Client> newLogixClient(const Connection& c, const LogixRoundOptions& options) {
  auto client = std::make_unique<cip::Client>(c.address());
  // Slot 0 gives the route "1,0".
  client->Route = Sprintf("1,%d", c.Slot);
  client->Timeout = options.clientTimeout;
  client->dial = options.dial;
  return client;
}

Result<std::unique_ptr<cip::Client>> dialLogix(const Context& ctx, const Connection& c,
                                               const LogixRoundOptions& options) {
  auto client = newLogixClient(c, options);
  if (Error e = client->Connect(ctx)) return logixConnError(e, c);
  return client;
}

Error logixConnError(const Error& err, const Connection& c) {
  const std::string address = c.address();
  const std::string& t = err.text();
  // Timeouts are matched by error identity; the other cases are matched by substrings of the error
  // text.
  if (err.Is(ErrIOTimeout()) || err.Is(ErrDeadlineExceeded())) return Errorf("no answer from %s", address);
  if (t.find("connection refused") != std::string::npos) {
    return Errorf("%s refused the connection: check the address and that it is a Logix controller", address);
  }
  if (t.find("forward open") != std::string::npos) {
    return Errorf("the controller at %s refused a session: check the slot (%d)", address, c.Slot);
  }
  return Errorf("can't connect to %s: %v", address, err);
}

void disconnect(cip::Client* client) {
  // Only a connected client is closed, with one second allowed for it; nullptr is allowed.
  if (client && client->Connected()) client->Close(std::chrono::seconds(1));
}

std::unique_ptr<Round> newLogixRound(const Connection& c, const LogixRoundOptions& options) {
  return std::make_unique<LogixRound>(c, options);
}

}  // namespace tallywick
