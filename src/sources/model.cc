#include "sources/model.h"

#include "core/format.h"

namespace tallywick {
namespace {

// The base of the six-digit classic numbers of an area.
int64_t ClassicBase(const std::string& area) {
  if (area == "discrete") return 100000;
  if (area == "input") return 300000;
  if (area == "holding") return 400000;
  return 0;  // coils and unknown areas
}

void AddMappingPoints(const Mapping& m, std::vector<Point>& out) {
  for (const Rule& r : m.Rules) out.push_back(r.Point);
  for (const auto* p : {&m.Cycles, &m.Bad, &m.Part}) {
    if (*p) out.push_back(**p);
  }
  for (const Metric& metric : m.Metrics) out.push_back(metric.Point);
}

}  // namespace

bool Area::valid() const {
  return value == "holding" || value == "input" || value == "coil" || value == "discrete";
}

bool Area::bits() const { return value == "coil" || value == "discrete"; }

int Area::function() const {
  if (value == "holding") return 3;
  if (value == "coil") return 1;
  if (value == "discrete") return 2;
  return 4;
}

int64_t Area::classic(int64_t offset) const {
  int64_t base = ClassicBase(value);
  if (offset <= 9998) base /= 10;
  // Wrapping arithmetic: an absurd offset from a hand-edited file must not
  // overflow; validation refuses it anyway.
  return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(base) + 1);
}

bool DataType::valid() const {
  for (const char* t :
       {"uint16", "int16", "uint32", "int32", "float32", "uint64", "int64", "float64", "bool"}) {
    if (value == t) return true;
  }
  return false;
}

int DataType::words() const {
  if (value == "uint32" || value == "int32" || value == "float32") return 2;
  if (value == "uint64" || value == "int64" || value == "float64") return 4;
  return 1;
}

std::string Point::String() const {
  if (!Node.empty()) return Node;
  return Sprintf("%05d", Area.classic(Offset));
}

std::string Point::key() const {
  if (!Node.empty()) return "node:" + Node;
  return Sprintf("%s:%d:%s:%t", Area.value, Offset, Type.value, LowFirst);
}

std::string Connection::address() const {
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

// The page's name of a connection type.
std::string typeName(std::string_view kind) {
  if (kind == "s7") return "Siemens S7";
  if (kind == "logix") return "ControlLogix";
  if (kind == "opcua") return "OPC UA";
  return "Modbus TCP";
}

// Connection types whose points are named (nodes, tags, addresses) rather
// than numbered registers.
bool named(std::string_view kind) { return kind == "opcua" || kind == "logix" || kind == "s7"; }

}  // namespace tallywick
