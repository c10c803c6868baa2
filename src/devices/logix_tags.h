// The tag list of a Logix controller as the tag browser and the point
// picker show it: controller and program tags, and the members of
// structures three levels down, at most 20,000 entries.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/logix_round.h"
#include "protocols/cip/tags.h"

namespace tallywick {

struct LogixTag {
  std::string Name;    // as it is read: Line1_Running, Program:MainProgram.Running, Line1.Stats.Good
  std::string Type;    // DINT, TIMER, REAL[10], DINT[4,3]
  bool Value = false;  // one value: an elementary type or a string, not an array
};

inline constexpr size_t kMaxLogixTags = 20000;

// True when `name` is a listed array without an element: a controller
// answers such a read with the first element, which would pass for the
// whole array.
bool namesArray(const std::vector<LogixTag>& tags, std::string_view name);

// The CIP name of an elementary type code; "Unknown" for others.
std::string cipName(uint8_t code);
// True for STRING and for templates shaped like it (LEN, then DATA).
bool stringType(const cip::Template& t);
// The type name of a listed tag, with its array dimensions.
std::string tagType(const cip::Symbol& s);
// Appends the members of `t` under `prefix`, `depth` levels below a tag,
// until `out` holds kMaxLogixTags entries.
void members(const std::string& prefix, const cip::Template* t, int depth, std::vector<LogixTag>& out);

// A fresh list from the controller, on a session of its own.
using ListTags = std::function<Result<std::vector<LogixTag>>(const Context&, const Connection&)>;
Result<std::vector<LogixTag>> listTags(const Context& ctx, const Connection& c, const LogixRoundOptions& options = {});

// The list of the last successful listing of one connection, kept until a
// reload is asked for. Listings run one at a time.
class LogixTagList {
 public:
  explicit LogixTagList(Connection c, ListTags list = {});
  Result<std::vector<LogixTag>> Tags(const Context& ctx, bool reload);
  // The list kept from the last listing, without listing or waiting for
  // one; none before the first.
  std::optional<std::vector<LogixTag>> Cached() const;

 private:
  const Connection conn_;
  const ListTags list_;
  std::mutex listMu;  // serialises listings
  mutable std::mutex cacheMu;  // guards tags; taken after listMu, never held while listing
  std::optional<std::vector<LogixTag>> tags;
};

}  // namespace tallywick
