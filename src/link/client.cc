/*
 * Talks to the service by HTTP POST with JSON bodies. Each public method builds its body and goes
 * through post(), which adds the user agent, content type and bearer token, turns a status of 300
 * or more into an HTTPError carrying the service's message when its error body reads, and decodes
 * a good body into a JSON object. Call() then passes that object to a decoder that reads fields in
 * order and stops at the first bad one. A 401 is reported as, and matches, the shared
 * token-revoked error.
 */
#include "link/client.h"

#include "core/format.h"
#include "core/version.h"
#include "platform/http_post.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

// Appended to Server; machines and meters check in at the same path.
constexpr char kPairingsPath[] = "/api/v1/devices/pairings";
constexpr char kClaimPath[] = "/api/v1/devices/pairings/claim";
constexpr char kPingPath[] = "/api/v1/ping";
constexpr char kCheckInPath[] = "/api/v1/devices/check-in";
constexpr char kLatePath[] = "/api/v1/ping/late";
constexpr char kMeterReadingsPath[] = "/api/v1/meters/readings";
constexpr char kUnpairPath[] = "/api/v1/devices/unpair";

// The service's error body: {"error": {"code", "message", "requestId"}}.
// Anything else (or a key of the wrong kind) counts as no error body.
bool ReadErrorBody(const std::string& body, std::string& message, std::string& requestID) {
  // False when the body isn't a JSON object or a field has the wrong kind; true with message and
  // id untouched when there is no error record, so the caller's empty strings stand.
  auto doc = DecodeJson(body);
  if (!doc.ok() || !doc->is_object()) return false;
  auto it = doc->find("error");
  if (it == doc->end() || it->is_null()) return true;  // an object without details
  if (!it->is_object()) return false;
  std::string code, msg, id;
  // ReadField's Error is true on failure, so one bad field refuses the whole record.
  if (ReadField(*it, "code", code) || ReadField(*it, "message", msg) || ReadField(*it, "requestId", id)) {
    return false;
  }
  message = msg;
  requestID = id;
  return true;
}

Error ReadRejection(const Json& item, Rejection& r) {
  // A null entry leaves the Rejection as it was.
  if (item.is_null()) return {};
  if (!item.is_object()) return Errorf("must be an object, not a JSON %s", JsonKind(item));
  if (Error e = ReadField(item, "index", r.Index)) return e;
  return ReadField(item, "message", r.Message);
}

Error ReadRejected(const Json& obj, std::vector<Rejection>& out) {
  return ReadField(obj, "rejected", out, ReadRejection);
}

// Reads several fields, stopping at the first error.
template <class... F>
Error ReadAll(F&&... reads) {
  // A left-to-right comma fold follows: each read runs only while err is still empty.
  Error err;
  ((err ? void() : void(err = reads())), ...);
  return err;
}

Result<Pairing> DecodePairing(const Json& j) {
  Pairing p;
  if (Error e = ReadAll([&] { return ReadField(j, "code", p.Code); },
                        [&] { return ReadField(j, "secret", p.Secret); },
                        [&] { return ReadField(j, "expiresAt", p.ExpiresAt); },
                        [&] { return ReadField(j, "pollSeconds", p.PollSeconds); })) {
    return e;
  }
  // A poll interval below one second becomes 3.
  if (p.PollSeconds < 1) p.PollSeconds = 3;
  return p;
}

Result<Claim> DecodeClaim(const Json& j) {
  Claim c;
  if (Error e = ReadAll(
          [&] { return ReadField(j, "result", c.Result); }, [&] { return ReadField(j, "kind", c.Kind); },
          [&] { return ReadField(j, "token", c.Token); },
          [&] { return ReadField(j, "machineId", c.MachineID); },
          [&] { return ReadField(j, "machineName", c.MachineName); },
          [&] { return ReadField(j, "intervalSeconds", c.IntervalSeconds); },
          [&] { return ReadField(j, "meterId", c.MeterID); },
          [&] { return ReadField(j, "meterName", c.MeterName); },
          [&] { return ReadField(j, "utility", c.Utility); }, [&] { return ReadField(j, "unit", c.Unit); },
          [&] { return ReadField(j, "rateUnit", c.RateUnit); })) {
    return e;
  }
  return c;
}

// A nested record: absent or null keeps the zero value.
Result<const Json*> Nested(const Json& j, const char* key) {
  // nullptr means no record; only a present value of the wrong kind is an error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return Errorf("%q must be an object, not a JSON %s", key, JsonKind(*it));
  return &*it;
}

Result<CheckIn> DecodeCheckIn(const Json& j) {
  CheckIn c;
  // The plan is checked before any field and its fields are read only when present; otherwise Plan
  // keeps its defaults.
  auto plan = Nested(j, "plan");
  if (!plan.ok()) return plan.error();
  if (Error e = ReadAll([&] { return ReadField(j, "machineId", c.MachineID); },
                        [&] { return ReadField(j, "machineName", c.MachineName); },
                        [&] { return ReadField(j, "intervalSeconds", c.IntervalSeconds); },
                        [&] { return *plan ? ReadField(**plan, "metrics", c.Plan.Metrics) : Error(); },
                        [&] {
                          return *plan ? ReadField(**plan, "minPingIntervalSeconds",
                                                   c.Plan.MinPingIntervalSeconds)
                                       : Error();
                        },
                        [&] { return ReadField(j, "latestVersion", c.LatestVersion); })) {
    return e;
  }
  return c;
}

