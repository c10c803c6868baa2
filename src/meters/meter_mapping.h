// The rules of a meter mapping: its reading interval, the key its counting
// state belongs to, and the checks it passes before it is stored.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "sources/model.h"

namespace tallywick {

inline constexpr int64_t kMinMeterEvery = 5;  // seconds
inline constexpr int64_t kMaxMeterEvery = 60;
inline constexpr int64_t kDefaultMeterEvery = 15;

// EverySeconds when it is within the bounds, else the default.
int64_t every(const MeterMapping& m);

// What the counting state of this mapping belongs to. A new connection,
// point, counting method, rate scale or wrap value starts counting afresh;
// a new total scale or interval does not, as it changes no raw value.
std::string counterKey(const MeterMapping& m);

// Checks the mapping against the connections of `sources`; the first
// failure only, as the text the setup page shows.
Error validate(const MeterMapping& m, const Sources& sources);

}  // namespace tallywick
