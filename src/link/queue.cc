/*
 * Keeps the disk-backed Queue for both machine and meter readings, with the overloads and
 * specialisations at the top choosing the JSON encoder and decoder by element type. openQueue
 * reads the whole file into memory once. Append adds one line to the file. Dropping over the
 * bound, aging out in Next, RemoveSent and Delete all rewrite or remove the file through
 * writeLocked. head counts readings that have left the front, so a position handed out by Next
 * stays meaningful after later drops. unsynced makes the next change rewrite the file instead of
 * appending to it. The public methods that touch this state take mu; writeLocked and appendLocked
 * expect the caller to hold it.
 */
#include "link/queue.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/format.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

Json ElementJson(const Reading& r) { return ReadingJson(r); }
Json ElementJson(const MeterReading& r) { return MeterReadingJson(r); }

template <class T>
Result<T> DecodeElement(const Json& j);
template <>
Result<Reading> DecodeElement<Reading>(const Json& j) {
  return DecodeReading(j);
}
template <>
Result<MeterReading> DecodeElement<MeterReading>(const Json& j) {
  return DecodeMeterReading(j);
}

// A missing file is no error, so removing an absent or already removed file succeeds.
Error RemoveIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove %s: %s", path, ec.message());
  return {};
}

// For example, "DATA/queue/ID.jsonl" gives "DATA/queue".
std::string DirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

Result<std::string> queuePath(const std::string& dataDir, const std::string& id) {
  // For example, "a/b" is refused for its slash, while "node-1" becomes DATA/queue/node-1.jsonl.
  bool bad = id.empty() || id == "." || id == "..";
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') bad = true;
  }
  if (bad) return Errorf("queue: unusable device ID %q", id);
  return platform::JoinPath(platform::JoinPath(dataDir, "queue"), id + ".jsonl");
}

template <class T>
std::deque<T> parseQueueFile(std::string_view content) {
  std::deque<T> out;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a line feed has end at npos: the rest of the content becomes the line
    // and nothing is left.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // Lines ending in CRLF read the same as LF lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Over-long lines are damage (no reading comes near the limit); skipping
    // one keeps the readings behind it.
    if (line.empty() || line.size() > kQueueMaxLine) continue;
    auto j = DecodeJson(line);
    if (!j.ok()) continue;
    auto r = DecodeElement<T>(*j);
    // Readings whose time is the zero value are skipped.
    if (!r.ok() || stamp(*r) == SystemTime{}) continue;
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
Queue<T>::Queue(std::string p) : path(std::move(p)) {}

template <class T>
Result<std::shared_ptr<Queue<T>>> openQueue(const std::string& dataDir, const std::string& id) {
  auto p = queuePath(dataDir, id);
  if (!p.ok()) return p.error();
  auto q = std::make_shared<Queue<T>>(*p);
  auto data = ReadFile(*p);
  if (!data.ok()) {
    // No file yet means an empty queue with unsynced false, so the first Append just appends.
    if (data.error().Is(ErrNotExist())) return q;
    return data.error();
  }
  q->readings = parseQueueFile<T>(*data);
  // A file cut inside its last line (a crash during an append) must not get
  // the next line glued onto that fragment.
  q->unsynced = !data->empty() && data->back() != '\n';
  return q;
}

template <class T>
Error Queue<T>::Append(T reading) {
  // Cut before encoding, so the copy in memory and the line on disk hold the same time.
  reading.At = TruncateToMillis(reading.At);
  auto line = EncodeJson(ElementJson(reading));
  if (!line.ok()) return line.error();
  // A longer line would be skipped when the file is read again.
  if (line->size() > kQueueMaxLine) {
    return Errorf("queue: a reading of %d bytes is too long to keep", line->size());
  }
  line->push_back('\n');

  std::lock_guard lock(mu);
  readings.push_back(std::move(reading));
  // With 20000 queued, one more gives over 1: the oldest is erased and head and dropped grow by 1.
  // The file is rewritten, since its first line must go.
  if (readings.size() > kQueueMaxReadings) {
    size_t over = readings.size() - kQueueMaxReadings;
    readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(over));
    head += over;
    dropped += static_cast<int64_t>(over);
    return writeLocked();
  }
  if (unsynced) return writeLocked();
  // On failure the reading stays in memory, already pushed, and appendLocked sets unsynced.
  return appendLocked(*line);
}

