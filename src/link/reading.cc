/*
 * Converts machine and meter readings to and from their JSON objects. The encoders build each
 * object key by key. The decoders read the same keys back and stop at the first field that fails,
 * returning its error. Counts and custom metrics have their own readers so that a zero count
 * decodes the same as a missing one, which matches what ReadingJson writes.
 */
#include "link/reading.h"

#include "core/format.h"

namespace tallywick {
namespace {

Error NotObject() { return Error::New("a reading must be a JSON object"); }

Error ReadCount(const Json& j, const char* key, std::optional<int64_t>& out) {
  auto it = j.find(key);
  // An absent or null key leaves `out` unchanged, which for a fresh Reading means no value.
  if (it == j.end() || it->is_null()) return {};
  int64_t v = 0;
  if (Error e = ReadField(j, key, v)) return e;
  if (v != 0) out = v;  // a zero count is never written, so it reads as absent
  return {};
}

Error ReadCustom(const Json& j, std::map<std::string, double>& out) {
  auto it = j.find("custom");
  if (it == j.end() || it->is_null()) return {};
  // Any other kind, such as an array, is refused and the error names that JSON kind.
  if (!it->is_object()) return Errorf("%q must be an object, not a JSON %s", "custom", JsonKind(*it));
  for (auto m = it->begin(); m != it->end(); ++m) {
    double v = 0;  // a null value reads as 0
    if (!m.value().is_null()) {
      if (!m.value().is_number()) {
        // The first metric that is not a number fails the whole decode.
        return Errorf("custom metric %q must be a number, not a JSON %s", m.key(), JsonKind(m.value()));
      }
      v = m.value().get<double>();
    }
    out[m.key()] = v;
  }
  return {};
}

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
  // A rate of 0 is still written, unlike a zero count; only a missing rate is left out.
  if (r.Rate) j["rate"] = *r.Rate;
  return j;
}

Result<Reading> DecodeReading(const Json& j) {
  // An array or scalar is refused before any field is read.
  if (!j.is_object()) return NotObject();
  Reading r;
  // Fields are read in order and the first error is returned, so a partly filled Reading is never
  // given back.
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

}  // namespace tallywick
