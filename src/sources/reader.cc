/*
 * Runs one connection's polling as a job on the shared scheduler. step runs a round, calls notify_
 * when there is news, and returns when the next round is due, using nextWait's back-off. setPoints
 * and AddWatch change what is read: under mu they build a new immutable RoundInput with a higher
 * version, then wake the job. round snapshots that input, reads the device without holding mu, and
 * publish or finishEmpty installs a new immutable RoundData. Value readers only copy the data_
 * pointer under mu, so they see one whole round; gen_, asked_, started_ and finished_ let callers
 * judge freshness and wait for later rounds.
 */
#include "sources/reader.h"

#include <algorithm>

#include "core/format.h"
#include "core/log.h"
#include "sources/connection_type.h"

namespace tallywick {

// On failure the back-off doubles and is clamped to [second, 30*second]. With a 5 s poll and
// second = 1 s, back-off goes 1, 2, 4, 8, 16, 30 s, so the waits are 5, 5, 5, 8, 16, 30 s and then
// stay at 30 s.
Duration nextWait(Duration poll, bool ok, Duration& backoff, Duration second) {
  if (ok) {
    backoff = Duration::zero();
    return poll;
  }
  backoff = std::clamp(2 * backoff, second, 30 * second);
  return std::max(poll, backoff);
}

Reader::Reader(std::vector<Point> points, std::function<void()> notify, IdentityGetter ident,
               const Connection& connection, ReaderOptions options)
    : conn_(connection),
      options_(std::move(options)),
      notify_(std::move(notify)),
      ident_(std::move(ident)),
      round_(options_.newRound ? options_.newRound(connection) : nullptr),
      ctx_(Context::Background().WithCancel()),
      scheduler_(RoundScheduler::Shared()),
      data_(std::make_shared<const RoundData>()) {
  // Builds input version 1; watches_ is still empty here.
  setInputLocked(std::move(points));  // no round runs yet
}

std::shared_ptr<Reader> Reader::startReader(std::vector<Point> points, std::function<void()> notify,
                                            IdentityGetter ident, const Connection& connection,
                                            ReaderOptions options) {
  std::shared_ptr<Reader> r(
      new Reader(std::move(points), std::move(notify), std::move(ident), connection, std::move(options)));
  // The step holds a raw pointer, so the job does not keep the reader alive. Stop, also run by the
  // destructor, removes the job and waits for a running step before the reader goes away.
  r->job_ = r->scheduler_.Add([raw = r.get()] { return raw->step(); });
  return r;
}

Reader::~Reader() { Stop(); }

void Reader::Stop() {
  // call_once makes later Stop calls, including the destructor's after an explicit Stop, do
  // nothing.
  std::call_once(stopped_, [this] {
    ctx_.Cancel();  // ends a round in flight, which Remove waits for
    if (job_) scheduler_.Remove(*job_);
    if (round_) round_->close();  // no round runs any more: nobody else uses the round
  });
}

void Reader::setInputLocked(std::vector<Point> points) {
  auto in = std::make_shared<RoundInput>();
  in->points = std::move(points);
  // Watches are copied in registration-number order, the order of the map's keys.
  for (const auto& [id, w] : watches_) in->watches.push_back(w);
  // Every rebuild raises the version by one, so a Round can tell new input from the input it
  // planned for.
  in->version = (input_ ? input_->version : 0) + 1;
  input_ = std::move(in);
}

// Copies the current points into a fresh input; relies on input_ being set, which the constructor
// does.
void Reader::setInputLocked() { setInputLocked(input_->points); }

void Reader::setPoints(std::vector<Point> points) {
  {
    std::lock_guard lock(mu);
    // A new generation makes FreshIn reject every result read for the old points.
    gen_++;
    setInputLocked(std::move(points));
    // State hides the health of rounds older than this version.
    asked_ = input_->version;
  }
  wake();
}

std::function<void()> Reader::AddWatch(Watch watch) {
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = ++nextWatch_;
    watches_[id] = std::move(watch);
    setInputLocked();
    asked_ = input_->version;
  }
  wake();
  // The remover holds only a weak pointer, so it does nothing once the reader is gone. A second
  // call finds the id already erased and leaves the input alone. It does not wake the reader: the
  // next scheduled round reads the smaller input.
  return [weak = weak_from_this(), id] {
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->mu);
      if (r->watches_.erase(id)) r->setInputLocked();
    }
  };
}

std::shared_ptr<const RoundData> Reader::Latest() const {
  std::lock_guard lock(mu);
  return data_;
}

bool Reader::FreshIn(const RoundData& data) const {
  std::lock_guard lock(mu);
  // A failed round also sets readAt, so fresh does not mean ok.
  return data.gen == gen_ && data.readAt != SystemTime{};
}

bool Reader::Fresh() const { return FreshIn(*Latest()); }

uint64_t Reader::Mark() const {
  std::lock_guard lock(mu);
  return started_;
}

// Rounds are numbered when they start and one job runs them one at a time, so finished_ > mark
// means a round that started after Mark has published.
bool Reader::ReadSince(uint64_t mark) const {
  std::lock_guard lock(mu);
  return finished_ > mark;
}

ReaderState Reader::State() const {
  std::lock_guard lock(mu);
  const RoundData& d = *data_;
  ReaderState s{!input_->empty(), d.ok, d.readAt, d.took, d.failedAt, d.lastErr, pending_,
                rejected_};
  // Until a round has read what was last asked for, its health is not
  // known: an earlier round (an empty one, say, which "read" in 0 ms) must
  // not pass for it. A failure already seen stays shown.
  if (d.input < asked_ && d.failedAt == SystemTime{}) {
    s.ok = false;
    s.readAt = {};
    s.took = {};
  }
  return s;
}

