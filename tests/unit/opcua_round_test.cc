// The OPC UA rules without a server: choosing an endpoint, the texts of
// failures and of single values, and turning data values into Values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/context.h"
#include "core/format.h"
#include "devices/opcua_checks.h"
#include "devices/opcua_errors.h"
#include "devices/opcua_read.h"
#include "protocols/opcua/value_text.h"
#include "devices/opcua_session.h"
#include "platform/tcp_conn.h"
#include "protocols/opcua/policy_uris.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"

namespace tallywick {
namespace {

using opcua::EndpointDescription;
using opcua::SecurityMode;

// Spelled out here rather than taken from opcua's policy constants. The outdated-policy case pairs
// it with kSign so that the only signed endpoint uses it, and the expected text names it by its
// short form, Basic256.
constexpr std::string_view kBasic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

// Sets only the URL, the mode and the policy. Callers in the endpoint test pass a short label as
// the URL, so that endpointUrl shows which entry pickEndpoint chose.
EndpointDescription Ep(SecurityMode mode, std::string_view policy, std::string url = "opc.tcp://a:4840") {
  EndpointDescription e;
  e.endpointUrl = std::move(url);
  e.securityMode = mode;
  e.securityPolicyUri = std::string(policy);
  return e;
}

// With "encrypt" and no user, the result passes validation as the "plain" row shows. Its Endpoint
// is the address that the explained timeouts quote. PollMS 1000 sits inside the accepted 100 ms to
// 60 s window.
Connection Opc(const std::string& security, const std::string& user = "") {
  Connection c;
  c.Name = "Line server";
  c.Type = "opcua";
  c.Endpoint = "opc.tcp://10.0.0.5:4840";
  c.Security = security;
  c.User = user;
  c.PollMS = 1000;
  return c;
}

// Each connection row changes one field of a valid "encrypt" connection and expects the exact text
// from validateOPCUA, where empty text means the connection passes. The node rows then check node
// id syntax, length and the address fields that OPC UA points must not use.
TEST(OpcuaChecks, ConnectionsAndNodeIds) {
  const std::string address =
      "the address looks like opc.tcp://host:port, for example opc.tcp://10.0.0.5:4840";
  // Copies the valid base connection and applies one change to it. Any failure in a row then comes
  // from that single field.
  auto with = [](auto change) {
    Connection c = Opc("encrypt");
    change(c);
    return c;
  };
  struct ConnCase {
    std::string name;
    Connection c;
    std::string err;
  } conns[] = {
      {"plain", Opc("encrypt"), ""},
      {"scheme in upper case", with([](Connection& c) { c.Endpoint = "OPC.TCP://plc:4840"; }), ""},
      {"IPv6 and a path", with([](Connection& c) { c.Endpoint = "opc.tcp://[fe80::1]:4840/UA/Server"; }), ""},
      {"spaces around", with([](Connection& c) { c.Endpoint = "  opc.tcp://plc:4840 "; }), ""},
      {"no host", with([](Connection& c) { c.Endpoint = "opc.tcp://:4840"; }), address},
      {"another scheme", with([](Connection& c) { c.Endpoint = "http://plc:4840"; }), address},
      {"no scheme", with([](Connection& c) { c.Endpoint = "plc:4840"; }), address},
      {"a port that is no number", with([](Connection& c) { c.Endpoint = "opc.tcp://plc:48a0"; }), address},
      {"a control character", with([](Connection& c) { c.Endpoint = "opc.tcp://pl\nc:4840"; }), address},
      {"301 bytes", with([](Connection& c) { c.Endpoint = "opc.tcp://" + std::string(287, 'a') + ":4840"; }),
       address},
      {"300 bytes", with([](Connection& c) { c.Endpoint = "opc.tcp://" + std::string(285, 'a') + ":4840"; }),
       ""},
      {"security", Opc("secret"), "pick the security"},
      {"long user", with([](Connection& c) {
         // A 101-character user is one past the 100 limit. The password is set so that the length
         // rule, not the missing-password rule, produces the error.
         c.User = std::string(101, 'u');
         c.Password = "x";
       }),
       "the user name can be at most 100 characters"},
      {"user without password", with([](Connection& c) { c.User = "operator"; }),
       "give the password for that user name"},
      {"poll too fast", with([](Connection& c) { c.PollMS = 99; }), "read every 100 ms to 60 s"},
      {"poll too slow", with([](Connection& c) { c.PollMS = 60001; }), "read every 100 ms to 60 s"},
  };
  // The row name is streamed into the message so a failing expectation identifies its row.
  for (const ConnCase& tc : conns) EXPECT_EQ(validateOPCUA(tc.c).text(), tc.err) << tc.name;

  // Builds a point with only Node set; Offset and Type keep their defaults.
  auto node = [](std::string id) {
    Point p;
    p.Node = std::move(id);
    return p;
  };
  // Both points carry a valid node id. One adds an Offset and the other a register DataType, and
  // each is refused with the same text, so any address-style field fails even beside a good node
  // id.
  Point addressed = node("i=85");
  addressed.Offset = 3;
  Point typed = node("i=85");
  typed.Type = DataType("uint16");
  // "ns=2;s=" is 7 characters, so 394 x's make 401, one over the 400 limit. The blank "  " gets
  // "give the node id" rather than the format message, so blank input counts as missing. A
  // namespace of 123456, a non-numeric i= and an unknown x= form all share the format message.
  struct NodeCase {
    Point p;
    std::string err;
  } nodes[] = {
      {node("i=85"), ""},
      {node("ns=2;s=Line1.Running"), ""},
      {node("ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a"), ""},
      {node("ns=3;b=M/RbKBsRVkePCePcx24oRA=="), ""},
      {node("ns=2;x=1"), "\"ns=2;x=1\" is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001"},
      {node("s="), "\"s=\" is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001"},
      {node("ns=123456;i=1"),
       "\"ns=123456;i=1\" is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001"},
      {node("i=abc"), "\"i=abc\" is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001"},
      {node("  "), "give the node id"},
      {node("ns=2;s=" + std::string(394, 'x')), "node ids can be at most 400 characters"},
      {addressed, "OPC UA values are found by node id, not address"},
      {typed, "OPC UA values are found by node id, not address"},
  };
  for (const NodeCase& tc : nodes) EXPECT_EQ(validateNode(tc.p).text(), tc.err) << tc.p.Node;
}

// pickEndpoint matches the connection's security to an endpoint's mode, then ranks policies by
// preference. When nothing fits, it builds a text from what the server offers.
TEST(OpcuaEndpoint, PicksByModeAndPolicyPreferenceOrExplainsWhatIsOffered) {
  const auto kNone = SecurityMode::kNone, kSign = SecurityMode::kSign, kEnc = SecurityMode::kSignAndEncrypt;
  // Server order lists aes128 before Basic256Sha256 for sign and PSS before aes128 for encrypt.
  // Picking "sign-b256" and "enc-pss" therefore shows preference overriding list order.
  const std::vector<EndpointDescription> all = {
      Ep(kNone, opcua::kPolicyNone, "none"),
      Ep(kSign, opcua::kPolicyAes128Sha256RsaOaep, "sign-aes128"),
      Ep(kSign, opcua::kPolicyBasic256Sha256, "sign-b256"),
      Ep(kEnc, opcua::kPolicyAes256Sha256RsaPss, "enc-pss"),
      Ep(kEnc, opcua::kPolicyAes128Sha256RsaOaep, "enc-aes128"),
  };
  // The rows cover several rules. An unknown security word such as "paranoid" is treated as
  // encrypt. Offered modes are labelled once each, in server order. An empty list leaves the text
  // ending after "it offers ". A mode is never upgraded: "sign" fails even though an encrypted
  // Basic256Sha256 endpoint exists. A rejected policy drops the standard SecurityPolicy# prefix,
  // and a URI outside that prefix is quoted whole.
  struct Case {
    std::string name;
    std::vector<EndpointDescription> eps;
    std::string security;
    std::string url;  // the chosen endpoint's, or empty
    std::string err;
  } cases[] = {
      {"encrypt prefers the better policy over the server's order", all, "encrypt", "enc-pss", ""},
      {"sign prefers Basic256Sha256", all, "sign", "sign-b256", ""},
      {"none", all, "none", "none", ""},
      {"an unknown value wants encryption", all, "paranoid", "enc-pss", ""},
      {"encrypt against a plain server",
       {Ep(kNone, opcua::kPolicyNone)},
       "encrypt",
       "",
       "the server doesn't offer encrypted; it offers No security"},
      {"labels once each, in the server's order",
       {Ep(kSign, opcua::kPolicyBasic256Sha256), Ep(kNone, opcua::kPolicyNone),
        Ep(kSign, opcua::kPolicyAes128Sha256RsaOaep)},
       "encrypt",
       "",
       "the server doesn't offer encrypted; it offers Signed only, No security"},
      {"none against a secured-only server",
       {Ep(kEnc, opcua::kPolicyBasic256Sha256)},
       "none",
       "",
       "the server doesn't offer no security; it offers Encrypted"},
      {"sign with an outdated policy only",
       {Ep(kNone, opcua::kPolicyNone), Ep(kSign, kBasic256), Ep(kEnc, opcua::kPolicyBasic256Sha256)},
       "sign",
       "",
       "the server offers this security only with Basic256, which is outdated; turn on Basic256Sha256 on the "
       "server"},
      {"a policy outside the standard prefix is named whole",
       {Ep(kEnc, "urn:vendor:policy#Fancy")},
       "encrypt",
       "",
       "the server offers this security only with urn:vendor:policy#Fancy, which is outdated; turn on "
       "Basic256Sha256 on the server"},
      {"no endpoints at all", {}, "encrypt", "", "the server doesn't offer encrypted; it offers "},
  };
  // SCOPED_TRACE attaches the row name to every failure inside this iteration.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = pickEndpoint(tc.eps, Opc(tc.security));
    if (tc.err.empty()) {
      // An ASSERT failure returns from the whole test body, so later rows are skipped once one row
      // fails here.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->endpointUrl, tc.url);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), tc.err);
      // Every pick failure carries an OpcErrorDetail, including the outdated-policy texts.
      EXPECT_NE(got.error().As<OpcErrorDetail>(), nullptr);
    }
  }
}

TEST(OpcuaErrors, ExplainGivesEachFailureItsText) {
  // The "opcua: ActivateSession" prefix never shows in the explained text, as the
  // "BadTooManySessions" row shows.
  auto status = [](uint32_t code) { return opcua::StatusError("opcua: ActivateSession", code); };
  // An error already made by opcError keeps its text under a wrapping prefix, while a plain error
  // passes through unchanged.
  const Error already = opcError("the server sent no certificate");
  const Error other = Error::New("connection refused");
  // Certificate and policy codes set rejected. The user-name and anonymous texts come from the
  // 0x801F/0x8021 and 0x8020 codes, and those rows set a user to match. Other codes fall back to
  // the status name, or to 8-digit upper-case hex when unnamed. A deadline and a socket timeout
  // both become "no answer from" plus the connection's Endpoint.
  struct Case {
    std::string name;
    Error err;
    std::string user;
    std::string text;
    bool rejected;
  } cases[] = {
      {"untrusted certificate", status(0x801A0000), "",
       "the server refused this agent's certificate (BadCertificateUntrusted)", true},
      {"security checks", status(0x80130000), "",
       "the server refused this agent's certificate (BadSecurityChecksFailed)", true},
      {"invalid certificate", status(0x80120000), "",
       "the server refused this agent's certificate (BadCertificateInvalid)", true},
      {"uri", status(0x80170000), "",
       "the server refused this agent's certificate (BadCertificateUriInvalid)", true},
      {"use", status(0x80180000), "",
       "the server refused this agent's certificate (BadCertificateUseNotAllowed)", true},
      {"revocation", status(0x801B0000), "",
       "the server refused this agent's certificate (BadCertificateRevocationUnknown)", true},
      {"issuer revocation", status(0x801C0000), "",
       "the server refused this agent's certificate (BadCertificateIssuerRevocationUnknown)", true},
      {"policy", status(0x80550000), "",
       "the server refused this agent's certificate (BadSecurityPolicyRejected)", true},
      {"password", status(0x801F0000), "operator",
       "the server refused the user name or password (BadUserAccessDenied)", false},
      {"token rejected", status(0x80210000), "operator",
       "the server refused the user name or password (BadIdentityTokenRejected)", false},
      {"anonymous", status(0x80200000), "", "the server refused anonymous sign-in (BadIdentityTokenInvalid)",
       false},
      {"other code", status(0x80560000), "", "BadTooManySessions", false},
      {"unnamed code", status(0x8FFF0000), "", "0x8FFF0000", false},
      {"deadline", Errorf("opcua: reading: %w", ErrDeadlineExceeded()), "",
       "no answer from opc.tcp://10.0.0.5:4840", false},
      {"socket timeout", ErrIOTimeout(), "", "no answer from opc.tcp://10.0.0.5:4840", false},
      {"already explained", Errorf("while dialing: %w", already), "",
       "while dialing: the server sent no certificate", false},
      {"anything else", other, "", "connection refused", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c = Opc("encrypt", tc.user);
    Error got = explain(tc.err, c);
    EXPECT_EQ(got.text(), tc.text);
    const OpcErrorDetail* d = got.As<OpcErrorDetail>();
    // A missing detail counts as not rejected, so only rows that attach a detail with rejected set
    // can pass as true.
    EXPECT_EQ(d && d->rejected, tc.rejected);
    // What was explained stays reachable underneath.
    EXPECT_TRUE(got.Is(tc.err));
  }
  // An empty Error stays empty after explain, which the test checks through its conversion to
  // false.
  EXPECT_FALSE(explain(Error{}, Opc("none")));
}

// valueError groups per-value codes into reader texts, adding the status name in brackets.
// Unlisted codes give just the name, or hex when the code has no name.
TEST(OpcuaErrors, ValueErrorsAndStatusNames) {
  struct Case {
    uint32_t code;
    std::string text;
  } cases[] = {
      {0x80340000, "no such node on the server (BadNodeIdUnknown)"},
      {0x80330000, "no such node on the server (BadNodeIdInvalid)"},
      {0x801F0000, "the server doesn't let this agent read it (BadUserAccessDenied)"},
      {0x803A0000, "the server doesn't let this agent read it (BadNotReadable)"},
      {0x80320000, "the server has no value yet (BadWaitingForInitialData)"},
      {0x80350000, "a folder or object, not a value (BadAttributeIdInvalid)"},
      {0x40920000, "the server marks the value uncertain (UncertainInitialValue)"},
      {0x408F0000, "the server marks the value uncertain (UncertainNoCommunicationLastUsableValue)"},
      {0x80020000, "BadInternalError"},
      {0x81FF0000, "0x81FF0000"},
  };
  for (const Case& tc : cases) EXPECT_EQ(valueError(tc.code), tc.text) << std::hex << tc.code;
  // statusText alone yields the bare name or hex, with no explanation around it.
  EXPECT_EQ(statusText(0x80340000), "BadNodeIdUnknown");
  EXPECT_EQ(statusText(0x81FF0000), "0x81FF0000");
}

// Builds a single-element, non-array DataValue with hasValue set. The status defaults to 0, which
// these tests treat as good.
opcua::DataValue Scalar(uint8_t type, opcua::Scalar s, uint32_t status = 0) {
  opcua::DataValue dv;
  dv.hasValue = true;
  dv.status = status;
  dv.value.type = type;
  dv.value.values.push_back(std::move(s));
  return dv;
}

// Runs with the zone set for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset is needed after setenv so that local-time conversion picks up the new TZ.
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Records whether TZ existed, so TearDown can restore an unset variable as unset. It then forces
  // UTC so date texts do not depend on the machine's zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    saved_ = tz ? tz : "";
    Zone("UTC");
  }
  // Restores the saved zone and calls tzset again so later tests see it.
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // had_ tells TearDown whether saved_ holds a real value to put back or TZ must be unset.
  bool had_ = false;
  std::string saved_;
};

