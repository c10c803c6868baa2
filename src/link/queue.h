// Readings that could not be sent wait on disk, one JSON line each, until a
// late send delivers them. A queue is bounded by count and age, appends one
// line with a flush to stable storage, and rewrites its file atomically when
// readings leave it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "link/reading.h"

namespace tallywick {

// Limits of every queue.
inline constexpr size_t kQueueMaxReadings = 20000;
inline constexpr auto kQueueMaxAge = std::chrono::seconds(604800);  // 7 days
inline constexpr size_t kQueueMaxLine = 65536;                      // bytes, without the line feed

// The file of a device's queue: DATA/queue/ID.jsonl. IDs come from the
// service, so one that could name another file ("", ".", "..", a path
// separator, a drive colon, control characters) is refused.
Result<std::string> queuePath(const std::string& dataDir, const std::string& id);

// The readings of a queue file's content, oldest first. Empty lines, lines
// over kQueueMaxLine, lines that do not decode and readings without a time
// are skipped; the lines around them are kept.
template <class T>
std::deque<T> parseQueueFile(std::string_view content);

template <class T>
class Queue {
 public:
  // An empty queue on `path` (see queuePath); nothing is read or written
  // until the first change.
  explicit Queue(std::string path);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Stores the reading with its time in UTC cut to whole milliseconds. A
  // failed write leaves the reading queued in memory and is returned.
  Error Append(T reading);
  // Up to `max` of the oldest readings (a copy). Readings at the front older
  // than 7 days before `now` are dropped first. `first`, when given, gets the
  // position of the first reading returned, for RemoveSent.
  Result<std::vector<T>> Next(int max, SystemTime now, uint64_t* first = nullptr);
  // Removes the `n` readings that Next returned from position `first`, as
  // far as they are still queued: readings dropped over the bound since
  // then are not counted twice, so nothing unsent is removed.
  Error RemoveSent(uint64_t first, int n);
  // The position of the oldest queued reading: how many readings have left
  // the queue since it was opened.
  uint64_t Head() const;
  // Empties the queue and removes its file; the dropped count stays.
  Error Delete();
  int Len() const;
  // Readings dropped over the bound or for age since the queue was opened.
  int64_t Dropped() const;
  const std::string& Path() const { return path; }

 private:
  template <class U>
  friend Result<std::shared_ptr<Queue<U>>> openQueue(const std::string& dataDir, const std::string& id);

  Error writeLocked();
  Error appendLocked(const std::string& line);

  // Fixed at construction, so Path() reads it without mu.
  const std::string path;
  // Guards readings, head, dropped and unsynced, and the file itself: every read
  // and write of the file happens under it. Taken last (after the agent's
  // locks); nothing else is locked while it is held.
  mutable std::mutex mu;
  std::deque<T> readings;  // oldest first, as in the file
  uint64_t head = 0;       // readings that left the front (sent, dropped or deleted)
  int64_t dropped = 0;
  // The file may not match `readings` (a failed write, or a file that ends
  // inside a line); the next change rewrites it whole instead of appending.
  bool unsynced = false;
};

// Opens the queue of device `id` in `dataDir`. A missing file is an empty
// queue; any other read error is returned.
template <class T>
Result<std::shared_ptr<Queue<T>>> openQueue(const std::string& dataDir, const std::string& id);

extern template class Queue<Reading>;
extern template class Queue<MeterReading>;
extern template std::deque<Reading> parseQueueFile<Reading>(std::string_view);
extern template std::deque<MeterReading> parseQueueFile<MeterReading>(std::string_view);
extern template Result<std::shared_ptr<Queue<Reading>>> openQueue<Reading>(const std::string&,
                                                                           const std::string&);
extern template Result<std::shared_ptr<Queue<MeterReading>>> openQueue<MeterReading>(const std::string&,
                                                                                     const std::string&);

}  // namespace tallywick
