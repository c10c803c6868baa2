/*
 * Drives the device client against an in-process fake HTTP service. It checks the exact request
 * each endpoint sends, how answers decode, and how non-success statuses become HTTPError values.
 * It also checks how dropped or refused connections, cancellation, deadlines, the client's own
 * timeout, the answer size limit and the https-only rule surface as errors. Each fixture test gets
 * a fresh FakeService and a client pointed at its URL. A test registers canned answers with Answer
 * or AnswerOnce before calling the client, then reads back the requests the fake recorded.
 */
#include "link/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "core/format.h"
#include "platform/platform.h"
#include "support/fake_service.h"
#include "support/free_port.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::ErrorBody;
using testsupport::FakeAnswer;
using testsupport::FakeRequest;
using testsupport::FakeService;

constexpr char kPing[] = "/api/v1/ping";
constexpr char kCheckIn[] = "/api/v1/devices/check-in";

// Dereferences the parse result without checking it, so every text passed here must be valid RFC
// 3339.
SystemTime At(const char* text) { return *ParseRFC3339(text); }

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The request's header lines with lower-case names, sorted: the order of
// header lines carries no meaning, their names and values do.
std::vector<std::pair<std::string, std::string>> HeaderSet(const FakeRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) out.emplace_back(Lower(k), v);
  std::sort(out.begin(), out.end());
  return out;
}

// Members initialise in declaration order, so fake is already listening when client is built from
// fake.URL().
class ClientTest : public ::testing::Test {
 protected:
  FakeService fake;
  Client client = NewClient(fake.URL());
  Context ctx = Context::Background();
};

TEST(UserAgentText, NamesVersionAndPlatform) {
  // The expected text is built from platform::OsArch, so this holds on any build; the second check
  // pins the exact platform form only on 64-bit x86 Linux.
  EXPECT_EQ(UserAgent(), "TallywickAgent/0.6.0 (" + platform::OsArch() + ")");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(UserAgent(), "TallywickAgent/0.6.0 (linux/amd64)");
#endif
}

TEST(NewClientTest, RemovesEveryTrailingSlash) {
  // All trailing slashes are removed, not just one, and a path prefix such as /base is kept.
  EXPECT_EQ(NewClient("https://app.example.com///").Server, "https://app.example.com");
  EXPECT_EQ(NewClient("https://app.example.com/base/").Server, "https://app.example.com/base");
  EXPECT_EQ(NewClient("https://app.example.com").Server, "https://app.example.com");
}

