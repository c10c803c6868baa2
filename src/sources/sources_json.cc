/*
 * Converts the sources records to and from the JSON tree and the file's text. Each ToJson overload
 * builds an object key by key, writing required fields always and optional ones only through
 * PutOmitEmpty or when set. RuleJson and MetricJson do the same for list elements. Each FromJson
 * overload accepts only an object or null and returns at once on null. It then reads keys in a
 * fixed order and stops at the first failure, which At prefixes with the key path. decodeSources
 * parses the text into a fresh Sources, and encodeSources writes one back with ToJson.
 */
#include "sources/sources_json.h"

#include "core/format.h"

namespace tallywick {
namespace {

// Says where in the file a problem lies: "connections[2]: ...".
Error At(const std::string& where, Error e) { return Errorf("%s: %w", where, e); }

// The kind found comes from JsonKind, so the message names both what the key needs and what the
// file holds.
Error WrongKind(const char* key, const char* want, const Json& got) {
  return Errorf("%q must be %s, not a JSON %s", key, want, JsonKind(got));
}

// The value under `key`, or nullptr when it is absent or null.
const Json* Find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // Null counts as absent, so a key written as null leaves the target field untouched instead of
  // failing a type check.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error CheckObject(const Json& j, const char* what) {
  // Null passes so each FromJson can return early with out unchanged; any other non-object fails,
  // naming what, such as "a point".
  if (j.is_null() || j.is_object()) return {};
  return Errorf("%s must be a JSON object, not a JSON %s", what, JsonKind(j));
}

// Absent or null leaves out as it was; a failure inside the point comes back as the key, a colon,
// then the point's own message, e.g. "total: ...".
Error ReadPoint(const Json& obj, const char* key, Point& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (Error e = FromJson(*v, out)) return At(key, e);
  return {};
}

// Decodes into a local Point and assigns only on success, so a failed decode leaves the optional
// as it was; an absent key does not reset a value already there.
Error ReadPoint(const Json& obj, const char* key, std::optional<Point>& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  Point p;
  if (Error e = FromJson(*v, p)) return At(key, e);
  out = p;
  return {};
}

// Reads a map of records keyed by ID.
template <class T>
Error ReadMap(const Json& obj, const char* key, std::map<std::string, T>& out) {
  const Json* v = Find(obj, key);
  if (!v) return {};
  if (!v->is_object()) return WrongKind(key, "a JSON object", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A fresh T per entry keeps fields of the previous entry from carrying over; the entry then
    // replaces any entry out already had under that key, and keys the file doesn't hold stay in
    // out.
    T item;
    // The path names the map and the quoted entry key, then the entry's own message.
    if (Error e = FromJson(it.value(), item)) return At(Sprintf("%s[%q]", key, it.key()), e);
    out[it.key()] = std::move(item);
  }
  return {};
}

// Element decoder for the "rules" list, handed to ReadField because rules have no public FromJson;
// keys are read as point, test, value, status, so the first bad one in that order is the error
// reported.
Error RuleFromJson(const Json& j, Rule& out) {
  if (Error e = CheckObject(j, "a rule")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadPoint(j, "point", out.Point)) return e;
  if (Error e = ReadField(j, "test", out.Test)) return e;
  if (Error e = ReadField(j, "value", out.Value)) return e;
  return ReadField(j, "status", out.Status);
}

Error MetricFromJson(const Json& j, Metric& out) {
  if (Error e = CheckObject(j, "a metric")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadField(j, "name", out.Name)) return e;
  if (Error e = ReadPoint(j, "point", out.Point)) return e;
  if (Error e = ReadField(j, "scale", out.Scale)) return e;
  return ReadField(j, "offset", out.Offset);
}

// A single named function, because the overloaded FromJson can't be handed to ReadField as a
// decoder without choosing an overload.
Error ConnectionFromJson(const Json& j, Connection& out) { return FromJson(j, out); }

// Point, test and status are always written; the value only when PutOmitEmpty finds it non-empty.
Json RuleJson(const Rule& r) {
  Json j = Json::object();
  j["point"] = ToJson(r.Point);
  j["test"] = r.Test;
  PutOmitEmpty(j, "value", r.Value);
  j["status"] = r.Status;
  return j;
}

Json MetricJson(const Metric& m) {
  Json j = Json::object();
  j["name"] = m.Name;
  j["point"] = ToJson(m.Point);
  j["scale"] = m.Scale;
  PutOmitEmpty(j, "offset", m.Offset);
  return j;
}

}  // namespace

// Only the offset is always written, so a point whose other fields are empty encodes as an object
// holding just "offset".
Json ToJson(const Point& p) {
  Json j = Json::object();
  PutOmitEmpty(j, "area", p.Area.value);
  j["offset"] = p.Offset;
  PutOmitEmpty(j, "type", p.Type.value);
  PutOmitEmpty(j, "lowFirst", p.LowFirst);
  PutOmitEmpty(j, "node", p.Node);
  return j;
}

Json ToJson(const Connection& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["type"] = c.Type;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["unit"] = c.Unit;
  PutOmitEmpty(j, "rack", c.Rack);
  PutOmitEmpty(j, "slot", c.Slot);
  j["pollMs"] = c.PollMS;
  PutOmitEmpty(j, "endpoint", c.Endpoint);
  PutOmitEmpty(j, "security", c.Security);
  PutOmitEmpty(j, "user", c.User);
  PutOmitEmpty(j, "password", c.Password);
  PutOmitEmpty(j, "serverCert", c.ServerCert);
  return j;
}

