// The checks a connection, a point and a mapping pass before they are
// stored. Each gives the first failure only, as a message the setup page
// shows unchanged.
#include <re2/re2.h>

#include <string>

#include "core/format.h"
#include "core/text.h"
#include "platform/net.h"
#include "sources/connection_type.h"
#include "sources/model.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

// Compared with std::string::size, so the limit counts bytes.
constexpr size_t kMaxNameBytes = 60;
constexpr size_t kMaxRules = 8;
constexpr size_t kMaxMetrics = 20;

const RE2& HostPattern() {
  // A letter or digit first, then up to 252 letters, digits, dots or hyphens, 253 at most:
  // "plc-7.local" passes, while "-plc" and "plc_7" fail.
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9.-]{0,252})$");
  return re;
}

const RE2& MetricNamePattern() {
  // A lowercase letter, then up to 39 lowercase letters, digits or _, 40 at most: "line_speed"
  // passes, while "Speed" and "2nd" fail.
  static const RE2 re("^[a-z][a-z0-9_]{0,39}$");
  return re;
}

bool IsIP(std::string_view host) { return platform::IsIPAddress(host); }

bool IsStatus(std::string_view s) { return statusKind(s) != nullptr; }
bool IsTest(std::string_view t) { return testKind(t) != nullptr; }
// An unknown data type gives null and so is never a counter.
bool IsCounterType(const DataType& t) {
  const DataTypeKind* k = dataTypeKind(t.value);
  return k && k->counter;
}

// "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7", from the table.
std::string PickTypeText() {
  // Labels are joined by ", " with " or " before the last: for three types, i = 1 adds ", " and i
  // = 2 adds " or "; a single type gives "pick " and its label.
  std::string out = "pick ";
  const auto types = connectionTypes();
  for (size_t i = 0; i < types.size(); i++) {
    if (i > 0) out += i + 1 == types.size() ? " or " : ", ";
    out += types[i]->label;
  }
  return out;
}

// The two counts: a Modbus count must be an unsigned whole number.
Error ValidateCount(const char* label, const Point& p, std::string_view type) {
  // The point's own check comes first; only where named(type) is false must the data type also be
  // a counter.
  if (Error e = p.validate(type)) return Errorf("%s: %w", label, e);
  if (!named(type) && !IsCounterType(p.Type)) {
    return Errorf("%s: a counter is a whole number that only goes up; use a 16-, 32- or 64-bit unsigned type",
                  label);
  }
  return {};
}

Error ValidateMetrics(const std::vector<Metric>& metrics, std::string_view type) {
  if (metrics.size() > kMaxMetrics) return Errorf("at most %d metrics", kMaxMetrics);
  for (size_t i = 0; i < metrics.size(); i++) {
    const Metric& m = metrics[i];
    // The pattern is anchored at both ends, so PartialMatch here requires the whole name to match.
    if (!RE2::PartialMatch(m.Name, MetricNamePattern())) {
      return Errorf(
          "metric %q: names are lowercase letters, digits and _, starting with a letter (40 at most)",
          m.Name);
    }
    // Each name is compared only with earlier entries, so the second of a pair is the one
    // reported.
    for (size_t j = 0; j < i; j++) {
      if (metrics[j].Name == m.Name) return Errorf("metric %q is listed twice", m.Name);
    }
    if (Error e = m.Point.validate(type)) return Errorf("metric %s: %w", m.Name, e);
    if (m.Scale == 0) return Errorf("metric %s: the scale can't be 0", m.Name);
  }
  return {};
}

}  // namespace

// The address test runs before the pattern, so a host the pattern refuses still passes when
// IsIPAddress accepts it.
bool validHost(std::string_view host) { return IsIP(host) || RE2::PartialMatch(host, HostPattern()); }

// Name, type, the type's own connection check when it has one, then the poll interval; the first
// failure is returned.
Error Connection::validate() const {
  if (TrimSpace(Name).empty() || Name.size() > kMaxNameBytes) {
    return Error::New("give the connection a name of up to 60 characters");
  }
  const ConnectionType* type = connectionType(Type);
  if (!type) return Error::New(PickTypeText());
  if (type->checkConnection) {
    if (Error e = type->checkConnection(*this)) return e;
  }
  // Every type polls; a reader is never asked to spin.
  if (PollMS < kMinPollMS || PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error Point::validate(std::string_view type) const {
  // An unknown type is read as Modbus, as everywhere else.
  const ConnectionType& t = connectionTypeOrFirst(type);
  return t.checkPoint ? t.checkPoint(*this) : Error{};
}

Error Mapping::validate(const Sources& sources) const {
  // The connection is looked up first because every later check depends on its type.
  const tallywick::Connection* c = sources.connection(Connection);
  if (!c) return Error::New("pick a connection");
  const std::string& type = c->Type;
  if (Rules.size() > kMaxRules) return Errorf("at most %d status rules", kMaxRules);
  for (size_t i = 0; i < Rules.size(); i++) {
    const Rule& r = Rules[i];
    // Rules are numbered from 1 in messages, so index 0 is reported as "status rule 1".
    if (Error e = r.Point.validate(type)) return Errorf("status rule %d: %w", i + 1, e);
    if (!IsTest(r.Test)) return Errorf("status rule %d: pick a test", i + 1);
    if (!IsStatus(r.Status)) return Errorf("status rule %d: pick a status", i + 1);
  }
  // An empty Otherwise is allowed; anything else must be a known status.
  if (!Otherwise.empty() && !IsStatus(Otherwise)) {
    return Error::New("pick the status for when no rule matches");
  }
  if (Cycles) {
    if (Error e = ValidateCount("Cycles", *Cycles, type)) return e;
  }
  if (Bad) {
    if (Error e = ValidateCount("Bad parts", *Bad, type)) return e;
  }
  if (Part) {
    // A part number is refused outright where named(type) is false, before its point is checked.
    if (!named(type)) {
      return Error::New(
          "part number: Modbus has no text values, so only OPC UA, ControlLogix and S7 connections can send "
          "one");
    }
    if (Error e = Part->validate(type)) return Errorf("part number: %w", e);
  }
  return ValidateMetrics(Metrics, type);
}

}  // namespace tallywick
