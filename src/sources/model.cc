/*
 * Implements the helpers of the "sources.json" records. Area and DataType look their text up with
 * areaKind and dataTypeKind and fall back to fixed defaults for unknown text. Point turns itself
 * into a display name and an exact key. Sources scans its connections and mappings by connection
 * ID.
 */
#include "sources/model.h"

#include "core/format.h"

namespace tallywick {
namespace {

// Appends points in the order evaluate reads them (rules, cycles, bad parts, part number,
// metrics), repeats included.
void AddMappingPoints(const Mapping& m, std::vector<Point>& out) {
  for (const Rule& r : m.Rules) out.push_back(r.Point);
  for (const auto* p : {&m.Cycles, &m.Bad, &m.Part}) {
    if (*p) out.push_back(**p);
  }
  for (const Metric& metric : m.Metrics) out.push_back(metric.Point);
}

}  // namespace

bool Area::valid() const { return areaKind(value) != nullptr; }

bool Area::bits() const {
  const AreaKind* a = areaKind(value);
  return a && a->bits;
}

int Area::function() const {
  const AreaKind* a = areaKind(value);
  return a ? ReadFunction(a->modbus) : 4;
}

int64_t Area::classic(int64_t offset) const {
  const AreaKind* a = areaKind(value);
  int64_t base = a ? a->classicBase : 0;
  // Offsets up to 9998 use a tenth of the area's base, so the number stays at five digits; from
  // 9999 on the full base gives six. The added 1 makes offset 0 the first number above the base.
  if (offset <= 9998) base /= 10;
  // Wrapping arithmetic: an absurd offset from a hand-edited file must not
  // overflow; validation refuses it anyway.
  return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(base) + 1);
}

bool DataType::valid() const { return dataTypeKind(value) != nullptr; }

int DataType::words() const {
  const DataTypeKind* t = dataTypeKind(value);
  return t ? t->words : 1;
}

std::string Point::String() const {
  if (!Node.empty()) return Node;
  // %05d pads to at least five digits, so a six-digit number prints in full.
  return Sprintf("%05d", Area.classic(Offset));
}

std::string Point::key() const {
  if (!Node.empty()) return "node:" + Node;
  // Type and LowFirst are part of the key, so one register decoded two ways gives two keys.
  return Sprintf("%s:%d:%s:%t", Area.value, Offset, Type.value, LowFirst);
}

std::string Connection::address() const {
  // An IPv6 literal holds colons, so brackets keep the port separable.
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Sprintf("%s:%d", host, Port);
}

tallywick::Connection* Sources::connection(std::string_view id) {
  for (auto& c : Connections) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

const tallywick::Connection* Sources::connection(std::string_view id) const {
  for (const auto& c : Connections) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Machines come first, in machine ID order because Mappings is a std::map, then meters; a meter's
// Total is skipped when it counts from its rate.
std::vector<Point> Sources::points(std::string_view id) const {
  std::vector<Point> out;
  for (const auto& [machine, m] : Mappings) {
    if (m.Connection == id) AddMappingPoints(m, out);
  }
  for (const auto& [meter, mm] : Meters) {
    if (mm.Connection != id) continue;
    if (!mm.CountFromRate) out.push_back(mm.Total);
    if (mm.Rate) out.push_back(*mm.Rate);
  }
  return out;
}

std::vector<std::string> Sources::usedBy(std::string_view id) const {
  std::vector<std::string> out;
  for (const auto& [machine, m] : Mappings) {
    if (m.Connection == id) out.push_back(machine);
  }
  for (const auto& [meter, mm] : Meters) {
    if (mm.Connection == id) out.push_back(meter);
  }
  return out;
}

// The records own all their data, so a copy is already deep; the maps are
// never absent in this representation.
Sources Sources::clone() const { return *this; }

}  // namespace tallywick
