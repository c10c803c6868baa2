/*
 * Turns agent state into the short texts the setup pages show, and holds the fixed option lists of
 * their select lists. The text functions work only on their arguments. Each option table is a
 * function-local static built on its first call and returned by const reference, so a caller may
 * keep the reference. registers and counters are copied from areas and types, so the order of
 * those two tables decides what the derived lists hold.
 */
#include "setup_page/helpers.h"

#include <ctime>

#include "core/format.h"
#include "platform/local_time.h"

namespace tallywick {

std::string when(SystemTime t) {
  if (t == SystemTime{}) return "not yet";
  // Floors to the whole second before converting to time_t, so a time at 9:05:07.9 shows as
  // 9:05:07, not as the next second.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = platform::ToLocalTime(secs).fields;
  // tm_hour runs 0 to 23: hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; minutes and seconds are
  // zero-padded, the hour is not.
  return Sprintf("%04d-%02d-%02d %d:%02d:%02d %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour,
                 tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

// Rounds to the nearest second, then splits the result into minutes and leftover seconds, leaving
// out a zero part unless both parts are zero.
std::string minutes(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  const int64_t second = 1'000'000'000;
  int64_t ns = d.count();
  // Halves round away from zero.
  int64_t s = ns >= 0 ? (ns + second / 2) / second : -((-ns + second / 2) / second);
  // C++ division truncates toward zero, so a negative duration gives two negative parts: -90 s
  // reads "-1 min -30 s".
  int64_t m = s / 60, rest = s % 60;
  if (m != 0 && rest != 0) return Sprintf("%d min %d s", m, rest);
  if (m != 0) return Sprintf("%d min", m);
  return Sprintf("%d s", rest);
}

// The zero time means no ping has been recorded, so nothing is shown before the first attempt.
std::string pingResult(const MachineView& m) {
  if (m.LastPingAt == SystemTime{}) return "";
  return m.LastPingOK ? "accepted" : "failed";
}

// The same rule, applied to the meter's last send.
std::string meterResult(const MeterView& m) {
  if (m.LastSentAt == SystemTime{}) return "";
  return m.LastSentOK ? "accepted" : "failed";
}

// Zero gives an empty string so the page shows nothing; 1 takes the singular, and every other
// count the plural.
std::string queuedText(int64_t n) {
  if (n == 0) return "";
  if (n == 1) return "1 reading waiting to send";
  return Sprintf("%d readings waiting to send", n);
}

// Keys not listed come back as given, so a new utility still shows under its own key.
std::string utility(std::string_view key) {
  if (key == "air") return "Compressed air";
  if (key == "gas") return "Gas";
  if (key == "water") return "Water";
  if (key == "electricity") return "Electricity";
  return std::string(key);
}

// Any other kind, unknown or empty, is called an address.
std::string fieldword(std::string_view kind) {
  if (kind == "logix") return "tag";
  if (kind == "opcua") return "node id";
  return "address";
}

// Built fresh on each call; the values are seconds.
std::vector<int> meterevery() { return {5, 10, 15, 30, 60}; }


std::string updatehow() {
  return "To update, download the new tallywick-agent.exe and run tallywick-agent.exe install in a "
         "terminal opened as administrator, as the first time. It replaces this version and restarts "
         "the service.";
}

// "DINT[10]" counts as an array, "DINT" does not; only the last character is checked.
bool array(std::string_view type_name) { return type_name.ends_with("]"); }

// Example: tag "Motor" with "DINT[10]" gives "Motor[0]"; with a type that does not end in "]" it
// gives "Motor.".
std::string fill(std::string_view tag, std::string_view type_name) {
  return std::string(tag) + (array(type_name) ? "[0]" : ".");
}

// Any other string, unknown areas included, counts as a register area.
bool bitarea(std::string_view area) { return area == "coil" || area == "discrete"; }

// So an unknown area also gets uint16.
std::string areatype(std::string_view area) { return bitarea(area) ? "bool" : "uint16"; }

// An unknown area gets an empty label.
std::string arealabel(std::string_view area) {
  if (area == "holding") return "Holding register";
  if (area == "input") return "Input register";
  if (area == "coil") return "Coil";
  if (area == "discrete") return "Discrete input";
  return "";
}

// The values posted are the lowercase keys that bitarea, areatype and arealabel test; C++ runs
// this initializer once, even when several threads call at the same time.
const std::vector<option>& areas() {
  static const std::vector<option> t = {{"holding", "Holding register (4xxxx)"},
                                        {"input", "Input register (3xxxx)"},
                                        {"coil", "Coil (0xxxx)"},
                                        {"discrete", "Discrete input (1xxxx)"}};
  return t;
}

const std::vector<option>& registers() {
  // Copies the first two rows of areas, holding and input; reordering areas changes what this list
  // offers.
  static const std::vector<option> t(areas().begin(), areas().begin() + 2);
  return t;
}

const std::vector<option>& types() {
  static const std::vector<option> t = {{"uint16", "16-bit whole number"},
                                        {"int16", "16-bit signed"},
                                        {"uint32", "32-bit whole number"},
                                        {"int32", "32-bit signed"},
                                        {"float32", "32-bit decimal (float)"},
                                        {"uint64", "64-bit whole number"},
                                        {"int64", "64-bit signed"},
                                        {"float64", "64-bit decimal (double)"},
                                        {"bool", "On/off"}};
  return t;
}

const std::vector<option>& counters() {
  // The lambda runs once and keeps the three unsigned types, with the order and labels they have
  // in types.
  static const std::vector<option> t = [] {
    std::vector<option> out;
    for (const auto& o : types()) {
      if (o.Value == "uint16" || o.Value == "uint32" || o.Value == "uint64") out.push_back(o);
    }
    return out;
  }();
  return t;
}

const std::vector<option>& tests() {
  static const std::vector<option> t = {
      {"on", "is on (not 0)"}, {"off", "is off (0)"}, {"eq", "equals"}, {"ne", "does not equal"}};
  return t;
}

const std::vector<option>& statuses() {
  static const std::vector<option> t = {{"run", "Run"},     {"idle", "Idle"},    {"down", "Down"},
                                        {"setup", "Setup"}, {"wait", "Waiting"}, {"off", "Off"}};
  return t;
}

const std::vector<option>& kinds() {
  static const std::vector<option> t = {
      {"modbus", "Modbus TCP"}, {"opcua", "OPC UA"}, {"logix", "ControlLogix"}, {"s7", "Siemens S7"}};
  return t;
}

const std::vector<option>& securities() {
  static const std::vector<option> t = {
      {"encrypt", "Encrypted (recommended)"}, {"sign", "Signed only"}, {"none", "No security"}};
  return t;
}

const std::vector<option>& s7types() {
  // The posted values are the upper-case type names; the labels differ from them only in case.
  static const std::vector<option> t = {
      {"BOOL", "Bool"}, {"INT", "Int"},     {"DINT", "DInt"},   {"REAL", "Real"}, {"STRING", "String"},
      {"BYTE", "Byte"}, {"WORD", "Word"},   {"DWORD", "DWord"}, {"UINT", "UInt"}, {"UDINT", "UDInt"},
      {"SINT", "SInt"}, {"USINT", "USInt"}, {"LREAL", "LReal"}};
  return t;
}

}  // namespace tallywick