TEST_F(ClientTest, EveryEndpointSendsExactlyItsRequest) {
  Health full;
  // Every Health field is set, so the full-health body pins each key and the order they are
  // written in, since bodies are compared as exact strings.
  full.UptimeSeconds = 3600;
  full.Machines = 2;
  full.Meters = 1;
  full.Queued = 5;
  full.LastError = "Ping failed: HTTP 502 from /api/v1/ping";
  full.LastErrorAt = At("2026-12-14T10:00:00.123Z");
  Health bare;  // every omitempty key left out
  Json live = {{"status", "run"}, {"cycleCount", 12}, {"custom", {{"temp", 21.5}}}};
  std::vector<Json> pings = {Json{{"at", "2026-12-14T09:59:00.001Z"}, {"status", "idle"}},
                             Json{{"at", "2026-12-14T09:59:10Z"}, {"partNumber", "A<7>"}}};
  // The expected body keeps this reading's +01:00 offset, so reading objects go out as given and
  // are not rewritten to UTC.
  std::vector<Json> meter = {Json{{"at", "2026-12-14T11:00:00+01:00"}, {"total", 1234.5}, {"rate", 2.25}}};
  // sentAt is expected with seconds as 01.5Z, and lastErrorAt as 00.123Z, so the time encoder
  // writes only the fractional digits it needs.
  SystemTime sent = At("2026-12-14T10:00:01.5Z");

  // Each case pairs a call with the path, bearer token and body that one new request at the fake
  // must carry. An empty token means no Authorization header. The expected bodies show that a
  // "machine" pairing leaves kind out while "meter" sends it, and that bare Health still writes
  // uptimeSeconds and machines at zero.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string path, token;
    std::optional<std::string> body;  // nullopt: no body at all
  } cases[] = {
      {"start pairing, machine",
       [&] { return client.StartPairing(ctx, "Line 3 <east> & co", "windows/amd64", "machine").error(); },
       "/api/v1/devices/pairings", "",
       R"({"deviceName":"Line 3 \u003ceast\u003e \u0026 co","platform":"windows/amd64","agentVersion":"0.6.0"})"},
      {"start pairing, meter",
       [&] { return client.StartPairing(ctx, "PC1", "linux/amd64", "meter").error(); },
       "/api/v1/devices/pairings", "",
       R"({"deviceName":"PC1","platform":"linux/amd64","agentVersion":"0.6.0","kind":"meter"})"},
      {"claim", [&] { return client.Claim(ctx, "pair-secret").error(); }, "/api/v1/devices/pairings/claim",
       "pair-secret", std::nullopt},
      {"ping without data", [&] { return client.Ping(ctx, "tok-1", nullptr); }, kPing, "tok-1", std::nullopt},
      {"ping with data", [&] { return client.Ping(ctx, "tok-1", &live); }, kPing, "tok-1",
       R"({"status":"run","cycleCount":12,"custom":{"temp":21.5}})"},
      {"check-in, full health", [&] { return client.CheckIn(ctx, "tok-2", full).error(); }, kCheckIn, "tok-2",
       R"({"health":{"uptimeSeconds":3600,"machines":2,"meters":1,"queued":5,)"
       R"("lastError":"Ping failed: HTTP 502 from /api/v1/ping","lastErrorAt":"2026-12-14T10:00:00.123Z"}})"},
      {"check-in, bare health", [&] { return client.CheckIn(ctx, "tok-2", bare).error(); }, kCheckIn, "tok-2",
       R"({"health":{"uptimeSeconds":0,"machines":0}})"},
      {"meter check-in", [&] { return client.CheckInMeter(ctx, "tok-m", bare).error(); }, kCheckIn, "tok-m",
       R"({"health":{"uptimeSeconds":0,"machines":0}})"},
      {"late pings", [&] { return client.PingLate(ctx, "tok-1", sent, pings).error(); }, "/api/v1/ping/late",
       "tok-1",
       R"({"sentAt":"2026-12-14T10:00:01.5Z","pings":[{"at":"2026-12-14T09:59:00.001Z","status":"idle"},)"
       R"({"at":"2026-12-14T09:59:10Z","partNumber":"A\u003c7\u003e"}]})"},
      {"meter readings", [&] { return client.SendMeterReadings(ctx, "tok-m", sent, meter).error(); },
       "/api/v1/meters/readings", "tok-m",
       R"({"sentAt":"2026-12-14T10:00:01.5Z","readings":[{"at":"2026-12-14T11:00:00+01:00","total":1234.5,"rate":2.25}]})"},
      {"unpair", [&] { return client.Unpair(ctx, "tok-1"); }, "/api/v1/devices/unpair", "tok-1",
       std::nullopt},
  };

  // Answer keeps a {} reply registered for the path. The count is taken before the call, so
  // exactly one new request is checked even when earlier cases used the same path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Answer(c.path, {.body = "{}"});
    size_t before = fake.Requests(c.path).size();
    Error err = c.call();
    ASSERT_FALSE(err) << err.text();
    auto reqs = fake.Requests(c.path);
    ASSERT_EQ(reqs.size(), before + 1);
    const FakeRequest& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path);
    // These headers and no others: Host, User-Agent and Content-Length always, with Content-Length
    // 0 when there is no body; Content-Type only with a body; Authorization only with a token.
    std::vector<std::pair<std::string, std::string>> want = {
        {"host", "127.0.0.1:" + std::to_string(fake.Port())},
        {"user-agent", UserAgent()},
        {"content-length", std::to_string(c.body ? c.body->size() : 0)},
    };
    if (c.body) want.emplace_back("content-type", "application/json");
    if (!c.token.empty()) want.emplace_back("authorization", "Bearer " + c.token);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(HeaderSet(r), want);
    // For nullopt this expects an empty body, and the absent Content-Type above confirms that no
    // JSON was sent.
    EXPECT_EQ(r.body, c.body.value_or(""));
  }
}

