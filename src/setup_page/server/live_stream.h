// Live streams: server-sent events that keep an open page up to date. Each
// message is "data: " and the live record as compact JSON, then an empty
// line, written only when the text differs from the last one sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/signals.h"
#include "setup_page/server/router.h"

namespace httplib {
struct Response;
}

namespace tallywick {

inline constexpr char kEventStreamType[] = "text/event-stream";
inline constexpr char kTooManyStreamsText[] =
    "Too many pages of this agent are open. Close some of them, then reload this one.";
// Page streams rebuild their record this often, so that texts that age move
// on without a change.
inline constexpr std::chrono::seconds kPageStreamTick{5};

// A change signal and the generation seen before the record was built.
struct SignalWatch {
  ChangeSignal* signal = nullptr;
  uint64_t seen = 0;
  // Keeps the signal's owner alive while a stream waits on it: a reader can
  // be replaced or closed at any time while a browser still watches it.
  std::shared_ptr<const void> owner;
};

// One record of a stream and what makes it stale.
struct LiveStep {
  std::vector<SignalWatch> watch;
  Json record;
};

// Builds the next record. It takes each signal's generation before it reads
// what the record shows, so that a change in between is never missed.
// Nothing: the page's subject is gone and the stream ends.
using LiveProduce = std::function<std::optional<LiveStep>()>;

enum class LiveWake { kChange, kTimer, kClosed, kGone };

// Waits for the first of: a watched signal moving, the tick passing (when
// given), `closed` ending, or alive() turning false (checked every second:
// the browser went away).
LiveWake waitLive(const Context& closed, const std::vector<SignalWatch>& watch,
                  std::optional<std::chrono::steady_clock::duration> tick,
                  const std::function<bool()>& alive);

// The text of one message for a record; fails only when the record cannot
// be encoded.
Result<std::string> liveMessage(const Json& record, std::string* encoded = nullptr);

// Answers res with a live stream. The first record is produced before the
// answer starts: when there is none, the answer is 204 No Content with no
// body, which tells the browser to stop reconnecting. Otherwise the stream
// sends each changed record and waits on the signals of the last step (and
// the tick, when given) until the subject is gone, the request's context
// ends (the setup page closed) or the browser goes away. `produce` is kept
// until the stream ends. With every place of req.streams taken, the answer
// is 503 with kTooManyStreamsText and no stream.
void serveLiveStream(const PageRequest& req, httplib::Response& res, LiveProduce produce,
                     std::optional<std::chrono::steady_clock::duration> tick);

// The page stream: with the 5-second tick.
inline void stream(const PageRequest& req, httplib::Response& res, LiveProduce produce) {
  serveLiveStream(req, res, std::move(produce), kPageStreamTick);
}

}  // namespace tallywick