template <class T>
Error Queue<T>::appendLocked(const std::string& line) {
  Error e = platform::MakeDirs(DirOf(path));
  if (!e) e = AppendFileSync(path, line);
  if (e) unsynced = true;
  return e;
}

template <class T>
Result<std::vector<T>> Queue<T>::Next(int max, SystemTime now, uint64_t* first) {
  std::lock_guard lock(mu);
  // Only a leading run of old readings is dropped; an old reading behind a newer one waits until
  // it reaches the front.
  const SystemTime oldest = now - kQueueMaxAge;
  size_t old = 0;
  while (old < readings.size() && stamp(readings[old]) < oldest) old++;
  if (old > 0) {
    readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(old));
    head += old;
    dropped += static_cast<int64_t>(old);
    if (Error e = writeLocked()) return e;
  }
  // Read after the trim, so it names the first reading returned.
  if (first) *first = head;
  // A negative max returns no readings.
  size_t n = std::min(static_cast<size_t>(std::max(max, 0)), readings.size());
  return std::vector<T>(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(n));
}

template <class T>
Error Queue<T>::RemoveSent(uint64_t first, int n) {
  std::lock_guard lock(mu);
  // If Next gave first 10 and n 5, end is 15. If three were dropped since then, head is 13, so k
  // is 2 and only positions 13 and 14 are removed.
  const uint64_t end = first + static_cast<uint64_t>(std::max(n, 0));
  if (end <= head) return {};  // all of them left already
  // Capped by the queue's size, so n larger than what is queued removes no more than is there.
  const size_t k = std::min(static_cast<size_t>(end - head), readings.size());
  readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(k));
  head += k;
  return writeLocked();
}

template <class T>
uint64_t Queue<T>::Head() const {
  std::lock_guard lock(mu);
  return head;
}

template <class T>
Error Queue<T>::Delete() {
  std::lock_guard lock(mu);
  // Head moves as if all left, so positions from an earlier Next fall at or below head and
  // RemoveSent ignores them.
  head += readings.size();
  readings.clear();
  Error e = RemoveIfPresent(path);
  // A rewrite cut short leaves this behind; it is no use without the queue.
  RemoveIfPresent(path + ".tmp");
  // Should the file stay, the next append replaces it rather than adding
  // to readings that were meant to be gone.
  unsynced = static_cast<bool>(e);
  return e;
}

template <class T>
int Queue<T>::Len() const {
  std::lock_guard lock(mu);
  return static_cast<int>(readings.size());
}

template <class T>
int64_t Queue<T>::Dropped() const {
  std::lock_guard lock(mu);
  return dropped;
}

template <class T>
Error Queue<T>::writeLocked() {
  // Set first, so any early error below leaves the file marked for a full rewrite.
  unsynced = true;
  if (readings.empty()) {
    // An empty queue keeps no file.
    if (Error e = RemoveIfPresent(path)) return e;
    unsynced = false;
    return {};
  }
  std::string data;
  for (const T& r : readings) {
    auto line = EncodeJson(ElementJson(r));
    if (!line.ok()) return Errorf("queue: %w", line.error());
    data += *line;
    data.push_back('\n');
  }
  if (Error e = platform::MakeDirs(DirOf(path))) return e;
  // Written to PATH.tmp, flushed, then renamed over PATH: a crash leaves
  // either the old file or the new one, never a mix.
  if (Error e = WriteFileAtomic(path, data)) return e;
  unsynced = false;
  return {};
}

// The instantiations the header declares extern, so other files use these rather than their own.
template class Queue<Reading>;
template class Queue<MeterReading>;
template std::deque<Reading> parseQueueFile<Reading>(std::string_view);
template std::deque<MeterReading> parseQueueFile<MeterReading>(std::string_view);
template Result<std::shared_ptr<Queue<Reading>>> openQueue<Reading>(const std::string&, const std::string&);
template Result<std::shared_ptr<Queue<MeterReading>>> openQueue<MeterReading>(const std::string&,
                                                                              const std::string&);

}  // namespace tallywick