TEST_F(ClientTest, TrailingSlashNeverDoublesTheSlash) {
  // Three trailing slashes on the server URL must still give one slash before the path.
  Client c = NewClient(fake.URL() + "///");
  fake.Answer(kPing, {});
  ASSERT_FALSE(c.Ping(ctx, "t", nullptr));
  auto r = fake.WaitForRequest(kPing, 1, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "/api/v1/ping");
}

TEST_F(ClientTest, PairingAnswer) {
  struct Case {
    std::string body;
    // The interval the client must report: the server's value when positive, and otherwise 3, as
    // the zero, missing and -2 cases show.
    int poll;
  } cases[] = {
      {R"({"code":"K7Q-2M4","secret":"s3","expiresAt":"2026-12-14T10:10:00.25+01:00","pollSeconds":5})", 5},
      {R"({"code":"K7Q-2M4","secret":"s3","expiresAt":"2026-12-14T10:10:00.25+01:00","pollSeconds":0})", 3},
      {R"({"code":"K7Q-2M4","secret":"s3","expiresAt":"2026-12-14T10:10:00.25+01:00"})", 3},
      {R"({"code":"K7Q-2M4","secret":"s3","expiresAt":"2026-12-14T10:10:00.25+01:00","pollSeconds":-2})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // AnswerOnce queues one reply, so each call sees its own case's body.
    fake.AnswerOnce("/api/v1/devices/pairings", {.body = c.body});
    auto p = client.StartPairing(ctx, "PC", "linux/amd64", "machine");
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Code, "K7Q-2M4");
    EXPECT_EQ(p->Secret, "s3");
    // The answer's +01:00 offset is applied: 10:10:00.25 local comes back as 09:10:00.25 UTC, with
    // the fraction kept.
    EXPECT_EQ(p->ExpiresAt, At("2026-12-14T09:10:00.25Z"));
    EXPECT_EQ(p->PollSeconds, c.poll);
  }
}

TEST_F(ClientTest, ClaimAnswer) {
  // The answer also carries an unknown key, extra, holding an array; decoding must ignore it
  // rather than fail.
  fake.Answer("/api/v1/devices/pairings/claim",
              {.body = R"({"result":"paired","kind":"meter","token":"dev-tok","machineId":"m1",)"
                       R"("machineName":"Press 4","intervalSeconds":30,"meterId":"e1","meterName":"Main",)"
                       R"("utility":"electricity","unit":"kWh","rateUnit":"kW","extra":[1,2]})"});
  auto c = client.Claim(ctx, "secret");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->Result, "paired");
  EXPECT_EQ(c->Kind, "meter");
  EXPECT_EQ(c->Token, "dev-tok");
  EXPECT_EQ(c->MachineID, "m1");
  EXPECT_EQ(c->MachineName, "Press 4");
  EXPECT_EQ(c->IntervalSeconds, 30);
  EXPECT_EQ(c->MeterID, "e1");
  EXPECT_EQ(c->MeterName, "Main");
  EXPECT_EQ(c->Utility, "electricity");
  EXPECT_EQ(c->Unit, "kWh");
  EXPECT_EQ(c->RateUnit, "kW");
}

