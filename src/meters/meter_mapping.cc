/*
 * Applies the rules of a meter mapping. every limits the reading interval, counterKey builds the
 * text that ties a MeterCounter to the mapping's counting inputs, and validate checks the mapping
 * against the configured connections, stopping at the first failure.
 */
#include "meters/meter_mapping.h"

#include <cmath>

#include "core/format.h"
#include "sources/connection_type.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

constexpr double kMaxWrapsAt = 18446744073709551616.0;  // 2^64, the widest register

}  // namespace

int64_t every(const MeterMapping& m) {
  // An out-of-range value, such as 0 or 120, gives 15 rather than the nearest bound.
  if (m.EverySeconds >= kMinMeterEvery && m.EverySeconds <= kMaxMeterEvery) return m.EverySeconds;
  return kDefaultMeterEvery;
}

std::string counterKey(const MeterMapping& m) {
  if (m.CountFromRate) {
    std::string rate = m.Rate ? m.Rate->key() : "";
    // When no rate is mapped, the rate part of the key is empty; validate refuses such a mapping.
    return Sprintf("rate:%s:%s:%s", m.Connection, rate, GoG(m.RateScale));
  }
  return Sprintf("total:%s:%s:%s", m.Connection, m.Total.key(), GoG(m.WrapsAt));
}

Error validate(const MeterMapping& m, const Sources& sources) {
  const Connection* c = sources.connection(m.Connection);
  if (!c) return Error::New("pick a connection");
  const std::string& type = c->Type;
  // Only Modbus points carry a data type that can be on or off.
  const bool modbus = !named(type);

  if (m.CountFromRate) {
    if (!m.Rate) return Error::New("rate: map the rate to count the total from it");
    if (m.WrapsAt != 0)
      return Error::New("total: a total counted from the rate never wraps; leave Wraps at empty");
  } else {
    if (Error e = m.Total.validate(type)) return Errorf("total: %w", e);
    if (modbus && m.Total.Type.value == "bool")
      return Error::New("total: a meter's total is a number, not on or off");
    // The negated comparison makes a NaN scale fail as well.
    if (!(m.TotalScale > 0) || !std::isfinite(m.TotalScale))
      return Error::New("total: the scale must be a number above 0");
    // A WrapsAt of 0 means the total never wraps. NaN, negative, infinite and values above 2^64
    // are refused.
    if (!(m.WrapsAt >= 0) || !std::isfinite(m.WrapsAt) || m.WrapsAt > kMaxWrapsAt)
      return Error::New("total: Wraps at is the number the device's count starts again from 0 at, like 65536");
  }
  if (m.Rate) {
    if (Error e = m.Rate->validate(type)) return Errorf("rate: %w", e);
    if (modbus && m.Rate->Type.value == "bool") return Error::New("rate: the rate is a number, not on or off");
    // A negative rate scale passes this check; only 0 and non-finite values are refused.
    if (m.RateScale == 0 || !std::isfinite(m.RateScale)) return Error::New("rate: the scale can't be 0");
  }
  // The interval is checked last, so it is reported only when every other check passes.
  if (m.EverySeconds < kMinMeterEvery || m.EverySeconds > kMaxMeterEvery)
    return Errorf("read every %d to %d seconds", kMinMeterEvery, kMaxMeterEvery);
  return {};
}

}  // namespace tallywick