// "rules" is written even when empty, as an empty array, while "metrics" appears only when there
// is at least one; the three optional points appear only when set, and the optional ReadPoint
// reads an absent one back as unset.
Json ToJson(const Mapping& m) {
  Json j = Json::object();
  j["connection"] = m.Connection;
  Json rules = Json::array();
  for (const Rule& r : m.Rules) rules.push_back(RuleJson(r));
  j["rules"] = std::move(rules);
  PutOmitEmpty(j, "otherwise", m.Otherwise);
  if (m.Cycles) j["cycles"] = ToJson(*m.Cycles);
  if (m.Bad) j["bad"] = ToJson(*m.Bad);
  if (m.Part) j["part"] = ToJson(*m.Part);
  if (!m.Metrics.empty()) {
    Json metrics = Json::array();
    for (const Metric& metric : m.Metrics) metrics.push_back(MetricJson(metric));
    j["metrics"] = std::move(metrics);
  }
  return j;
}

Json ToJson(const MeterMapping& m) {
  Json j = Json::object();
  j["connection"] = m.Connection;
  j["total"] = ToJson(m.Total);
  j["totalScale"] = m.TotalScale;
  if (m.Rate) j["rate"] = ToJson(*m.Rate);
  PutOmitEmpty(j, "rateScale", m.RateScale);
  j["everySeconds"] = m.EverySeconds;
  PutOmitEmpty(j, "wrapsAt", m.WrapsAt);
  PutOmitEmpty(j, "countFromRate", m.CountFromRate);
  return j;
}

// Connections and mappings are always present, even when empty, while meters is left out when
// there are none; reading back, an absent meters leaves the map empty.
Json ToJson(const Sources& s) {
  Json j = Json::object();
  Json connections = Json::array();
  for (const Connection& c : s.Connections) connections.push_back(ToJson(c));
  j["connections"] = std::move(connections);
  // std::map iterates in sorted key order, which is the order of the file.
  Json mappings = Json::object();
  for (const auto& [id, m] : s.Mappings) mappings[id] = ToJson(m);
  j["mappings"] = std::move(mappings);
  if (!s.Meters.empty()) {
    Json meters = Json::object();
    for (const auto& [id, m] : s.Meters) meters[id] = ToJson(m);
    j["meters"] = std::move(meters);
  }
  return j;
}

Error FromJson(const Json& j, Point& out) {
  if (Error e = CheckObject(j, "a point")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadField(j, "area", out.Area.value)) return e;
  if (Error e = ReadField(j, "offset", out.Offset)) return e;
  if (Error e = ReadField(j, "type", out.Type.value)) return e;
  if (Error e = ReadField(j, "lowFirst", out.LowFirst)) return e;
  return ReadField(j, "node", out.Node);
}

// Strings and then integers are read through two tables of key and member pointer, walked in
// order; the first error from ReadField ends the read.
Error FromJson(const Json& j, Connection& out) {
  if (Error e = CheckObject(j, "a connection")) return e;
  if (j.is_null()) return {};
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &out.ID},
                            {"name", &out.Name},
                            {"type", &out.Type},
                            {"host", &out.Host},
                            {"endpoint", &out.Endpoint},
                            {"security", &out.Security},
                            {"user", &out.User},
                            {"password", &out.Password},
                            {"serverCert", &out.ServerCert}}) {
    if (Error e = ReadField(j, key, *field)) return e;
  }
  for (auto [key, field] : {std::pair<const char*, int64_t*>{"port", &out.Port},
                            {"unit", &out.Unit},
                            {"rack", &out.Rack},
                            {"slot", &out.Slot},
                            {"pollMs", &out.PollMS}}) {
    if (Error e = ReadField(j, key, *field)) return e;
  }
  return {};
}

Error FromJson(const Json& j, Mapping& out) {
  if (Error e = CheckObject(j, "a mapping")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadField(j, "connection", out.Connection)) return e;
  if (Error e = ReadField(j, "rules", out.Rules, RuleFromJson)) return e;
  if (Error e = ReadField(j, "otherwise", out.Otherwise)) return e;
  if (Error e = ReadPoint(j, "cycles", out.Cycles)) return e;
  if (Error e = ReadPoint(j, "bad", out.Bad)) return e;
  if (Error e = ReadPoint(j, "part", out.Part)) return e;
  return ReadField(j, "metrics", out.Metrics, MetricFromJson);
}

Error FromJson(const Json& j, MeterMapping& out) {
  if (Error e = CheckObject(j, "a meter mapping")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadField(j, "connection", out.Connection)) return e;
  if (Error e = ReadPoint(j, "total", out.Total)) return e;
  if (Error e = ReadField(j, "totalScale", out.TotalScale)) return e;
  if (Error e = ReadPoint(j, "rate", out.Rate)) return e;
  if (Error e = ReadField(j, "rateScale", out.RateScale)) return e;
  if (Error e = ReadField(j, "everySeconds", out.EverySeconds)) return e;
  if (Error e = ReadField(j, "wrapsAt", out.WrapsAt)) return e;
  return ReadField(j, "countFromRate", out.CountFromRate);
}

Error FromJson(const Json& j, Sources& out) {
  if (Error e = CheckObject(j, "the sources")) return e;
  if (j.is_null()) return {};
  if (Error e = ReadField(j, "connections", out.Connections, ConnectionFromJson)) return e;
  if (Error e = ReadMap(j, "mappings", out.Mappings)) return e;
  return ReadMap(j, "meters", out.Meters);
}

Result<std::string> encodeSources(const Sources& s) { return EncodeJson(ToJson(s), 2); }

// A parse failure returns before any record is touched; the Sources starts default-constructed, so
// every key the file lacks comes back at its default.
Result<Sources> decodeSources(std::string_view text) {
  auto j = DecodeJson(text);
  if (!j.ok()) return j.error();
  Sources s;
  if (Error e = FromJson(*j, s)) return e;
  return s;
}

}  // namespace tallywick
