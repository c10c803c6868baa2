// A meter's mapping, changed through the one sources path, and the preview
// of what it would send.
#include "agent/agent.h"
#include "meters/meter_mapping.h"

namespace tallywick {

// Reads and changes the per-meter mappings in sources_, which srcMu guards. Every change goes
// through changeSources with a callback that edits the Sources. MeterMapping returns a mapping
// with the reader open for its connection. SaveMeterMapping checks the meter is paired, refuses
// whole arrays, and validates inside the change. It then zeroes nextRead under mu and signals
// wake_ so the meter is read at once. DeleteMeterMapping also clears notices left by the last
// read. previewMeter evaluates a mapping on the reader's latest data against a copy of the
// counter.
Agent::MeterMappingLookup Agent::MeterMapping(const std::string& meter_id) {
  std::lock_guard lock(srcMu);
  auto it = sources_->Meters.find(meter_id);
  // An unknown meter gives an empty lookup with a null reader.
  if (it == sources_->Meters.end()) return {};
  MeterMappingLookup found{it->second, nullptr};
  // The reader stays null when nothing is open for the connection.
  if (auto r = readers_.find(it->second.Connection); r != readers_.end()) found.reader = r->second;
  return found;
}

Error Agent::SaveMeterMapping(const std::string& meter_id, tallywick::MeterMapping mapping) {
  // meterNames takes mu by itself, so no lock is held across this check.
  if (!meterNames().count(meter_id)) return Error::New("that meter is no longer paired here");
  tallywick::Sources mapped;
  mapped.Meters[meter_id] = mapping;
  // Checks a Sources holding only this meter, before any change is made.
  if (Error e = refuseWholeArrays(mapped, mapping.Connection)) return e;
  Error err = changeSources([&](tallywick::Sources& s) -> Error {
    // Validates against the sources as they are inside the change.
    if (Error e = validate(mapping, s)) return e;
    s.Meters[meter_id] = std::move(mapping);
    return {};
  });
  if (err) return err;
  {
    std::lock_guard lock(mu);
    for (const auto& mt : meters_) {
      if (mt->saved.MeterID == meter_id) mt->nextRead = SteadyTime{};  // read at once
    }
  }
  wake_.Send();
  return {};
}

Error Agent::removeMeterMapping(const std::string& meter_id) {
  {
    std::lock_guard lock(srcMu);
    // When there is nothing to erase, changeSources is not called.
    if (!sources_->Meters.count(meter_id)) return {};
  }
  return changeSources([&](tallywick::Sources& s) -> Error {
    s.Meters.erase(meter_id);
    return {};
  });
}

Error Agent::DeleteMeterMapping(const std::string& meter_id) {
  if (Error err = removeMeterMapping(meter_id)) return err;
  // No reading runs without a mapping, so nothing else would ever clear
  // what the last one said.
  std::lock_guard lock(mu);
  for (const auto& mt : meters_) {
    if (mt->saved.MeterID != meter_id || mt->readNotice.empty()) continue;
    // The notice is cleared only while it still shows the read's message, so a different notice
    // survives.
    if (mt->notice == mt->readNotice) mt->notice.clear();
    mt->readNotice.clear();
    changedLocked();
  }
  return {};
}

MeterEvaluation Agent::previewMeter(const std::string& meter_id, const tallywick::MeterMapping& mapping,
                                    const std::shared_ptr<tallywick::Reader>& reader) {
  // Stays 0 when the meter is not paired.
  double rateHours = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& mt : meters_) {
      if (mt->saved.MeterID == meter_id) rateHours = mt->saved.RateHours;
    }
  }
  std::shared_ptr<const RoundData> data = reader ? reader->Latest() : nullptr;
  // Uses the data's read time when it has one; otherwise now.
  SystemTime at = data && data->readAt != SystemTime{} ? data->readAt : options_.now();
  // A copy: a preview never changes what is counted.
  MeterCounter c = counter(meter_id);
  ValueOf valueOf = [&](const Point& p) {
    // Without data, every point yields an error value instead of a reading.
    if (!data) return Value{.Err = "this connection is not read"};
    return reader->ValueIn(*data, p);
  };
  return evaluateMeter(mapping, valueOf, c, rateHours, at);
}

}  // namespace tallywick
