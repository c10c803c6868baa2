// What the home page shows, copied in one step under the agent's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/timefmt.h"
#include "link/client.h"

namespace tallywick {

struct MachineView {
  std::string ID;
  std::string Name;
  std::string Server;
  std::string PairedWith;  // the server when it differs from the settings' one
  Duration Interval{};
  SystemTime PairedAt{};
  SystemTime LastPingAt{};  // zero before the first ping
  bool LastPingOK = false;
  std::string Notice;
  int64_t Queued = 0;
  std::optional<tallywick::Plan> Plan;
  std::string Sent;
};

// One paired meter's row; filled once meters are paired.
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

}  // namespace tallywick
