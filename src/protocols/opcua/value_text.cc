#include "protocols/opcua/value_text.h"

#include <algorithm>

#include "core/base64.h"
#include "core/format.h"
#include "core/timefmt.h"

namespace tallywick::opcua {

namespace {

constexpr int64_t kTicksTo1970 = 116444736000000000LL;

std::string scalarText(uint8_t type, const Scalar& s) {
  struct Visit {
    uint8_t type;
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const {
      if (type == kDateTime) return FormatRFC3339(DateTimeToTime(i));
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

std::chrono::system_clock::time_point DateTimeToTime(int64_t ticks) {
  // Nanosecond time points reach about 292 years either side of 1970;
  // peers may send any tick count up to year 9999.
  constexpr int64_t kReach = 90'000'000'000'000'000LL;
  ticks = std::clamp(ticks, kTicksTo1970 - kReach, kTicksTo1970 + kReach);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds((ticks - kTicksTo1970) * 100)));
}

std::string VariantText(const Variant& v) {
  if (!v.isArray) return v.values.empty() ? "" : scalarText(v.type, v.values[0]);
  std::string out = "[";
  for (size_t i = 0; i < v.values.size(); i++) {
    if (i) out += ", ";
    out += scalarText(v.type, v.values[i]);
  }
  return out + "]";
}

}  // namespace tallywick::opcua