Result<MeterCheckIn> DecodeMeterCheckIn(const Json& j) {
  MeterCheckIn c;
  auto plan = Nested(j, "plan");
  if (!plan.ok()) return plan.error();
  if (Error e = ReadAll([&] { return ReadField(j, "meterId", c.MeterID); },
                        [&] { return ReadField(j, "meterName", c.MeterName); },
                        [&] { return ReadField(j, "utility", c.Utility); },
                        [&] { return ReadField(j, "unit", c.Unit); },
                        [&] { return ReadField(j, "rateUnit", c.RateUnit); },
                        [&] { return ReadField(j, "rateHoursInTotal", c.RateHoursInTotal); },
                        [&] { return *plan ? ReadField(**plan, "energy", c.Plan.Energy) : Error(); },
                        [&] { return ReadField(j, "latestVersion", c.LatestVersion); })) {
    return e;
  }
  return c;
}

Result<LateResult> DecodeLateResult(const Json& j) {
  LateResult r;
  if (Error e = ReadAll([&] { return ReadField(j, "received", r.Received); },
                        [&] { return ReadField(j, "statusChanges", r.StatusChanges); },
                        [&] { return ReadField(j, "metricsRecorded", r.MetricsRecorded); },
                        [&] { return ReadField(j, "tooOld", r.TooOld); },
                        [&] { return ReadRejected(j, r.Rejected); })) {
    return e;
  }
  return r;
}

Result<MeterResult> DecodeMeterResult(const Json& j) {
  MeterResult r;
  if (Error e = ReadAll(
          [&] { return ReadField(j, "received", r.Received); },
          [&] { return ReadField(j, "counted", r.Counted); }, [&] { return ReadField(j, "reset", r.Reset); },
          [&] { return ReadField(j, "jump", r.Jump); }, [&] { return ReadField(j, "stale", r.Stale); },
          [&] { return ReadField(j, "tooOld", r.TooOld); }, [&] { return ReadRejected(j, r.Rejected); })) {
    return e;
  }
  return r;
}

// Posts and decodes the answer into T.
template <class T, class Decode>
Result<T> Call(const Client& c, const Context& ctx, const char* path, const std::string& token,
               const Json* body, Decode decode) {
  Json answer;
  // Transport and HTTP errors come back as they are; only decode errors are wrapped with the path.
  if (Error e = c.post(ctx, path, token, body, &answer, nullptr)) return e;
  Result<T> r = decode(answer);
  if (!r.ok()) return Errorf("reading the answer from %s: %w", path, r.error());
  return r;
}

}  // namespace

const Error& errTokenRevoked() {
  // One error built on first use and shared, so every 401 matches the same sentinel.
  static const Error e = Error::New("the server no longer accepts this device's token");
  return e;
}

std::string HTTPError::Text() const {
  // A 401 always reads as the revoked token, whatever the body said; with a message the request id
  // is shown even if empty.
  if (Status == 401) return errTokenRevoked().text();
  if (!Message.empty()) return Sprintf("%s (HTTP %d, request %s)", Message, Status, RequestID);
  return Sprintf("HTTP %d from %s", Status, Path);
}

bool HTTPError::Matches(const Error& sentinel) const {
  // Only a 401 matches, and only against the token-revoked sentinel.
  return Status == 401 && sentinel.Is(errTokenRevoked());
}

Json HealthJson(const Health& h) {
  Json j = Json::object();
  // Uptime and machines are always sent; the rest go through PutOmitEmpty.
  j["uptimeSeconds"] = h.UptimeSeconds;
  j["machines"] = h.Machines;
  PutOmitEmpty(j, "meters", static_cast<int64_t>(h.Meters));
  PutOmitEmpty(j, "queued", static_cast<int64_t>(h.Queued));
  PutOmitEmpty(j, "lastError", h.LastError);
  PutOmitEmpty(j, "lastErrorAt", h.LastErrorAt);
  return j;
}

std::string UserAgent() { return Sprintf("TallywickAgent/%s (%s)", kVersion, platform::OsArch()); }

Client NewClient(const std::string& server) {
  Client c;
  // Every trailing slash is stripped next, so joining a path that starts with / gives a single
  // slash.
  c.Server = server;
  while (!c.Server.empty() && c.Server.back() == '/') c.Server.pop_back();
  return c;
}

