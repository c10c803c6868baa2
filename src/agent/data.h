// What goes into a ping: the mapped data, holding a ping while the
// controller can't be read, and which failed readings are worth keeping.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "link/queue.h"
#include "sources/model.h"

namespace tallywick {

// Why a ping is held back.
struct Hold {
  bool wait = false;   // values not read yet: try again shortly, no notice
  std::string reason;  // why the controller can't be read
};

// The result of dataFor: a reading, nothing (ping without data), or a hold.
struct MachineData {
  std::optional<Reading> reading;
  std::optional<Hold> hold;
};

// True when a reading that failed with err should wait for a late send: no
// answer at all, or 408, 429 or a 5xx status.
bool queueable(const Error& err);

// The machines whose mappings read one of `connections`: after those
// connections' rounds, only these can have a new status.
std::vector<std::string> machinesReading(const Sources& s, const std::set<std::string>& connections);

// A short text of the last sent reading: "Run · 12 cycles · 1 bad · 2 metrics".
std::string sentText(const std::optional<Reading>& r);

}  // namespace tallywick
