// The small functions the pages use to turn values into texts, and the
// option tables of the select lists.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.h"
#include "agent/snapshot.h"
#include "sources/connection_type.h"
#include "sources/vocabulary.h"

namespace tallywick {

// One choice of a select list: the value posted and the text shown.
struct option {
  std::string Value;
  std::string Label;
  bool operator==(const option&) const = default;
};

// "not yet" for the zero time, else the local time like
// "2026-03-04 9:05:07 PM".
std::string when(SystemTime t);
// Rounded to the whole second: "1 min 30 s", "2 min", "45 s".
std::string minutes(std::chrono::nanoseconds d);
// "", "accepted" or "failed" by the last ping or send.
std::string pingResult(const MachineView& m);
std::string meterResult(const MeterView& m);
// "", "1 reading waiting to send", "12 readings waiting to send".
std::string queuedText(int64_t n);
inline std::string queued(int64_t n) { return queuedText(n); }
// The plain name of a utility key; unknown keys unchanged.
std::string utility(std::string_view key);
// What a point of a connection type is called in texts.
std::string fieldword(std::string_view kind);
// The send intervals offered for a meter, in seconds.
std::vector<int> meterevery();
inline int inc(int n) { return n + 1; }
// How to install a newer version.
std::string updatehow();
// The most S7 addresses read at a time.
inline constexpr int maxs7() { return 20; }
// A type name of an array ("DINT[10]").
bool array(std::string_view type_name);
// Where the picker's typed tag goes on from: "name[0]" for an array, else
// "name.".
std::string fill(std::string_view tag, std::string_view type_name);
// Coils and discrete inputs hold bits.
bool bitarea(std::string_view area);
// The natural type of a Modbus area.
std::string areatype(std::string_view area);
// The plain label of a Modbus area.
std::string arealabel(std::string_view area);

// The option tables, in the order shown.
const std::vector<option>& areas();
const std::vector<option>& registers();
const std::vector<option>& types();
// `types` without On/off, for values that must be numbers (a meter's
// total and rate).
const std::vector<option>& numbers();
const std::vector<option>& counters();
const std::vector<option>& tests();
const std::vector<option>& statuses();
std::vector<option> kinds();
std::vector<option> securities();
const std::vector<option>& s7types();

}  // namespace tallywick