Error Client::post(const Context& ctx, const std::string& path, const std::string& token, const Json* body,
                   Json* answer, std::string* requestID) const {
  // Cleared first, so a failure before any answer leaves no stale id.
  if (requestID) requestID->clear();
  HttpPostRequest req;
  if (body) {
    auto encoded = EncodeJson(*body);
    // A body that won't encode fails before anything is sent.
    if (!encoded.ok()) return encoded.error();
    req.has_body = true;
    req.body = std::move(*encoded);
  }
  req.url = Server + path;
  req.timeout = Timeout;
  req.max_body = kMaxAnswerBytes;
  req.headers.emplace_back("User-Agent", UserAgent());
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // An empty token sends no Authorization header, as StartPairing does.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto got = HttpPost(ctx, req);
  if (!got.ok()) return got.error();
  const HttpAnswer& a = *got;

  // Any status from 300 up fails, so a redirect that reaches here is an error too.
  if (a.status >= 300) {
    HTTPError he;
    he.Status = a.status;
    he.RequestID = a.request_id;
    he.Path = path;
    std::string message, bodyID;
    if (ReadErrorBody(a.body, message, bodyID)) {
      he.Message = message;
      // The id from the answer's header wins over the one in the body.
      if (he.RequestID.empty()) he.RequestID = bodyID;
    }
    if (requestID) *requestID = he.RequestID;
    std::string text = he.Text();
    return Error::WithDetail(std::move(text), std::move(he));
  }
  if (requestID) *requestID = a.request_id;
  // Callers passing no answer, like Ping and Unpair, ignore the body whether it was cut or not
  // JSON.
  if (!answer) return {};
  // A body cut at kMaxAnswerBytes is refused rather than parsed in part.
  if (a.cut) {
    return Errorf("reading the answer from %s: it is longer than %d bytes", path, kMaxAnswerBytes);
  }
  auto doc = DecodeJson(a.body);
  if (!doc.ok()) return Errorf("reading the answer from %s: %w", path, doc.error());
  // A JSON null becomes an empty object, so the decoders see every field as absent.
  if (doc->is_null()) {
    *answer = Json::object();
  } else if (!doc->is_object()) {
    return Errorf("reading the answer from %s: expected a JSON object, not a JSON %s", path, JsonKind(*doc));
  } else {
    *answer = std::move(*doc);
  }
  return {};
}

Result<Pairing> Client::StartPairing(const Context& ctx, const std::string& deviceName,
                                     const std::string& platform, const std::string& kind) const {
  Json body = Json::object();
  body["deviceName"] = deviceName;
  body["platform"] = platform;
  body["agentVersion"] = kVersion;
  // Only the meter kind is sent; any other kind omits the key.
  if (kind == "meter") body["kind"] = "meter";
  return Call<Pairing>(*this, ctx, kPairingsPath, "", &body, DecodePairing);
}

Result<tallywick::Claim> Client::Claim(const Context& ctx, const std::string& secret) const {
  // The pairing secret goes as the bearer token, with no body.
  return Call<tallywick::Claim>(*this, ctx, kClaimPath, secret, nullptr, DecodeClaim);
}

Error Client::Ping(const Context& ctx, const std::string& token, const Json* data,
                   std::string* requestID) const {
  // Nothing is decoded; only the request id is passed back.
  return post(ctx, kPingPath, token, data, nullptr, requestID);
}

Result<tallywick::CheckIn> Client::CheckIn(const Context& ctx, const std::string& token,
                                           const Health& health) const {
  Json body = Json::object();
  body["health"] = HealthJson(health);
  return Call<tallywick::CheckIn>(*this, ctx, kCheckInPath, token, &body, DecodeCheckIn);
}

Result<LateResult> Client::PingLate(const Context& ctx, const std::string& token, SystemTime sentAt,
                                    const std::vector<Json>& pings) const {
  Json body = Json::object();
  body["sentAt"] = TimeJson(sentAt);
  body["pings"] = Json::array();
  // Each ping is copied into the array, with sentAt alongside.
  for (const Json& p : pings) body["pings"].push_back(p);
  return Call<LateResult>(*this, ctx, kLatePath, token, &body, DecodeLateResult);
}

Result<tallywick::MeterCheckIn> Client::CheckInMeter(const Context& ctx, const std::string& token,
                                                     const Health& health) const {
  Json body = Json::object();
  body["health"] = HealthJson(health);
  // Same path as CheckIn; only the decoder differs, reading meter fields and the energy plan.
  return Call<tallywick::MeterCheckIn>(*this, ctx, kCheckInPath, token, &body, DecodeMeterCheckIn);
}

Result<MeterResult> Client::SendMeterReadings(const Context& ctx, const std::string& token, SystemTime sentAt,
                                              const std::vector<Json>& readings) const {
  Json body = Json::object();
  body["sentAt"] = TimeJson(sentAt);
  body["readings"] = Json::array();
  for (const Json& r : readings) body["readings"].push_back(r);
  return Call<MeterResult>(*this, ctx, kMeterReadingsPath, token, &body, DecodeMeterResult);
}

Error Client::Unpair(const Context& ctx, const std::string& token) const {
  // No body and no answer: only the status decides.
  return post(ctx, kUnpairPath, token, nullptr, nullptr, nullptr);
}

}  // namespace tallywick