TEST_F(ClientTest, CheckInAnswers) {
  fake.AnswerOnce(
      kCheckIn, {.body = R"({"machineId":"m1","machineName":"Press 4","intervalSeconds":15,)"
                         R"("plan":{"metrics":true,"minPingIntervalSeconds":10},"latestVersion":"0.7.0"})"});
  auto m = client.CheckIn(ctx, "t", Health{});
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->MachineID, "m1");
  EXPECT_EQ(m->MachineName, "Press 4");
  EXPECT_EQ(m->IntervalSeconds, 15);
  EXPECT_TRUE(m->Plan.Metrics);
  EXPECT_EQ(m->Plan.MinPingIntervalSeconds, 10);
  EXPECT_EQ(m->LatestVersion, "0.7.0");

  // Keys the answer lacks keep their zero values.
  fake.AnswerOnce(kCheckIn, {.body = R"({"machineName":"Press 5"})"});
  // The second AnswerOnce reply serves this call, because the first was used up by the call above.
  m = client.CheckIn(ctx, "t", Health{});
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->MachineName, "Press 5");
  EXPECT_EQ(m->IntervalSeconds, 0);
  EXPECT_FALSE(m->Plan.Metrics);
  EXPECT_EQ(m->LatestVersion, "");

  struct Case {
    std::string body;
    // nullopt when the answer holds an explicit null or lacks the key; both leave RateHoursInTotal
    // empty.
    std::optional<double> rate_hours;
  } meters[] = {
      {R"({"meterId":"e1","meterName":"Main","utility":"gas","unit":"m3","rateUnit":"m3/h",)"
       R"("rateHoursInTotal":0.5,"plan":{"energy":true},"latestVersion":"0.6.1"})",
       0.5},
      {R"({"meterId":"e1","meterName":"Main","utility":"gas","unit":"m3","rateUnit":"m3/h",)"
       R"("rateHoursInTotal":null,"plan":{"energy":true},"latestVersion":"0.6.1"})",
       std::nullopt},
      {R"({"meterId":"e1","meterName":"Main","utility":"gas","unit":"m3","rateUnit":"m3/h",)"
       R"("plan":{"energy":true},"latestVersion":"0.6.1"})",
       std::nullopt},
  };
  for (const auto& c : meters) {
    SCOPED_TRACE(c.body);
    fake.AnswerOnce(kCheckIn, {.body = c.body});
    auto e = client.CheckInMeter(ctx, "t", Health{});
    ASSERT_TRUE(e.ok()) << e.error().text();
    EXPECT_EQ(e->MeterID, "e1");
    EXPECT_EQ(e->MeterName, "Main");
    EXPECT_EQ(e->Utility, "gas");
    EXPECT_EQ(e->Unit, "m3");
    EXPECT_EQ(e->RateUnit, "m3/h");
    EXPECT_EQ(e->RateHoursInTotal, c.rate_hours);
    EXPECT_TRUE(e->Plan.Energy);
    EXPECT_EQ(e->LatestVersion, "0.6.1");
  }
}

TEST_F(ClientTest, BatchAnswers) {
  fake.Answer(
      "/api/v1/ping/late",
      {.body = R"({"received":3,"statusChanges":1,"metricsRecorded":2,"tooOld":1,)"
               R"("rejected":[{"index":0,"message":"status unknown"},{"index":2,"message":"bad time"}]})"});
  // The client reports the server's counts as they stand, even when they do not match the single
  // ping sent.
  auto late = client.PingLate(ctx, "t", SystemNow(), {Json{{"at", "2026-12-14T10:00:00Z"}}});
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(late->Received, 3);
  EXPECT_EQ(late->StatusChanges, 1);
  EXPECT_EQ(late->MetricsRecorded, 2);
  EXPECT_EQ(late->TooOld, 1);
  ASSERT_EQ(late->Rejected.size(), 2u);
  EXPECT_EQ(late->Rejected[0].Index, 0);
  EXPECT_EQ(late->Rejected[0].Message, "status unknown");
  EXPECT_EQ(late->Rejected[1].Index, 2);

  // A rejected value of null must decode to an empty list, not to an error.
  fake.Answer(
      "/api/v1/meters/readings",
      {.body = R"({"received":6,"counted":1,"reset":1,"jump":1,"stale":1,"tooOld":1,"rejected":null})"});
  auto mr = client.SendMeterReadings(ctx, "t", SystemNow(), {});
  ASSERT_TRUE(mr.ok()) << mr.error().text();
  EXPECT_EQ(mr->Received, 6);
  EXPECT_EQ(mr->Counted, 1);
  EXPECT_EQ(mr->Reset, 1);
  EXPECT_EQ(mr->Jump, 1);
  EXPECT_EQ(mr->Stale, 1);
  EXPECT_EQ(mr->TooOld, 1);
  EXPECT_TRUE(mr->Rejected.empty());
}

