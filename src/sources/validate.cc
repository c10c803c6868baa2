// The checks a connection, a point and a mapping pass before they are
// stored. Each gives the first failure only, as a message the setup page
// shows unchanged.
#include <re2/re2.h>

#include <initializer_list>
#include <string>

#include "core/format.h"
#include "core/text.h"
#include "platform/net.h"
#include "sources/model.h"

namespace tallywick {
namespace {

constexpr size_t kMaxNameBytes = 60;
constexpr size_t kMaxRules = 8;
constexpr size_t kMaxMetrics = 20;

const RE2& HostPattern() {
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9.-]{0,252})$");
  return re;
}

const RE2& MetricNamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,39}$");
  return re;
}

bool IsIP(std::string_view host) { return platform::IsIPAddress(host); }

bool OneOf(std::initializer_list<const char*> values, std::string_view value) {
  for (const char* v : values) {
    if (value == v) return true;
  }
  return false;
}

bool IsStatus(std::string_view s) { return OneOf({"run", "idle", "down", "setup", "wait", "off"}, s); }
bool IsTest(std::string_view t) { return OneOf({"on", "off", "eq", "ne"}, t); }
bool IsCounterType(const DataType& t) { return OneOf({"uint16", "uint32", "uint64"}, t.value); }

Error ValidateModbus(const Connection& c) {
  if (!validHost(c.Host)) return Errorf("%q is not an IP address or host name", c.Host);
  if (c.Port < 1 || c.Port > 65535)
    return Error::New("the port must be between 1 and 65535 (Modbus uses 502)");
  if (c.Unit < 0 || c.Unit > 255) return Error::New("the unit id must be between 0 and 255");
  return {};
}

// The two counts: a Modbus count must be an unsigned whole number.
Error ValidateCount(const char* label, const Point& p, std::string_view type) {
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
    if (!RE2::PartialMatch(m.Name, MetricNamePattern())) {
      return Errorf(
          "metric %q: names are lowercase letters, digits and _, starting with a letter (40 at most)",
          m.Name);
    }
    for (size_t j = 0; j < i; j++) {
      if (metrics[j].Name == m.Name) return Errorf("metric %q is listed twice", m.Name);
    }
    if (Error e = m.Point.validate(type)) return Errorf("metric %s: %w", m.Name, e);
    if (m.Scale == 0) return Errorf("metric %s: the scale can't be 0", m.Name);
  }
  return {};
}

}  // namespace

bool validHost(std::string_view host) { return IsIP(host) || RE2::PartialMatch(host, HostPattern()); }

Error Connection::validate() const {
  if (TrimSpace(Name).empty() || Name.size() > kMaxNameBytes) {
    return Error::New("give the connection a name of up to 60 characters");
  }
  Error e;
  if (Type == "logix") {
    e = validateLogix();
  } else if (Type == "opcua") {
    e = validateOPCUA();
  } else if (Type == "s7") {
    e = validateS7();
  } else if (Type == "modbus") {
    e = ValidateModbus(*this);
  } else {
    return Error::New("pick Modbus TCP, OPC UA, ControlLogix or Siemens S7");
  }
  if (e) return e;
  // Every type polls; a reader is never asked to spin.
  if (PollMS < kMinPollMS || PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error Point::validate(std::string_view type) const {
  if (type == "s7") return validateS7();
  if (type == "logix") return validateTag();
  if (type == "opcua") return validateNode();
  if (!Node.empty()) return Error::New("Modbus values are found by address, not node id or tag");
  if (!Area.valid()) return Error::New("pick a register type");
  if (!Type.valid()) return Error::New("pick a data type");
  if (Area.bits() && Type.value != "bool") {
    return Error::New("coils and discrete inputs are on or off: use the on/off data type");
  }
  // The last register read must not lie beyond 65535; Offset is checked
  // first so that the sum cannot overflow.
  if (Offset < 0 || Offset > 65536 || Offset + Type.words() > 65536) {
    return Error::New("the address must be between 0 and 65535");
  }
  return {};
}

Error Mapping::validate(const Sources& sources) const {
  const tallywick::Connection* c = sources.connection(Connection);
  if (!c) return Error::New("pick a connection");
  const std::string& type = c->Type;
  if (Rules.size() > kMaxRules) return Errorf("at most %d status rules", kMaxRules);
  for (size_t i = 0; i < Rules.size(); i++) {
    const Rule& r = Rules[i];
    if (Error e = r.Point.validate(type)) return Errorf("status rule %d: %w", i + 1, e);
    if (!IsTest(r.Test)) return Errorf("status rule %d: pick a test", i + 1);
    if (!IsStatus(r.Status)) return Errorf("status rule %d: pick a status", i + 1);
  }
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
