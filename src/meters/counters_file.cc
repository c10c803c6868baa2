/*
 * Stores each meter's counting state as one JSON object keyed by meter ID in counters.json.
 * parseCounters decodes every entry through DecodeCounter and gives up at the first bad one, so
 * callers get all states or none. encodeCounters writes the states back through CounterJson and
 * adds a trailing newline. loadCounters logs any read or decode failure and returns an empty map
 * instead. saveCounters encodes before touching the folder, so an encoding failure changes nothing
 * on disk.
 */
#include "meters/counters_file.h"

#include <cmath>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

Json CounterJson(const MeterCounter& c) {
  Json j = Json::object();
  // The key is always written, even when it is empty.
  j["key"] = c.Key;
  PutOmitEmpty(j, "raw", c.Raw);
  PutOmitEmpty(j, "seen", c.Seen);
  PutOmitEmpty(j, "wraps", c.Wraps);
  PutOmitEmpty(j, "counted", c.Counted);
  PutOmitEmpty(j, "rate", c.Rate);
  // A zero At means no rate has been counted yet, so it is left out and reads back as zero.
  if (c.At != SystemTime{}) j["at"] = TimeJson(c.At);
  return j;
}

Error DecodeCounter(const Json& j, MeterCounter& c) {
  if (!j.is_object()) return Errorf("a meter's state must be an object, not a JSON %s", JsonKind(j));
  if (Error e = ReadField(j, "key", c.Key)) return e;
  if (Error e = ReadField(j, "raw", c.Raw)) return e;
  if (Error e = ReadField(j, "seen", c.Seen)) return e;
  if (Error e = ReadField(j, "wraps", c.Wraps)) return e;
  if (Error e = ReadField(j, "counted", c.Counted)) return e;
  if (Error e = ReadField(j, "rate", c.Rate)) return e;
  if (Error e = ReadField(j, "at", c.At)) return e;
  // A number too large for a double reads as infinite and could never be
  // written back.
  if (!std::isfinite(c.Raw) || !std::isfinite(c.Counted) || !std::isfinite(c.Rate))
    return Error::New("a number is out of range");
  return {};
}

}  // namespace

Result<MeterCounters> parseCounters(std::string_view text) {
  auto j = DecodeJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Errorf("the counters must be an object, not a JSON %s", JsonKind(*j));
  MeterCounters out;
  // Entries are decoded in the object's order. The first failure is prefixed with its meter ID,
  // for example: meter "m1": a number is out of range.
  for (auto it = j->begin(); it != j->end(); ++it) {
    MeterCounter c;
    if (Error e = DecodeCounter(it.value(), c)) return Errorf("meter %q: %w", it.key(), e);
    out[it.key()] = std::move(c);
  }
  return out;
}

Result<std::string> encodeCounters(const MeterCounters& counters) {
  Json j = Json::object();
  for (const auto& [id, c] : counters) j[id] = CounterJson(c);
  auto text = EncodeJson(j, 2);
  if (!text.ok()) return text.error();
  // The trailing newline ends the file's last line; the JSON parser reads it as whitespace.
  return *text + "\n";
}

MeterCounters loadCounters(const std::string& dir) {
  auto data = ReadFile(platform::JoinPath(dir, kCountersFile));
  if (!data.ok()) {
    // A missing file is silent, as on a first run; every other read error is logged before
    // counting starts over.
    if (!data.error().Is(ErrNotExist()))
      Logf("could not read %s, counting starts again: %v", kCountersFile, data.error());
    return {};
  }
  auto counters = parseCounters(*data);
  if (!counters.ok()) {
    Logf("could not read %s, counting starts again: %v", kCountersFile, counters.error());
    return {};
  }
  return std::move(*counters);
}

Error saveCounters(const std::string& dir, const MeterCounters& counters) {
  auto data = encodeCounters(counters);
  if (!data.ok()) return data.error();
  if (Error e = platform::MakeDirs(dir)) return e;
  return WriteFileAtomic(platform::JoinPath(dir, kCountersFile), *data);
}

}  // namespace tallywick