TEST_F(ClientTest, AnswersThatDoNotDecodeAreErrors) {
  // These are answered without a status, like the successful cases above. The failure must
  // therefore be a plain decode error, not an HTTPError, prefixed with the path. A number where a
  // string belongs also fails, so decoding checks each key's type.
  const char* bodies[] = {
      "",                                       // nothing at all
      "not json",                               //
      "[]",                                     // not an object
      R"({"machineName":7})",                   // a key of the wrong kind
      R"({"plan":"gold"})",                     // a record that is not an object
      R"({"machineName":"Press 4"} trailing)",  // more than one value
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    fake.AnswerOnce(kCheckIn, {.body = body});
    auto got = client.CheckIn(ctx, "t", Health{});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().As<HTTPError>(), nullptr);
    EXPECT_TRUE(got.error().text().starts_with("reading the answer from /api/v1/devices/check-in: "))
        << got.error().text();
  }
}

TEST_F(ClientTest, AnswersAreReadUpTo64KiB) {
  // {"machineName":"xxx...x"} padded to exactly the limit, then one byte more.
  std::string head = R"({"machineName":")", tail = R"("})";
  // The head is 16 bytes and the tail 2, so 65518 x characters bring the body to exactly
  // kMaxAnswerBytes, which must still decode.
  std::string fits = head + std::string(kMaxAnswerBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  fake.AnswerOnce(kCheckIn, {.body = fits});
  auto ok = client.CheckIn(ctx, "t", Health{});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->MachineName.size(), kMaxAnswerBytes - head.size() - tail.size());

  // One byte over tests the exact boundary, and 1 MiB over checks that a much larger answer fails
  // the same way, as a non-HTTP error.
  for (size_t extra : {size_t{1}, size_t{1} << 20}) {
    std::string over = head + std::string(kMaxAnswerBytes - head.size() - tail.size() + extra, 'x') + tail;
    fake.AnswerOnce(kCheckIn, {.body = over});
    auto got = client.CheckIn(ctx, "t", Health{});
    ASSERT_FALSE(got.ok()) << "an answer of " << over.size() << " bytes decoded";
    EXPECT_EQ(got.error().As<HTTPError>(), nullptr);
  }
}

TEST_F(ClientTest, NonSuccessAnswersBecomeHTTPErrors) {
  struct Case {
    const char* name;
    const char* path;
    FakeAnswer answer;
    // text is the expected Error text. message and request_id are the HTTPError fields, left empty
    // when the body is not a well-formed error body.
    std::string text, message, request_id;
  } cases[] = {
      {"401 with an error body",
       kPing,
       {.status = 401, .body = ErrorBody("unauthorized", "token revoked", "req-401")},
       "the server no longer accepts this device's token",
       "token revoked",
       "req-401"},
      {"500 with message and body request ID",
       kPing,
       {.status = 500, .body = ErrorBody("internal", "database unavailable", "req-body")},
       "database unavailable (HTTP 500, request req-body)",
       "database unavailable",
       "req-body"},
      {"header request ID wins over the body's",
       kCheckIn,
       {.status = 503,
        .headers = {{"X-Request-Id", "req-head"}},
        .body = ErrorBody("busy", "try later", "req-body")},
       "try later (HTTP 503, request req-head)",
       "try later",
       "req-head"},
      {"502 with a body that is no error body",
       kPing,
       {.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = "<html>Bad Gateway</html>"},
       "HTTP 502 from /api/v1/ping",
       "",
       ""},
      {"error body of the wrong shape",
       kPing,
       {.status = 400, .body = R"({"error":{"message":42,"requestId":"r"}})"},
       "HTTP 400 from /api/v1/ping",
       "",
       ""},
      {"404 without a body", kCheckIn, {.status = 404}, "HTTP 404 from /api/v1/devices/check-in", "", ""},
      {"a redirect is not followed",
       kPing,
       {.status = 302, .headers = {{"Location", "/api/v1/elsewhere"}}},
       "HTTP 302 from /api/v1/ping",
       "",
       ""},
  };
  // Expected texts take three forms. A 401 always gives the fixed revoked-token text. A
  // well-formed error body gives "message (HTTP status, request id)". Anything else, including an
  // error body with a non-string message, gives "HTTP status from path". An X-Request-Id header
  // takes precedence over the body's requestId.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.AnswerOnce(c.path, c.answer);
    // Seeded with "stale" so the test proves Ping overwrites it: with the answer's request ID, or
    // with empty when there is none.
    std::string request_id = "stale";
    Error err;
    if (std::string(c.path) == kPing) {
      // Ping is the only call here that reports the request ID through an out-parameter, so only
      // its cases check request_id afterwards.
      err = client.Ping(ctx, "t", nullptr, &request_id);
    } else {
      err = client.CheckIn(ctx, "t", Health{}).error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.text);
    const HTTPError* he = err.As<HTTPError>();
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, c.answer.status);
    EXPECT_EQ(he->Message, c.message);
    EXPECT_EQ(he->RequestID, c.request_id);
    EXPECT_EQ(he->Path, c.path);
    if (std::string(c.path) == kPing) {
      EXPECT_EQ(request_id, c.request_id);
    }

    // Only a 401 maps to the token-revoked sentinel. Both Is and As must still find the sentinel
    // and the HTTPError through two layers of %w wrapping.
    bool revoked = c.answer.status == 401;
    EXPECT_EQ(err.Is(errTokenRevoked()), revoked);
    Error wrapped = Errorf("sending for %s: %w", "Press 4", Errorf("ping for %s failed: %w", "Press 4", err));
    EXPECT_EQ(wrapped.Is(errTokenRevoked()), revoked);
    EXPECT_NE(wrapped.As<HTTPError>(), nullptr);
  }
  // The 302's Location was never requested, so redirects end the call as an HTTPError.
  EXPECT_TRUE(fake.Requests("/api/v1/elsewhere").empty());
}

