// A Modbus connection's read-data page: a range of registers or bits watched
// live, with how often each changed in the last minute, and one value read
// as any data type.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "setup_page/html/point_form.h"
#include "sources/model.h"
#include "sources/round.h"
#include "setup_page/handlers.h"

namespace tallywick {

inline constexpr int64_t kMostWatched = 100;

struct readQuery {
  std::string Area, From, To;
  pointForm One;

  Result<Watch> watch() const;
  // No point and no error when the address is empty.
  Result<std::optional<Point>> one() const;
};

readQuery parseReadQuery(const Values& query);

// The watch over the registers a single value takes.
Watch watchOf(const Point& p);

struct readRow {
  int64_t Addr = 0;
  std::string Label;
  std::string Value;
  int Changes = 0;
};

// Per live stream: the last text of every watched address and when it
// changed.
class changeLog {
 public:
  // The changes within the minute before now, not counting a value becoming
  // readable or unreadable.
  int note(int64_t address, const std::string& text, SteadyTime now);

 private:
  std::map<int64_t, std::string> last_;
  std::map<int64_t, std::deque<SteadyTime>> changes_;
};

// "40001 · 0": the classic Modbus number, then the 0-based address.
std::string registerLabel(const tallywick::Area& area, int64_t address);

using RawOf = std::function<std::optional<uint16_t>(const tallywick::Area&, int64_t)>;
std::vector<readRow> readRows(const RawOf& raw, const Watch& w, changeLog* log, SteadyTime now);
// "" without a point; "–  reason" when it cannot be read; else the number.
std::string oneValueText(const std::optional<Point>& p, const std::optional<Value>& v);

struct readData {
  Connection Conn;
  std::string State;
  bool StateOK = true;
  readQuery Query;
  std::string WatchError;
  std::vector<readRow> Rows;
  std::string OneError;
  std::string OneValue;
  std::vector<std::string> Machines;
  std::string Live;
};

// {"state","stateOk","rows":[{"addr","label","value","changes"}],"one"}.
Json readLiveJson(const std::string& state, bool ok, const std::vector<readRow>& rows,
                  const std::string& one);

// The names joined by commas, or `none` when there are none.
std::string joinNames(const std::vector<std::string>& names, std::string_view none);

// The facts at the top of a connection's page: its address, what it is
// (left out when empty), the reader's state (live under id "state") and the
// machines that read from it.
void drawConnectionFacts(Html& h, const std::string& address, const std::string& text, const std::string& state,
                         bool stateOK, const std::vector<std::string>& machines);

// The page's record for the request's query: the watch and the single value
// read once after the request came (or after kFreshWait); nothing when the
// browser went away meanwhile. Conn and Machines are the caller's.
std::optional<readData> readDataFor(const PageRequest& req, Reader& reader, readData base);

void drawConnection(Html& h, const pageData& d, const readData& data);
// The page of a connection whose values this page can't show: with the
// reader's state when this version reads the type for the mappings, without
// when it can't read the type at all.
void drawCannotRead(Html& h, const Connection& c, const std::vector<std::string>& machines,
                    const std::optional<std::string>& state);

// The routes of a connection's page and its live stream; the page shown is
// the one its type's row names.
void addConnectionPage(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
