// Stand-in for the agent's status snapshot (src/link/snapshot.h) until its
// meter rows are filled: the same records and field names, so the pages
// compile unchanged against the real one. The records live in their own
// namespace so that they can never be mistaken for the agent's at link time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"

namespace tallywick {
namespace viewstub {

struct Plan {
  bool Metrics = false;
  int MinPingIntervalSeconds = 0;
};

// The zero time (SystemTime{}) means "never".
struct MachineView {
  std::string ID;
  std::string Name;
  std::string Server;
  std::string PairedWith;
  std::chrono::steady_clock::duration Interval{};
  SystemTime PairedAt{};
  SystemTime LastPingAt{};
  bool LastPingOK = false;
  std::string Notice;
  int64_t Queued = 0;
  std::optional<viewstub::Plan> Plan;
  std::string Sent;
};

struct MeterView {
  std::string ID;
  std::string Name;
  std::string Utility;
  std::string Unit;
  std::string RateUnit;
  std::string Server;
  SystemTime PairedAt{};
  SystemTime LastSentAt{};
  bool LastSentOK = false;
  std::string Notice;
  int64_t Queued = 0;
  std::string Last;
  bool NoEnergy = false;
};

struct View {
  std::string Server;
  std::string DeviceName;
  bool Pairing = false;
  std::string Code;
  SystemTime CodeExpiry{};
  std::string PairURL;
  std::string PairKind;
  std::vector<MachineView> Machines;
  std::vector<MeterView> Meters;
  bool CanAdd = false;
  bool CanAddMeter = false;
  std::string Notice;
  std::string Version;
  std::string Update;
  std::string Download;
};

}  // namespace viewstub

using viewstub::MachineView;
using viewstub::MeterView;
using viewstub::View;

}  // namespace tallywick