// The sentinel matches by identity, not by text: a new error with the same words does not match,
// nor does the cancellation sentinel.
TEST_F(ClientTest, TokenRevokedIsOnlyItsOwnSentinel) {
  fake.AnswerOnce(kPing, {.status = 401});
  Error err = client.Ping(ctx, "t", nullptr);
  EXPECT_TRUE(err.Is(errTokenRevoked()));
  EXPECT_FALSE(err.Is(Error::New("the server no longer accepts this device's token")));
  EXPECT_FALSE(err.Is(ErrCanceled()));
}

TEST_F(ClientTest, RequestIDOfASuccess) {
  // A success with X-Request-Id reports it. A later success without the header resets id to empty
  // rather than leaving the previous value.
  fake.Answer(kPing, {.status = 204, .headers = {{"X-Request-Id", "req-77"}}});
  std::string id;
  ASSERT_FALSE(client.Ping(ctx, "t", nullptr, &id));
  EXPECT_EQ(id, "req-77");
  fake.Answer(kPing, {.status = 200});
  ASSERT_FALSE(client.Ping(ctx, "t", nullptr, &id));
  EXPECT_EQ(id, "");
}

TEST_F(ClientTest, DroppedConnectionIsAnErrorWithoutAnswer) {
  // drop closes the connection without a reply. The result is a transport error prefixed with Post
  // and the quoted URL, and id is cleared even though no answer arrived.
  fake.Answer(kPing, {.drop = true});
  std::string id = "stale";
  Error err = client.Ping(ctx, "t", nullptr, &id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<HTTPError>(), nullptr);
  EXPECT_FALSE(err.Is(ErrCanceled()));
  EXPECT_EQ(id, "");
  EXPECT_TRUE(err.text().starts_with("Post \"" + fake.URL() + "/api/v1/ping\": ")) << err.text();
}

