// The poll reader of one connection: a task that reads, at the connection's
// poll interval, every point the mappings need plus whatever a setup page is
// watching, and keeps the latest values in memory. Everyone else asks the
// reader, never the device. What one round does with one kind of device is
// a Round; the reader keeps the schedule, back-off, watches, generations,
// freshness and health.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signals.h"
#include "sources/round_scheduler.h"
#include "core/timefmt.h"
#include "sources/model.h"
#include "sources/round.h"
#include "sources/value.h"

namespace tallywick {

// The agent's OPC UA identity; defined with the OPC UA sessions.
struct Identity;
using IdentityGetter = std::function<Result<std::shared_ptr<const Identity>>()>;

// The health of a reader, as the pages and the ping logic see it.
struct ReaderState {
  bool active = false;    // it has points or watches
  bool ok = false;        // the last round succeeded
  SystemTime readAt{};    // end of the last round; zero before the first
  Duration took{};        // how long the last round's reads took
  SystemTime failedAt{};  // start of the current run of failed rounds; zero while rounds succeed
  std::string lastErr;
  std::shared_ptr<const ServerCert> pending;
  bool rejected = false;
};

// What tests and benchmarks may change; production uses the defaults.
struct ReaderOptions {
  Duration second = std::chrono::seconds(1);  // unit of the back-off and of the poll floor
  Clock now = SystemNow;
  // The round for the connection's type; without one every round fails
  // saying this version can't read the type.
  RoundMaker newRound;
};

// The wait before the next round. Success resets the back-off; a failure
// doubles it within 1 to 30 seconds, and the poll interval is a floor.
Duration nextWait(Duration poll, bool ok, Duration& backoff, Duration second = std::chrono::seconds(1));

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  // Creates the reader and starts its task; returns before any round.
  // `notify` runs on the task after a round whose values or health differ
  // from the round before (the first round always does); pages that show
  // every round wait on Changed() instead.
  static std::shared_ptr<Reader> startReader(std::vector<Point> points, std::function<void()> notify,
                                             IdentityGetter ident, const Connection& connection,
                                             ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Ends the task (a request in flight is aborted) and closes the device
  // session. Safe to call more than once.
  void Stop();

  // Replaces what the mappings need and reads it at once.
  void setPoints(std::vector<Point> points);
  // Reads the watch from the next round on until the returned function is
  // called.
  std::function<void()> AddWatch(Watch watch);
  // Asks for an early round; a wake while one is pending is absorbed.
  void wake() { scheduler_.Wake(*job_); }

  const Connection& conn() const { return conn_; }

  // The values and health of the last round, as one unchanging result.
  std::shared_ptr<const RoundData> Latest() const;
  // The result holds values of the current points.
  bool FreshIn(const RoundData& data) const;
  bool Fresh() const;
  // To wait for a round that starts after now: take Mark(), then wait on
  // Changed() until ReadSince(mark).
  uint64_t Mark() const;
  bool ReadSince(uint64_t mark) const;
  // Moves at the end of every round that read something new.
  ChangeSignal& Changed() { return changed_; }
  ReaderState State() const;
  tallywick::Value Value(const Point& point) const;
  // A point's value in a result of this reader.
  tallywick::Value ValueIn(const RoundData& data, const Point& point) const;
  // Lists a node's children on the session the rounds keep; fails with the
  // last round's error (or "not connected yet") while there is none.
  Result<BrowseList> Browse(const Context& ctx, const std::string& node);
  // The raw 16-bit value of one Modbus address from the last round.
  std::optional<uint16_t> Raw(const Area& area, int64_t address) const;

 private:
  Reader(std::vector<Point> points, std::function<void()> notify, IdentityGetter ident,
         const Connection& connection, ReaderOptions options);

  // Runs one round on a scheduler's thread; gives when the next is due.
  SteadyTime step();
  // What a round ends in. `news` is false when it read the same values with
  // the same health as the round before, which nobody acting on values
  // needs to hear about.
  struct Outcome {
    bool ok = true;
    bool news = false;
  };
  Outcome round(const Context& ctx);
  // Publishes a round's result with the health it ends in.
  Outcome publish(RoundData data, const Error& failure, SteadyTime start, uint64_t number);
  bool finishEmpty(uint64_t gen, uint64_t number, uint64_t input);
  // Makes the input of the next rounds from the points and watches_; the
  // points are kept there only, one copy per reader.
  void setInputLocked(std::vector<Point> points);
  void setInputLocked();  // keeps the points, takes the watches anew
  std::string nodeKey(const std::string& node) const;

  const Connection conn_;
  const ReaderOptions options_;
  const std::function<void()> notify_;
  const IdentityGetter ident_;
  const std::unique_ptr<Round> round_;  // null when this build can't read the type; reads on the task only
  Context ctx_;
  ChangeSignal changed_;
  RoundScheduler& scheduler_;
  std::shared_ptr<RoundScheduler::Job> job_;  // set once, before any other thread sees the reader
  Duration backoff_{};                        // used by the rounds only, one at a time
  std::once_flag stopped_;

  // Guards everything below. Never held while waiting on the device.
  mutable std::mutex mu;
  std::map<uint64_t, Watch> watches_;  // by registration number
  uint64_t nextWatch_ = 0;
  std::shared_ptr<const RoundInput> input_;  // the points, and watches_, as the next rounds read them
  uint64_t gen_ = 0;                         // moves with every setPoints
  uint64_t asked_ = 0;                       // input version of the last change that asked for more
  uint64_t started_ = 0, finished_ = 0;      // rounds begun and ended
  std::shared_ptr<const RoundData> data_;
  std::shared_ptr<const ServerCert> pending_;
  bool rejected_ = false;
};

}  // namespace tallywick
