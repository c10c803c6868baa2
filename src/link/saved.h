// The saved pairings: every paired machine and meter, kept in "state.json"
// in the data folder so that pairings survive restarts. Tokens are kept only
// in their protected form (platform/protect.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace tallywick {

// One paired machine.
struct SavedMachine {
  std::string Server;          // the service address it was paired with
  std::string ProtectedToken;  // the device token, protected and base64-encoded
  std::string MachineID;
  std::string MachineName;      // as the service last reported it
  int64_t IntervalSeconds = 0;  // as the service last reported it
  std::optional<SystemTime> PairedAt;
};

// One paired meter.
struct SavedMeter {
  std::string Server;
  std::string ProtectedToken;
  std::string MeterID;
  std::string MeterName;
  std::string Utility;
  std::string Unit;
  std::string RateUnit;
  double RateHours = 0;
  std::optional<SystemTime> PairedAt;
};

// The file as read. The older single-machine layout (one machine's keys at
// the top level) is folded into Machines while reading.
struct Saved {
  std::vector<SavedMachine> Machines;
  std::vector<SavedMeter> Meters;
};

// Decodes the contents of "state.json". Keys it does not know are ignored; a
// value of the wrong kind is an error.
Result<Saved> parseSaved(std::string_view body);

// Reads "state.json" from the data folder. A missing file gives no pairings
// and no error; an unreadable or damaged one gives no pairings and the error.
Result<Saved> loadSaved(const std::string& dir);

// Rewrites "state.json" whole (through "state.json.tmp" and a rename), so a
// failure leaves the earlier file as it was.
Error saveSaved(const std::string& dir, const std::vector<SavedMachine>& machines,
                const std::vector<SavedMeter>& meters);

// The exact bytes saveSaved writes.
Result<std::string> encodeSaved(const std::vector<SavedMachine>& machines,
                                const std::vector<SavedMeter>& meters);

}  // namespace tallywick
