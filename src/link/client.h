// The client of the service's device API: eight POST endpoints under
// "/api/v1/" with JSON bodies, and the records they carry. The client holds
// nothing but the server address; callers decide what a failure means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tallywick {

// The service no longer accepts a device's token. Every 401 answer matches
// it, however deeply the error was wrapped.
const Error& errTokenRevoked();

// A non-success answer (status 300 or more), found with Error::As.
struct HTTPError : ErrorDetail {
  int Status = 0;
  std::string Message;    // "message" of the service's error body, or empty
  std::string RequestID;  // "X-Request-Id", else the error body's "requestId"
  std::string Path;       // the endpoint's path

  // The error's text: the token-revoked text for 401, else the message with
  // status and request ID, else "HTTP <status> from <path>".
  std::string Text() const;
  bool Matches(const Error& sentinel) const override;
};

// Answer of the pairing start.
struct Pairing {
  std::string Code;    // the code the user enters in the service
  std::string Secret;  // bearer token of the claim
  SystemTime ExpiresAt{};
  int PollSeconds = 0;  // at least 1; an answer below 1 reads as 3
};

// Answer of the claim.
struct Claim {
  std::string Result;  // "pending", "paired", or the code is no longer valid
  std::string Kind;    // "meter" for a meter; anything else is a machine
  std::string Token;
  std::string MachineID;
  std::string MachineName;
  int IntervalSeconds = 0;
  std::string MeterID;
  std::string MeterName;
  std::string Utility;
  std::string Unit;
  std::string RateUnit;
};

// Sent with every check-in under "health".
struct Health {
  int64_t UptimeSeconds = 0;
  int Machines = 0;
  int Meters = 0;
  int Queued = 0;
  std::string LastError;
  std::optional<SystemTime> LastErrorAt;
};

struct Plan {
  bool Metrics = false;
  int MinPingIntervalSeconds = 0;
};

// Answer of a machine's check-in.
struct CheckIn {
  std::string MachineID;
  std::string MachineName;
  int IntervalSeconds = 0;
  tallywick::Plan Plan;
  std::string LatestVersion;
};

struct MeterPlan {
  bool Energy = false;
};

// Answer of a meter's check-in.
struct MeterCheckIn {
  std::string MeterID;
  std::string MeterName;
  std::string Utility;
  std::string Unit;
  std::string RateUnit;
  std::optional<double> RateHoursInTotal;
  MeterPlan Plan;
  std::string LatestVersion;
};

struct Rejection {
  int Index = 0;
  std::string Message;
};

// Answer of the late pings.
struct LateResult {
  int Received = 0;
  int StatusChanges = 0;
  int MetricsRecorded = 0;
  int TooOld = 0;
  std::vector<Rejection> Rejected;
};

// Answer of the meter readings.
struct MeterResult {
  int Received = 0;
  int Counted = 0;
  int Reset = 0;
  int Jump = 0;
  int Stale = 0;
  int TooOld = 0;
  std::vector<Rejection> Rejected;
};

// The health report as sent: "uptimeSeconds", "machines", then the
// omitempty keys "meters", "queued", "lastError", "lastErrorAt".
Json HealthJson(const Health& h);

inline constexpr size_t kMaxAnswerBytes = 65536;

struct Client {
  std::string Server;  // base address without a trailing "/"
  // Each request, from sending to the last byte of the answer.
  Duration Timeout = std::chrono::seconds(15);

  // Operations take the caller's context: cancelling it aborts the request
  // at once, and its deadline can only shorten Timeout.

  // kind "meter" asks for a meter pairing; any other text for a machine.
  Result<Pairing> StartPairing(const Context& ctx, const std::string& deviceName, const std::string& platform,
                               const std::string& kind) const;
  Result<tallywick::Claim> Claim(const Context& ctx, const std::string& secret) const;
  // `data` is the live reading object, or nullptr to ping without a body.
  // The request ID (possibly empty) is stored in *requestID, also on failure.
  Error Ping(const Context& ctx, const std::string& token, const Json* data,
             std::string* requestID = nullptr) const;
  Result<tallywick::CheckIn> CheckIn(const Context& ctx, const std::string& token,
                                     const Health& health) const;
  // `pings` are encoded machine readings, oldest first.
  Result<LateResult> PingLate(const Context& ctx, const std::string& token, SystemTime sentAt,
                              const std::vector<Json>& pings) const;
  Result<tallywick::MeterCheckIn> CheckInMeter(const Context& ctx, const std::string& token,
                                               const Health& health) const;
  // `readings` are encoded meter readings.
  Result<MeterResult> SendMeterReadings(const Context& ctx, const std::string& token, SystemTime sentAt,
                                        const std::vector<Json>& readings) const;
  Error Unpair(const Context& ctx, const std::string& token) const;

  // The common request: POST Server+path with an optional bearer token and
  // body. When `answer` is given, a success's body is decoded into it. The
  // request ID is stored in *requestID when given.
  Error post(const Context& ctx, const std::string& path, const std::string& token, const Json* body,
             Json* answer, std::string* requestID) const;
};

// A client for `server`, every trailing "/" removed.
Client NewClient(const std::string& server);

// "TallywickAgent/0.6.0 (linux/amd64)" on this build.
std::string UserAgent();

}  // namespace tallywick