using OpcuaValue = ZoneTest;

// The expected Value reads as number, ok, error text, text and type label. Only numeric and
// Boolean kinds are ok, and Boolean also carries "true"/"false" as text. String, localized and
// date kinds keep their text with an error, while other kinds give only "X, not a number". Any
// uncertain or bad status replaces the result with valueError's text and an empty type, even when
// a value is present.
TEST_F(OpcuaValue, EveryKindOfDataValue) {
  using namespace opcua;
  // OPC UA DateTime counts 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr int64_t k2024 = 133486382450000000LL;  // 2024-01-02 03:04:05 UTC
  // Pushing a second element and setting isArray makes a two-element list.
  DataValue array = Scalar(kDouble, 1.5);
  array.value.isArray = true;
  array.value.values.push_back(2.5);
  // isArray with no elements is still refused as a list and keeps its Int32 label.
  DataValue emptyArray;
  emptyArray.hasValue = true;
  emptyArray.value.type = kInt32;
  emptyArray.value.isArray = true;
  // A single element is refused once dimensions is set, so dimensions alone mark a value as a
  // list.
  DataValue matrix = Scalar(kInt32, int64_t{1});
  matrix.value.dimensions = {1, 1};
  DataValue noValue;
  // hasValue is set but the variant keeps its default type with no elements, and it reads as "no
  // value" just like a missing value.
  DataValue nullVariant;
  nullVariant.hasValue = true;
  struct Case {
    std::string name;
    DataValue dv;
    Value want;
  } cases[] = {
      {"true", Scalar(kBoolean, true), {1, true, "", "true", "Boolean"}},
      {"false", Scalar(kBoolean, false), {0, true, "", "false", "Boolean"}},
      {"sbyte", Scalar(kSByte, int64_t{-12}), {-12, true, "", "", "SByte"}},
      {"byte", Scalar(kByte, uint64_t{200}), {200, true, "", "", "Byte"}},
      {"int16", Scalar(kInt16, int64_t{-1234}), {-1234, true, "", "", "Int16"}},
      {"uint16", Scalar(kUInt16, uint64_t{54321}), {54321, true, "", "", "Uint16"}},
      {"int32", Scalar(kInt32, int64_t{-123456789}), {-123456789, true, "", "", "Int32"}},
      {"uint32", Scalar(kUInt32, uint64_t{3000000000}), {3000000000.0, true, "", "", "Uint32"}},
      {"int64", Scalar(kInt64, int64_t{-2}), {-2, true, "", "", "Int64"}},
      {"uint64", Scalar(kUInt64, uint64_t{4294967298}), {4294967298.0, true, "", "", "Uint64"}},
      {"float", Scalar(kFloat, 1.5), {1.5, true, "", "", "Float"}},
      {"double", Scalar(kDouble, 3.25), {3.25, true, "", "", "Double"}},
      {"string",
       Scalar(kString, std::string("Line 1 running")),
       {0, false, "text, not a number", "Line 1 running", "String"}},
      {"localized",
       Scalar(kLocalizedText, LocalizedText{"en", "Hello"}),
       {0, false, "text, not a number", "Hello", "LocalizedText"}},
      {"date",
       Scalar(kDateTime, k2024),
       {0, false, "a date, not a number", "2024-01-02 03:04:05", "DateTime"}},
      {"guid", Scalar(kGuid, Guid{}), {0, false, "GUID, not a number", "", "GUID"}},
      {"bytes",
       Scalar(kByteString, std::string("\x01\x02")),
       {0, false, "ByteString, not a number", "", "ByteString"}},
      {"node id", Scalar(kNodeId, NodeId::Numeric(0, 85)), {0, false, "NodeID, not a number", "", "NodeID"}},
      {"status",
       Scalar(kStatusCode, uint64_t{0x80340000}),
       {0, false, "StatusCode, not a number", "", "StatusCode"}},
      {"qualified",
       Scalar(kQualifiedName, QualifiedName{1, "Q"}),
       {0, false, "QualifiedName, not a number", "", "QualifiedName"}},
      {"xml",
       Scalar(kXmlElement, std::string("<a/>")),
       {0, false, "XMLElement, not a number", "", "XMLElement"}},
      {"array", array, {0, false, "a list of values; pick one element", "", "Double"}},
      {"empty array", emptyArray, {0, false, "a list of values; pick one element", "", "Int32"}},
      {"matrix", matrix, {0, false, "a list of values; pick one element", "", "Int32"}},
      {"good with a limit bit", Scalar(kDouble, 7.0, 0x00000100), {7, true, "", "", "Double"}},
      {"good, overridden locally", Scalar(kInt32, int64_t{5}, 0x00960000), {5, true, "", "", "Int32"}},
      {"uncertain",
       Scalar(kDouble, 7.0, 0x40920000),
       {0, false, "the server marks the value uncertain (UncertainInitialValue)", "", ""}},
      {"unknown node",
       Scalar(kNull, std::monostate{}, 0x80340000),
       {0, false, "no such node on the server (BadNodeIdUnknown)", "", ""}},
      {"no data value", noValue, {0, false, "no value", "", ""}},
      {"null variant", nullVariant, {0, false, "no value", "", ""}},
  };
  // The 0x00000100 and 0x00960000 rows show that low limit bits and a good-but-overridden code
  // still count as good.
  for (const Case& tc : cases) EXPECT_EQ(valueOf(&tc.dv), tc.want) << tc.name;
  // A null pointer is accepted and reads as "no value".
  EXPECT_EQ(valueOf(nullptr), (Value{0, false, "no value", "", ""}));
}