tallywick::Value Reader::ValueIn(const RoundData& data, const Point& point) const {
  // Points with a Node are looked up by their nodeKey; others are decoded from the Modbus blocks.
  if (!point.Node.empty()) return data.node(nodeKey(point.Node));
  return data.value(point);
}

tallywick::Value Reader::Value(const Point& point) const { return ValueIn(*Latest(), point); }

std::optional<uint16_t> Reader::Raw(const Area& area, int64_t address) const {
  return Latest()->raw(area, address);
}

std::string Reader::nodeKey(const std::string& node) const {
  const ConnectionType* t = connectionType(conn_.Type);
  // Falls back to the node text itself when the type is unknown or has no nodeKey.
  return t && t->nodeKey ? t->nodeKey(node) : node;
}

SteadyTime Reader::step() {
  // Once Stop has cancelled the context, the largest time keeps the job from coming due again.
  if (ctx_.Done()) return SteadyTime::max();
  // The file is trusted on load, so a hand-edited interval below what the
  // checks allow (0, say) must not make the reader spin or hammer the device.
  const Duration poll =
      std::max<Duration>(options_.second * kMinPollMS / 1000, std::chrono::milliseconds(conn_.PollMS));
  const Outcome out = round(ctx_);
  // notify_ is skipped once cancelled, so a stopping reader calls out no more.
  if (out.news && notify_ && !ctx_.Done()) notify_();
  // backoff_ is used only here, by the single running step of this job.
  return std::chrono::steady_clock::now() + nextWait(poll, out.ok, backoff_, options_.second);
}

Reader::Outcome Reader::round(const Context& ctx) {
  std::shared_ptr<const RoundInput> in;
  uint64_t gen, number;
  {
    std::lock_guard lock(mu);
    in = input_;
    gen = gen_;
    // The round is numbered under the same lock as the input snapshot; setPoints or AddWatch
    // during the read take effect on the next round.
    number = ++started_;
  }
  if (in->empty()) {
    // With nothing to read the device session is closed, so an idle reader holds no connection;
    // the next read opens a new one.
    if (round_) round_->close();
    return {.ok = true, .news = finishEmpty(gen, number, in->version)};
  }
  const SteadyTime start = std::chrono::steady_clock::now();
  RoundData data;
  data.gen = gen;
  data.input = in->version;
  Error failure;
  if (round_) {
    failure = round_->read(ctx, *in, data);
  } else {
    // This build has no client for these devices; every round says so.
    failure = Errorf("this version of the agent can't read %s connections yet; update the agent",
                     typeName(conn_.Type));
  }
  if (ctx.Done()) return {};  // a cancelled round changes nothing
  return publish(std::move(data), failure, start, number);
}

Reader::Outcome Reader::publish(RoundData data, const Error& failure, SteadyTime start, uint64_t number) {
  // readAt comes from the injectable clock, took from the steady clock, so wall-clock jumps do not
  // distort the duration.
  data.readAt = options_.now();
  data.took = std::chrono::steady_clock::now() - start;
  data.ok = !failure;
  std::lock_guard lock(mu);
  const RoundData& before = *data_;
  if (failure) {
    // failedAt keeps the first failure of a run: failures at t=0 s and t=5 s both report t=0 s.
    // Successful data leaves it zero.
    data.failedAt = before.failedAt != SystemTime{} ? before.failedAt : data.readAt;
    data.lastErr = failure.text();
    // A run of failed rounds is logged once, at its start.
    if (before.ok || before.failedAt == SystemTime{}) Logf("can't read %s: %v", conn_.Name, failure);
  }
  // A round that read the same values with the same health, generation and error text is not news.
  const bool news = before.readAt == SystemTime{} || before.ok != data.ok || before.gen != data.gen ||
                    before.lastErr != data.lastErr || before.blocks != data.blocks || before.nodes != data.nodes;
  pending_ = data.pending;
  rejected_ = data.rejected;
  finished_ = number;
  data_ = std::make_shared<const RoundData>(std::move(data));
  // Changed moves after every published round, news or not.
  changed_.Notify();
  return {.ok = data_->ok, .news = news};
}

Result<BrowseList> Reader::Browse(const Context& ctx, const std::string& node) {
  std::string why;
  {
    std::lock_guard lock(mu);
    // The error is copied under mu and the browse runs without the lock, since it may wait on the
    // device.
    why = data_->lastErr;
  }
  if (why.empty()) why = "not connected yet";
  if (!round_) return Error::New(why);
  return round_->browse(ctx, node, why);
}

bool Reader::finishEmpty(uint64_t gen, uint64_t number, uint64_t input) {
  auto data = std::make_shared<RoundData>();
  data->gen = gen;
  data->input = input;
  data->ok = true;
  data->readAt = options_.now();
  std::lock_guard lock(mu);
  // An idle reader wakes nobody, unless this is news.
  const bool news = gen != data_->gen || data_->readAt == SystemTime{} || !data_->ok;
  // Unlike publish, an empty round notifies Changed only when it is news.
  if (news) changed_.Notify();
  // Clears any pending certificate and rejection along with the session that round closed.
  pending_.reset();
  rejected_ = false;
  finished_ = number;
  data_ = std::move(data);
  return news;
}

}  // namespace tallywick