TEST(ClientNoServer, RefusedConnectionIsAnError) {
  // FreePort supplies a port with no listener, so the connection is refused and fails the same way
  // as a dropped one.
  Client c = NewClient("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  Error err = c.Ping(Context::Background(), "t", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<HTTPError>(), nullptr);
  EXPECT_TRUE(err.text().starts_with("Post \"" + c.Server + "/api/v1/ping\": ")) << err.text();
}

TEST_F(ClientTest, CancellingTheContextAbortsTheRequest) {
  // The 60s delay outlasts the test, so only the cancellation can end the call quickly.
  fake.Answer(kPing, {.delay = 60s});
  Context c = ctx.WithCancel();
  // The jthread joins when it leaves scope, so the canceller has finished before the test returns.
  std::jthread canceller([&] {
    // Cancel once the request is surely in flight.
    if (fake.WaitForRequest(kPing, 1, 10s)) c.Cancel();
  });
  Error err = client.Ping(c, "t", nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.text();
  // The cancellation error keeps the Post-and-URL prefix and ends in "context canceled".
  EXPECT_EQ(err.text(), "Post \"" + fake.URL() + "/api/v1/ping\": context canceled");
}

TEST_F(ClientTest, AContextDoneBeforehandSendsNothing) {
  Context canceled = ctx.WithCancel();
  canceled.Cancel();
  EXPECT_TRUE(client.Ping(canceled, "t", nullptr).Is(ErrCanceled()));
  // A deadline already in the past yields ErrDeadlineExceeded. Like the cancelled context, it must
  // keep both calls from reaching the fake.
  Context expired = ctx.WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(client.Unpair(expired, "t").Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ClientTest, SlowAnswerEndsAtTheCallersDeadline) {
  fake.Answer(kCheckIn, {.body = "{}", .delay = 60s});
  // The caller's 300ms deadline ends the call, and the result is the deadline sentinel, not an
  // HTTPError.
  auto got = client.CheckIn(ctx.WithTimeout(300ms), "t", Health{});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded())) << got.error().text();
  EXPECT_EQ(got.error().As<HTTPError>(), nullptr);
}

TEST_F(ClientTest, SlowAnswerEndsAtTheClientsOwnLimit) {
  fake.Answer(kPing, {.delay = 60s});
  // The copy has its own Timeout of 300ms, shorter than the context's 60s, so it fires first. Its
  // error is not the deadline sentinel but text giving the limit in seconds, with 300ms shown as
  // 0.3s.
  Client c = client;
  c.Timeout = 300ms;
  Error err = c.Ping(ctx.WithTimeout(60s), "t", nullptr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(err.text(), "Post \"" + fake.URL() + "/api/v1/ping\": no answer within 0.3s");
}

TEST_F(ClientTest, PlainHttpOnlyForLocalhost) {
  // Plain http to localhost is allowed and reaches the fake. Other hosts over http, and any other
  // scheme, are refused before sending, so the total request count stays at 1.
  std::string port = std::to_string(fake.Port());
  fake.Answer(kPing, {});
  EXPECT_FALSE(NewClient("http://localhost:" + port).Ping(ctx, "t", nullptr));
  EXPECT_EQ(fake.Requests(kPing).size(), 1u);

  for (std::string server :
       {std::string("http://example.com"), "http://10.0.0.1:" + port, "ftp://127.0.0.1:" + port}) {
    SCOPED_TRACE(server);
    Error err = NewClient(server).Ping(ctx, "t", nullptr);
    // %q quotes the full request URL, matching the Post prefix of the other transport errors.
    EXPECT_EQ(err.text(), Sprintf("Post %q: only https:// is allowed (http:// only for localhost)",
                                  server + "/api/v1/ping"));
  }
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(ClientTest, TokenCannotAddHeaderLines) {
  // A CR LF in the token would start a new header line. The client refuses the header value, and
  // the fake records no request.
  Error err = client.Ping(ctx, "tok\r\nX-Admin: yes", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("invalid header field value for \"Authorization\""), std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(ClientTest, ManyRequestsAtOnce) {
  // Eight threads each ping with their own token while the 50ms delay holds each answer open. The
  // inner block's jthreads all join at its end, before errs is read.
  fake.Answer(kPing, {.delay = 50ms});
  constexpr int kN = 8;
  Error errs[kN];
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kN; i++) {
      ts.emplace_back([&, i] { errs[i] = client.Ping(ctx, "tok-" + std::to_string(i), nullptr); });
    }
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.text();
  auto reqs = fake.Requests(kPing);
  ASSERT_EQ(reqs.size(), size_t{kN});
  std::vector<std::string> tokens;
  for (const auto& r : reqs) tokens.push_back(r.Header("Authorization"));
  // Sorting lines tokens up with the loop below because tok-0 to tok-7 have single digits, so
  // string order matches index order.
  std::sort(tokens.begin(), tokens.end());
  for (int i = 0; i < kN; i++) EXPECT_EQ(tokens[i], "Bearer tok-" + std::to_string(i));
}

}  // namespace
}  // namespace tallywick
