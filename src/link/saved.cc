/*
 * Loads and stores the saved machine and meter pairings as one JSON object in state.json.
 * parseSaved guards parseSavedJson, which reads the "machines" and "meters" lists through
 * readMachine and readMeter. It also turns an older top-level single machine into a list entry.
 * loadSaved reads the file and treats a missing one as having no pairings. saveSaved creates the
 * folder, encodes through encodeSaved and replaces the file through WriteFileAtomic.
 */
#include "link/saved.h"

#include <exception>

#include "core/format.h"
#include "core/json.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

constexpr const char* kStateFile = "state.json";

// Older agents could write an unset time as the zero instant of their
// language's time type; it means "never", not a date.
constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

// The zero-instant text is matched exactly before ReadField, so "0001-01-01T00:00:00Z" gives no
// PairedAt rather than a year-one time. Any other text goes through ReadField unchanged.
Error readTime(const Json& obj, const char* key, std::optional<SystemTime>& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == kZeroTimeText) {
    out.reset();
    return {};
  }
  return ReadField(obj, key, out);
}

Error readMachine(const Json& obj, SavedMachine& m) {
  // A null entry is accepted and leaves `m` at its defaults, with no error.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Errorf("must be an object, not a JSON %s", JsonKind(obj));
  if (Error e = ReadField(obj, "server", m.Server)) return e;
  if (Error e = ReadField(obj, "protectedToken", m.ProtectedToken)) return e;
  if (Error e = ReadField(obj, "machineId", m.MachineID)) return e;
  if (Error e = ReadField(obj, "machineName", m.MachineName)) return e;
  if (Error e = ReadField(obj, "intervalSeconds", m.IntervalSeconds)) return e;
  return readTime(obj, "pairedAt", m.PairedAt);
}

Error readMeter(const Json& obj, SavedMeter& m) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Errorf("must be an object, not a JSON %s", JsonKind(obj));
  if (Error e = ReadField(obj, "server", m.Server)) return e;
  if (Error e = ReadField(obj, "protectedToken", m.ProtectedToken)) return e;
  if (Error e = ReadField(obj, "meterId", m.MeterID)) return e;
  if (Error e = ReadField(obj, "meterName", m.MeterName)) return e;
  if (Error e = ReadField(obj, "utility", m.Utility)) return e;
  if (Error e = ReadField(obj, "unit", m.Unit)) return e;
  if (Error e = ReadField(obj, "rateUnit", m.RateUnit)) return e;
  if (Error e = ReadField(obj, "rateHours", m.RateHours)) return e;
  return readTime(obj, "pairedAt", m.PairedAt);
}

Result<Saved> parseSavedJson(std::string_view body) {
  auto doc = DecodeJson(body);
  if (!doc.ok()) return doc.error();
  const Json& top = *doc;
  Saved s;
  // A file that holds only null gives no pairings rather than an error.
  if (top.is_null()) return s;
  if (!top.is_object()) return Errorf("must hold a JSON object, not a JSON %s", JsonKind(top));
  if (Error e = ReadField(top, "machines", s.Machines, readMachine)) return e;
  if (Error e = ReadField(top, "meters", s.Meters, readMeter)) return e;

  // Older layout: one machine's keys at the top level. The list wins when
  // both are there; the top-level values play no further part either way.
  SavedMachine legacy;
  // Reading the whole top object as a machine picks up only the legacy keys; "machines" and
  // "meters" are not among them.
  if (Error e = readMachine(top, legacy)) return e;
  // The legacy entry is kept only when it has a token. For example, a top level with "server" but
  // no "protectedToken" adds nothing.
  if (!legacy.ProtectedToken.empty() && s.Machines.empty()) s.Machines.push_back(std::move(legacy));
  return s;
}

Json machineJson(const SavedMachine& m) {
  Json o = Json::object();
  PutOmitEmpty(o, "server", m.Server);
  PutOmitEmpty(o, "protectedToken", m.ProtectedToken);
  PutOmitEmpty(o, "machineId", m.MachineID);
  PutOmitEmpty(o, "machineName", m.MachineName);
  PutOmitEmpty(o, "intervalSeconds", m.IntervalSeconds);
  PutOmitEmpty(o, "pairedAt", m.PairedAt);
  return o;
}

Json meterJson(const SavedMeter& m) {
  Json o = Json::object();
  PutOmitEmpty(o, "server", m.Server);
  PutOmitEmpty(o, "protectedToken", m.ProtectedToken);
  PutOmitEmpty(o, "meterId", m.MeterID);
  PutOmitEmpty(o, "meterName", m.MeterName);
  PutOmitEmpty(o, "utility", m.Utility);
  PutOmitEmpty(o, "unit", m.Unit);
  PutOmitEmpty(o, "rateUnit", m.RateUnit);
  PutOmitEmpty(o, "rateHours", m.RateHours);
  PutOmitEmpty(o, "pairedAt", m.PairedAt);
  return o;
}

}  // namespace

Result<Saved> parseSaved(std::string_view body) {
  // The JSON library reports by exceptions; none may leave this module.
  try {
    return parseSavedJson(body);
  } catch (const std::exception& e) {
    return Errorf("invalid JSON: %s", e.what());
  }
}

Result<Saved> loadSaved(const std::string& dir) {
  std::string path = platform::JoinPath(dir, kStateFile);
  auto body = ReadFile(path);
  if (!body.ok()) {
    // A missing file means no pairings. Any other read error is passed back as ReadFile gave it,
    // which already names the path.
    if (body.error().Is(ErrNotExist())) return Saved{};
    return body.error();
  }
  auto s = parseSaved(*body);
  // Decode errors gain the file's path in front, so the log shows which state.json was damaged.
  if (!s.ok()) return Errorf("%s: %w", path, s.error());
  return s;
}

Result<std::string> encodeSaved(const std::vector<SavedMachine>& machines,
                                const std::vector<SavedMeter>& meters) {
  Json top = Json::object();
  // "machines" is always written, as null when there are none.
  top["machines"] = nullptr;
  if (!machines.empty()) {
    Json list = Json::array();
    for (const auto& m : machines) list.push_back(machineJson(m));
    top["machines"] = std::move(list);
  }
  // Unlike "machines", the "meters" key is left out entirely when there are none.
  if (!meters.empty()) {
    Json list = Json::array();
    for (const auto& m : meters) list.push_back(meterJson(m));
    top["meters"] = std::move(list);
  }
  return EncodeJson(top, 2);
}

Error saveSaved(const std::string& dir, const std::vector<SavedMachine>& machines,
                const std::vector<SavedMeter>& meters) {
  // The folder is made before encoding, so even a failed encode can leave a new empty folder
  // behind.
  if (Error e = platform::MakeDirs(dir)) return e;
  auto body = encodeSaved(machines, meters);
  if (!body.ok()) return body.error();
  return WriteFileAtomic(platform::JoinPath(dir, kStateFile), *body);
}

}  // namespace tallywick
