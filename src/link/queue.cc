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

Error NotObject() { return Error::New("a reading must be a JSON object"); }

Error ReadCount(const Json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  int64_t v = 0;
  if (Error e = ReadField(j, key, v)) return e;
  if (v != 0) out = v;  // a zero count is never written, so it reads as absent
  return {};
}

Error ReadCustom(const Json& j, std::map<std::string, double>& out) {
  auto it = j.find("custom");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Errorf("%q must be an object, not a JSON %s", "custom", JsonKind(*it));
  for (auto m = it->begin(); m != it->end(); ++m) {
    double v = 0;  // a null value reads as 0
    if (!m.value().is_null()) {
      if (!m.value().is_number()) {
        return Errorf("custom metric %q must be a number, not a JSON %s", m.key(), JsonKind(m.value()));
      }
      v = m.value().get<double>();
    }
    out[m.key()] = v;
  }
  return {};
}

Error RemoveIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Errorf("remove %s: %s", path, ec.message());
  return {};
}

std::string DirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

Json ReadingJson(const Reading& r) {
  Json j = Json::object();
  j["at"] = TimeJson(r.At);
  PutOmitEmpty(j, "status", r.Status);
  // Counts are omitempty on the wire: a count of 0 is left out like an absent one.
  if (r.CycleCount && *r.CycleCount != 0) j["cycleCount"] = *r.CycleCount;
  if (r.BadCount && *r.BadCount != 0) j["badCount"] = *r.BadCount;
  PutOmitEmpty(j, "partNumber", r.PartNumber);
  if (!r.Custom.empty()) {
    Json custom = Json::object();
    for (const auto& [name, v] : r.Custom) custom[name] = v;
    j["custom"] = std::move(custom);
  }
  return j;
}

Json MeterReadingJson(const MeterReading& r) {
  Json j = Json::object();
  j["at"] = TimeJson(r.At);
  j["total"] = r.Total;
  if (r.Rate) j["rate"] = *r.Rate;
  return j;
}

Result<Reading> DecodeReading(const Json& j) {
  if (!j.is_object()) return NotObject();
  Reading r;
  if (Error e = ReadField(j, "at", r.At)) return e;
  if (Error e = ReadField(j, "status", r.Status)) return e;
  if (Error e = ReadCount(j, "cycleCount", r.CycleCount)) return e;
  if (Error e = ReadCount(j, "badCount", r.BadCount)) return e;
  if (Error e = ReadField(j, "partNumber", r.PartNumber)) return e;
  if (Error e = ReadCustom(j, r.Custom)) return e;
  return r;
}

Result<MeterReading> DecodeMeterReading(const Json& j) {
  if (!j.is_object()) return NotObject();
  MeterReading r;
  if (Error e = ReadField(j, "at", r.At)) return e;
  if (Error e = ReadField(j, "total", r.Total)) return e;
  if (Error e = ReadField(j, "rate", r.Rate)) return e;
  return r;
}

Result<std::string> queuePath(const std::string& dataDir, const std::string& id) {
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
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Over-long lines are damage (no reading comes near the limit); skipping
    // one keeps the readings behind it.
    if (line.empty() || line.size() > kQueueMaxLine) continue;
    auto j = DecodeJson(line);
    if (!j.ok()) continue;
    auto r = DecodeElement<T>(*j);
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
  if (readings.size() > kQueueMaxReadings) {
    size_t over = readings.size() - kQueueMaxReadings;
    readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(over));
    dropped += static_cast<int64_t>(over);
    return writeLocked();
  }
  if (unsynced) return writeLocked();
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
Result<std::vector<T>> Queue<T>::Next(int max, SystemTime now) {
  std::lock_guard lock(mu);
  const SystemTime oldest = now - kQueueMaxAge;
  size_t old = 0;
  while (old < readings.size() && stamp(readings[old]) < oldest) old++;
  if (old > 0) {
    readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(old));
    dropped += static_cast<int64_t>(old);
    if (Error e = writeLocked()) return e;
  }
  size_t n = std::min(static_cast<size_t>(std::max(max, 0)), readings.size());
  return std::vector<T>(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(n));
}

template <class T>
Error Queue<T>::Remove(int n) {
  std::lock_guard lock(mu);
  size_t k = std::min(static_cast<size_t>(std::max(n, 0)), readings.size());
  readings.erase(readings.begin(), readings.begin() + static_cast<ptrdiff_t>(k));
  return writeLocked();
}

template <class T>
Error Queue<T>::Delete() {
  std::lock_guard lock(mu);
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
  unsynced = true;
  if (readings.empty()) {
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

template class Queue<Reading>;
template class Queue<MeterReading>;
template std::deque<Reading> parseQueueFile<Reading>(std::string_view);
template std::deque<MeterReading> parseQueueFile<MeterReading>(std::string_view);
template Result<std::shared_ptr<Queue<Reading>>> openQueue<Reading>(const std::string&, const std::string&);
template Result<std::shared_ptr<Queue<MeterReading>>> openQueue<MeterReading>(const std::string&,
                                                                              const std::string&);

}  // namespace tallywick
