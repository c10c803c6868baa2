/*
 * Serves a server-sent event stream. serveLiveStream takes a place from req.streams, builds the
 * first record with produce, then keeps the record and its watched signals in shared state for the
 * chunked provider. The provider writes a message via liveMessage when the text changed, then
 * sleeps in waitLive until a signal moves, the tick passes, the context ends or the browser
 * leaves.
 */
#include "setup_page/server/live_stream.h"

#include <httplib.h>

#include <memory>

#include "setup_page/server/guard.h"

namespace tallywick {
namespace {

// How often a waiting stream checks that its browser is still there.
constexpr std::chrono::seconds kAliveCheck{1};

}  // namespace

LiveWake waitLive(const Context& closed, const std::vector<SignalWatch>& watch,
                  std::optional<std::chrono::steady_clock::duration> tick,
                  const std::function<bool()>& alive) {
  Waiter w;
  std::vector<Hooks::Registration> regs;
  for (const auto& s : watch) {
    // Any notify just wakes the loop below; the generations decide whether it counts as a change.
    if (s.signal) regs.push_back(s.signal->OnNotify([&w] { w.Fire(); }));
  }
  regs.push_back(closed.OnCancel([&w] { w.Fire(); }));
  const SteadyTime due = tick ? std::chrono::steady_clock::now() + *tick : kForever;
  for (;;) {
    for (const auto& s : watch) {
      // Checked before closed and the timer, so a change already pending wins over both.
      if (s.signal && s.signal->Generation() != s.seen) return LiveWake::kChange;
    }
    if (closed.Done()) return LiveWake::kClosed;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) return LiveWake::kTimer;
    if (alive && !alive()) return LiveWake::kGone;
    // Wakes at least once a second to poll alive(). With a 5-second tick and no change, alive()
    // runs about five times before kTimer.
    w.WaitUntil(std::min(due, now + kAliveCheck));
  }
}

Result<std::string> liveMessage(const Json& record, std::string* encoded) {
  auto text = EncodeJson(record);
  if (!text.ok()) return text.error();
  if (encoded) *encoded = *text;
  return "data: " + *text + "\n\n";
}

void serveLiveStream(const PageRequest& req, httplib::Response& res, LiveProduce produce,
                     std::optional<std::chrono::steady_clock::duration> tick) {
  std::shared_ptr<void> place = req.streams.TryTake();
  if (!place) {
    plainText(res, 503, kTooManyStreamsText);
    // The refusal must not keep a thread waiting for this connection's next
    // request either.
    res.set_header("Connection", "close");
    return;
  }
  const Context closed = req.ctx;
  std::optional<LiveStep> first = produce();
  std::string first_text;
  // A missing first record and one that cannot be encoded both end in 204.
  Result<std::string> first_message = first ? liveMessage(first->record, &first_text) : Error::New("gone");
  if (!first_message.ok()) {
    res.status = 204;
    return;
  }
  struct State {
    LiveProduce produce;
    LiveStep step;
    std::string message;
    std::string text;
    std::shared_ptr<void> place;  // given back when the stream's answer is done
  };
  auto st = std::make_shared<State>(State{std::move(produce), std::move(*first), std::move(*first_message),
                                          std::move(first_text), std::move(place)});
  res.status = 200;
  res.set_chunked_content_provider(kEventStreamType, [st, closed, tick](size_t, httplib::DataSink& sink) {
    // Starts empty, so the first message, whose JSON text is never empty, is always sent.
    std::string last;
    for (;;) {
      if (st->text != last) {
        if (!sink.write(st->message.data(), st->message.size())) return false;
        last = st->text;
      }
      // Both kChange and kTimer fall through to a fresh produce; a record whose text is unchanged
      // is not sent again.
      LiveWake why = waitLive(closed, st->step.watch, tick, [&sink] { return sink.is_writable(); });
      if (why == LiveWake::kGone) return false;
      if (why == LiveWake::kClosed) break;
      std::optional<LiveStep> next = st->produce();
      if (!next) break;
      auto message = liveMessage(next->record, &st->text);
      if (!message.ok()) break;
      st->message = std::move(*message);
      st->step = std::move(*next);
    }
    sink.done();
    return true;
  });
}

}  // namespace tallywick