// Berlin adds one hour in January and two in July, and New York's minus five hours crosses back to
// the previous day. Ticks are truncated to whole seconds, so 1 tick shows the epoch. Values below
// zero clamp to the epoch and values past the end clamp to 9999-12-31 23:59:59. Since 1601 is not
// a leap year, 366 days of ticks land on 1602-01-02.
TEST_F(OpcuaValue, DatesInLocalTimeOverTheWholeRange) {
  constexpr int64_t k2024 = 133486382450000000LL;  // 2024-01-02 03:04:05 UTC
  constexpr int64_t kJuly = 133647840000000000LL;  // 2024-07-07 00:00:00 UTC
  struct Case {
    const char* zone;
    int64_t ticks;
    std::string text;
  } cases[] = {
      {"UTC", k2024, "2024-01-02 03:04:05"},
      {"Europe/Berlin", k2024, "2024-01-02 04:04:05"},
      {"Europe/Berlin", kJuly, "2024-07-07 02:00:00"},
      {"America/New_York", k2024, "2024-01-01 22:04:05"},
      // The wire's "never set" is its first moment, not a date near 1685.
      {"UTC", 0, "1601-01-01 00:00:00"},
      {"UTC", -5, "1601-01-01 00:00:00"},
      {"UTC", 1, "1601-01-01 00:00:00"},
      {"UTC", 2650467743990000000LL, "9999-12-31 23:59:59"},
      {"UTC", INT64_MAX, "9999-12-31 23:59:59"},
      {"UTC", 12591158400LL * 10'000'000, "2000-01-01 00:00:00"},
      {"UTC", 10'000'000LL * 86400 * 366, "1602-01-02 00:00:00"},
  };
  for (const Case& tc : cases) {
    // Each row sets its own zone, and TearDown restores the original once the loop ends.
    Zone(tc.zone);
    EXPECT_EQ(opcua::DateTimeLocalText(tc.ticks), tc.text) << tc.zone << " " << tc.ticks;
  }
}

}  // namespace
}  // namespace tallywick
