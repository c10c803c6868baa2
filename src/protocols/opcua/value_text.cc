/*
 * Turns decoded variant values and OPC UA DateTimes into text. VariantText renders each element
 * through scalarText, whose visitor picks a form by the C++ alternative held and, where several
 * wire types share one alternative, by the variant's type byte. Nested variants and data values
 * recurse back into VariantText. DateTimeToUnix clamps a tick count into the supported range, and
 * both date formatters build on it.
 */
#include "protocols/opcua/value_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/base64.h"
#include "core/format.h"
#include "core/local_time.h"

namespace tallywick::opcua {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01, and from 1970 to 9999-12-31 23:59:59.
constexpr int64_t kSecondsTo1970 = 11'644'473'600LL;
constexpr int64_t kLastSecond = 253'402'300'799LL;

std::string scalarText(uint8_t type, const Scalar& s) {
  // The type byte tells apart types that share an alternative: an int64_t DateTime becomes a time,
  // a uint64_t StatusCode hex, a ByteString base64, while other values in those alternatives print
  // plainly.
  struct Visit {
    uint8_t type;
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const {
      if (type == kDateTime) return DateTimeRFC3339(i);
      return std::to_string(i);
    }
    std::string operator()(uint64_t u) const {
      if (type == kStatusCode) return Sprintf("0x%x", u);
      return std::to_string(u);
    }
    std::string operator()(double d) const { return NumberText(d); }
    std::string operator()(const std::string& s) const { return type == kByteString ? EncodeBase64(s) : s; }
    std::string operator()(const Guid& g) const { return FormatGuid(g); }
    std::string operator()(const NodeId& n) const { return FormatNodeId(n); }
    std::string operator()(const ExpandedNodeId& n) const { return FormatNodeId(n.node); }
    std::string operator()(const QualifiedName& q) const {
      return q.ns != 0 ? std::to_string(q.ns) + ":" + q.name : q.name;
    }
    std::string operator()(const LocalizedText& t) const { return t.text; }
    std::string operator()(const ExtensionObject& e) const { return "structure " + FormatNodeId(e.typeId); }
    std::string operator()(const std::shared_ptr<DataValue>& v) const { return v ? VariantText(v->value) : ""; }
    std::string operator()(const std::shared_ptr<Variant>& v) const { return v ? VariantText(*v) : ""; }
    std::string operator()(const std::shared_ptr<DiagnosticInfo>&) const { return "diagnostics"; }
  };
  return std::visit(Visit{type}, s);
}

}  // namespace

UnixTime DateTimeToUnix(int64_t ticks) {
  if (ticks <= 0) return {-kSecondsTo1970, 0};
  // 116,444,736,000,000,000 ticks give 0 seconds and 0 ticks, the start of 1970.
  int64_t seconds = ticks / kTicksPerSecond - kSecondsTo1970;
  // At or past the last second the fraction is dropped, so the result never passes 9999-12-31
  // 23:59:59.
  if (seconds >= kLastSecond) return {kLastSecond, 0};
  return {seconds, static_cast<int32_t>(ticks % kTicksPerSecond)};
}

std::string DateTimeLocalText(int64_t ticks) {
  std::tm tm = ToLocalTime(static_cast<std::time_t>(DateTimeToUnix(ticks).seconds)).fields;
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string DateTimeRFC3339(int64_t ticks) {
  using namespace std::chrono;
  UnixTime t = DateTimeToUnix(ticks);
  // Whole days and the second of the day, rounding towards the past.
  int64_t days = t.seconds / 86400, second = t.seconds % 86400;
  if (second < 0) {
    second += 86400;
    days--;
  }
  year_month_day date{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  std::string out = buf;
  // Trailing zeros go: 1,500,000 ticks print as ".1500000" and end as ".15"; the loop always stops
  // because nonzero ticks leave a nonzero digit.
  if (t.ticks != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%07d", t.ticks);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string VariantText(const Variant& v) {
  // A scalar with no stored value prints as an empty string, and an empty array as "[]".
  if (!v.isArray) return v.values.empty() ? "" : scalarText(v.type, v.values[0]);
  std::string out = "[";
  for (size_t i = 0; i < v.values.size(); i++) {
    if (i) out += ", ";
    out += scalarText(v.type, v.values[i]);
  }
  return out + "]";
}

}  // namespace tallywick::opcua
