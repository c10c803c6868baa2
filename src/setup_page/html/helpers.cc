/*
 * Turns agent state into short page texts and builds the option lists of the select lists. Most
 * tables are read from the registries of area kinds, data types, tests, statuses and connection
 * types rather than written out here. Tables that cannot change are built once into statics. kinds
 * and securities are rebuilt on each call, so they see types registered later. Derived lists
 * (registers, numbers, counters) follow the order of the tables they come from.
 */
#include "setup_page/html/helpers.h"

#include <ctime>

#include "core/format.h"
#include "core/local_time.h"

namespace tallywick {

std::string when(SystemTime t) {
  if (t == SystemTime{}) return "not yet";
  // Flooring first keeps a time at .9 s from showing as the next second.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = ToLocalTime(secs).fields;
  // Hour 0 shows as 12 AM, noon as 12 PM, 13:00 as 1 PM.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return Sprintf("%04d-%02d-%02d %d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour,
                 tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string minutes(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  const int64_t second = 1'000'000'000;
  int64_t ns = d.count();
  // Halves round away from zero.
  int64_t s = ns >= 0 ? (ns + second / 2) / second : -((-ns + second / 2) / second);
  // Truncating division makes both parts negative for a negative duration: -90 s reads "-1 min -30
  // s".
  int64_t m = s / 60, rest = s % 60;
  if (m != 0 && rest != 0) return Sprintf("%d min %d s", m, rest);
  if (m != 0) return Sprintf("%d min", m);
  return Sprintf("%d s", rest);
}

// A zero time means never pinged, and shows as empty.
std::string pingResult(const MachineView& m) {
  if (m.LastPingAt == SystemTime{}) return "";
  return m.LastPingOK ? "accepted" : "failed";
}

std::string meterResult(const MeterView& m) {
  if (m.LastSentAt == SystemTime{}) return "";
  return m.LastSentOK ? "accepted" : "failed";
}

// 0 shows nothing, 1 the singular, any other count the plural.
std::string queuedText(int64_t n) {
  if (n == 0) return "";
  if (n == 1) return "1 reading waiting to send";
  return Sprintf("%d readings waiting to send", n);
}

// Unlisted keys are returned unchanged.
std::string utility(std::string_view key) {
  if (key == "air") return "Compressed air";
  if (key == "gas") return "Gas";
  if (key == "water") return "Water";
  if (key == "electricity") return "Electricity";
  return std::string(key);
}

std::string fieldword(std::string_view kind) {
  // An unknown kind, or one not registered yet, is called an address.
  const ConnectionType* t = connectionType(kind);
  return std::string(t ? t->fieldWord : "address");
}

std::vector<int> meterevery() { return {5, 10, 15, 30, 60}; }


std::string updatehow() {
  return "To update, download the new tallywick-agent.exe and run tallywick-agent.exe install in a "
         "terminal opened as administrator, as the first time. It replaces this version and restarts "
         "the service.";
}

bool array(std::string_view type_name) { return type_name.ends_with("]"); }

// "Motor" with "DINT[10]" gives "Motor[0]"; otherwise "Motor.".
std::string fill(std::string_view tag, std::string_view type_name) {
  return std::string(tag) + (array(type_name) ? "[0]" : ".");
}

bool bitarea(std::string_view area) {
  // An area the table does not know counts as not holding bits, so areatype gives it uint16.
  const AreaKind* a = areaKind(area);
  return a && a->bits;
}

std::string areatype(std::string_view area) { return bitarea(area) ? "bool" : "uint16"; }

std::string arealabel(std::string_view area) {
  const AreaKind* a = areaKind(area);
  // An unknown area gets an empty label.
  return std::string(a ? a->label : "");
}

namespace {

// An option list drawn from a table of words.
template <class Row, class Label>
std::vector<option> optionsOf(std::span<const Row> rows, Label label) {
  std::vector<option> out;
  // Each row's id becomes the posted value; the label function picks which text column is shown.
  for (const Row& r : rows) out.push_back({std::string(r.id), std::string(label(r))});
  return out;
}

}  // namespace

const std::vector<option>& areas() {
  // Uses each area's option text as the shown label, not its short label.
  static const std::vector<option> t = optionsOf(areaKinds(), [](const AreaKind& a) { return a.option; });
  return t;
}

const std::vector<option>& registers() {
  // Takes the first two rows, which relies on the two register areas leading the area table.
  static const std::vector<option> t(areas().begin(), areas().begin() + 2);
  return t;
}

const std::vector<option>& types() {
  static const std::vector<option> t =
      optionsOf(dataTypeKinds(), [](const DataTypeKind& d) { return d.label; });
  return t;
}

const std::vector<option>& numbers() {
  static const std::vector<option> t = [] {
    // A copy of types with the bool row removed, in the same order.
    std::vector<option> out = types();
    std::erase_if(out, [](const option& o) { return o.Value == "bool"; });
    return out;
  }();
  return t;
}

const std::vector<option>& counters() {
  static const std::vector<option> t = [] {
    std::vector<option> out;
    for (const DataTypeKind& d : dataTypeKinds()) {
      // Reads the table directly and keeps each counter type's label and table order.
      if (d.counter) out.push_back({std::string(d.id), std::string(d.label)});
    }
    return out;
  }();
  return t;
}

const std::vector<option>& tests() {
  static const std::vector<option> t = optionsOf(testKinds(), [](const TestKind& k) { return k.label; });
  return t;
}

const std::vector<option>& statuses() {
  static const std::vector<option> t = optionsOf(statusKinds(), [](const StatusKind& k) { return k.label; });
  return t;
}

// Not kept: a type may be registered after the first page was drawn.
std::vector<option> kinds() {
  std::vector<option> out;
  // Lists connection types in the order connectionTypes returns them.
  for (const ConnectionType* t : connectionTypes()) out.push_back({std::string(t->id), std::string(t->label)});
  return out;
}

std::vector<option> securities() {
  // The first type in that order with a security field supplies the choices, and the search stops
  // there; the result is empty when no type has such a field.
  for (const ConnectionType* t : connectionTypes()) {
    for (const ConnectionField& f : t->fields) {
      if (f.kind != ConnectionField::Kind::kSecurity) continue;
      std::vector<option> out;
      for (const FieldChoice& c : f.choices) out.push_back({std::string(c.value), std::string(c.label)});
      return out;
    }
  }
  return {};
}

const std::vector<option>& s7types() {
  static const std::vector<option> t = {
      {"BOOL", "Bool"}, {"INT", "Int"},     {"DINT", "DInt"},   {"REAL", "Real"}, {"STRING", "String"},
      {"BYTE", "Byte"}, {"WORD", "Word"},   {"DWORD", "DWord"}, {"UINT", "UInt"}, {"UDINT", "UDInt"},
      {"SINT", "SInt"}, {"USINT", "USInt"}, {"LREAL", "LReal"}};
  return t;
}

}  // namespace tallywick
