// OPC UA binary encoding, node id text form and status names.
#include <gtest/gtest.h>

#include "protocols/opcua/encoding.h"
#include "protocols/opcua/messages.h"
#include "protocols/opcua/node_id.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"

namespace tallywick::opcua {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(OpcuaNodeId, TextFormRoundTrips) {
  struct Case {
    const char* text;
    NodeId::Kind kind;
    uint16_t ns;
  } cases[] = {
      {"i=85", NodeId::Kind::kNumeric, 0},
      {"ns=2;s=Line1.Running", NodeId::Kind::kString, 2},
      {"ns=3;i=1001", NodeId::Kind::kNumeric, 3},
      {"ns=2;s=a;b=c", NodeId::Kind::kString, 2},
      {"ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", NodeId::Kind::kGuid, 1},
      {"ns=3;b=M/RbKBsRVkePCePcx24oRA==", NodeId::Kind::kOpaque, 3},
      {"ns=65535;i=4294967295", NodeId::Kind::kNumeric, 65535},
  };
  for (const auto& c : cases) {
    auto id = ParseNodeId(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().text();
    EXPECT_EQ(id->kind, c.kind) << c.text;
    EXPECT_EQ(id->ns, c.ns) << c.text;
    EXPECT_EQ(FormatNodeId(*id), c.text);
  }
  EXPECT_EQ(FormatNodeId(*ParseNodeId("ns=0;i=85")), "i=85");
  EXPECT_EQ(ParseNodeId("ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a")->guid.data1, 0x09087e75u);
}

TEST(OpcuaNodeId, RefusesMalformedText) {
  for (const char* text : {"", "85", "s=", "i=", "ns=2;x=1", "ns=123456;i=1", "ns=;i=1", "ns=2", "i=abc",
                           "i=4294967296", "g=09087e75-8e5e-499b-954f", "g=zz087e75-8e5e-499b-954f-f2a9603db28a",
                           "b=***", "b=\r\r\r", "ns=-1;i=1"}) {
    EXPECT_FALSE(ParseNodeId(text).ok()) << text;
  }
}

TEST(OpcuaEncoding, NodeIdsTakeTheShortestForm) {
  struct Case {
    NodeId id;
    const char* hex;
  } cases[] = {
      {NodeId::Numeric(0, 85), "0055"},
      {NodeId::Numeric(2, 1001), "0102e903"},
      {NodeId::Numeric(0, 70000), "02000070110100"},
      {NodeId::Numeric(300, 1), "022c0101000000"},
      {NodeId::String(1, "ab"), "030100020000006162"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.Node(c.id);
    EXPECT_EQ(Hex(e.bytes()), c.hex) << FormatNodeId(c.id);
    Decoder d(e.bytes());
    EXPECT_EQ(d.Node(), c.id);
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.remaining(), 0u);
  }
}

Variant Scalar1(uint8_t type, Scalar v) { return Variant{type, false, {std::move(v)}, {}}; }

TEST(OpcuaEncoding, VariantsRoundTrip) {
  Variant matrix{kInt32, true, {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}, int64_t{5}, int64_t{6}}, {2, 3}};
  Variant nested = Scalar1(kVariant, std::make_shared<Variant>(Scalar1(kDouble, 2.5)));
  std::vector<Variant> cases = {
      Scalar1(kBoolean, true),
      Scalar1(kSByte, int64_t{-5}),
      Scalar1(kByte, uint64_t{250}),
      Scalar1(kInt16, int64_t{-30000}),
      Scalar1(kUInt16, uint64_t{65000}),
      Scalar1(kInt32, int64_t{-2000000000}),
      Scalar1(kUInt32, uint64_t{4000000000}),
      Scalar1(kInt64, int64_t{-9000000000000000000}),
      Scalar1(kUInt64, uint64_t{18000000000000000000u}),
      Scalar1(kFloat, 1.5),
      Scalar1(kDouble, -0.125),
      Scalar1(kString, std::string("Grüße")),
      Scalar1(kDateTime, int64_t{133000000000000000}),
      Scalar1(kGuid, *ParseGuid("09087e75-8e5e-499b-954f-f2a9603db28a")),
      Scalar1(kByteString, std::string("\x00\x01\xff", 3)),
      Scalar1(kNodeId, NodeId::String(2, "x")),
      Scalar1(kStatusCode, uint64_t{0x80340000}),
      Scalar1(kQualifiedName, QualifiedName{3, "Name"}),
      Scalar1(kLocalizedText, LocalizedText{"en", "Hello"}),
      Variant{kDouble, true, {1.0, 2.0}, {}},
      Variant{kString, true, {}, {}},
      matrix,
      nested,
  };
  for (const Variant& v : cases) {
    Encoder e;
    e.VariantValue(v);
    Decoder d(e.bytes());
    Variant back = d.VariantValue();
    ASSERT_TRUE(d.ok()) << BuiltinTypeName(v.type) << ": " << d.error().text();
    EXPECT_EQ(d.remaining(), 0u) << BuiltinTypeName(v.type);
    EXPECT_EQ(back.type, v.type);
    EXPECT_EQ(back.isArray, v.isArray);
    EXPECT_EQ(back.dimensions, v.dimensions);
    ASSERT_EQ(back.values.size(), v.values.size()) << BuiltinTypeName(v.type);
    // Encoding the decoded value again gives the same bytes.
    Encoder again;
    again.VariantValue(back);
    EXPECT_EQ(Hex(again.bytes()), Hex(e.bytes())) << BuiltinTypeName(v.type);
  }
  Encoder f;
  f.VariantValue(Scalar1(kFloat, 1.5));
  Decoder d(f.bytes());
  EXPECT_EQ(std::get<double>(d.VariantValue().values[0]), 1.5);
}

TEST(OpcuaEncoding, DataValueKeepsStatusAndTimestamps) {
  DataValue v;
  v.hasValue = true;
  v.value = Scalar1(kInt32, int64_t{7});
  v.status = 0x40920000;
  v.sourceTimestamp = 1;
  v.serverTimestamp = 2;
  v.serverPicoseconds = 3;
  Encoder e;
  e.DataValueValue(v);
  Decoder d(e.bytes());
  DataValue back = d.DataValueValue();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(back.status, 0x40920000u);
  EXPECT_EQ(back.sourceTimestamp, 1);
  EXPECT_EQ(back.serverTimestamp, 2);
  EXPECT_EQ(back.serverPicoseconds, 3);
  EXPECT_EQ(std::get<int64_t>(back.value.values[0]), 7);
}

// Every prefix of a valid encoding fails with a text, never reads past the end.
TEST(OpcuaEncoding, EveryShortenedMessageIsAnError) {
  DataValue v;
  v.hasValue = true;
  v.value = Variant{kLocalizedText, true, {LocalizedText{"de", "Anlage"}, LocalizedText{"", "x"}}, {2}};
  v.status = 0x80340000;
  v.sourceTimestamp = 5;
  Encoder e;
  e.DataValueValue(v);
  e.ExpandedNode(ExpandedNodeId{NodeId::String(4, "n"), "urn:x", 2});
  DiagnosticInfo inner;
  inner.additionalInfo = "why";
  DiagnosticInfo outer;
  outer.symbolicId = 1;
  outer.innerStatus = 0x80000000;
  outer.inner = std::make_shared<DiagnosticInfo>(inner);
  e.Diagnostic(outer);
  const std::string& full = e.bytes();
  {
    Decoder d(full);
    d.DataValueValue();
    ExpandedNodeId x = d.ExpandedNode();
    DiagnosticInfo di = d.Diagnostic();
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(x.namespaceUri, "urn:x");
    EXPECT_EQ(x.serverIndex, 2u);
    ASSERT_TRUE(di.inner);
    EXPECT_EQ(di.inner->additionalInfo, "why");
  }
  for (size_t n = 0; n < full.size(); n++) {
    std::string cut = full.substr(0, n);  // its own allocation, so ASan sees an over-read
    Decoder d(cut);
    d.DataValueValue();
    d.ExpandedNode();
    d.Diagnostic();
    EXPECT_FALSE(d.ok()) << n;
    EXPECT_NE(d.error().text().find("opcua: "), std::string::npos);
  }
}

TEST(OpcuaEncoding, RefusesInconsistentLengthsAndNesting) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"string longer than the message", bytes({0x0c, 0x10, 0, 0, 0, 'a'})},
      {"negative string length", bytes({0x0c, 0xfe, 0xff, 0xff, 0xff})},
      {"array of a billion doubles", bytes({0x8b, 0x00, 0xca, 0x9a, 0x3b})},
      {"negative array length", bytes({0x86, 0xf0, 0xff, 0xff, 0xff})},
      {"unknown built-in type", bytes({0x1f})},
      {"dimensions that don't match", bytes({0xc6, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0})},
      {"negative dimension", bytes({0xc6, 0, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
      {"unknown node id encoding", bytes({0x11, 0x09})},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    d.VariantValue();
    EXPECT_FALSE(d.ok()) << c.name;
  }
  // Variants inside variants, deeper than any real value.
  std::string deep(100, static_cast<char>(kVariant));
  Decoder d(deep);
  d.VariantValue();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find("nested"), std::string::npos);
}

TEST(OpcuaStatus, NamesKnownCodesAndHexForOthers) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x00000000, "Good"},
      {0x80120000, "BadCertificateInvalid"},
      {0x80130000, "BadSecurityChecksFailed"},
      {0x80170000, "BadCertificateUriInvalid"},
      {0x80180000, "BadCertificateUseNotAllowed"},
      {0x801A0000, "BadCertificateUntrusted"},
      {0x801B0000, "BadCertificateRevocationUnknown"},
      {0x801C0000, "BadCertificateIssuerRevocationUnknown"},
      {0x80550000, "BadSecurityPolicyRejected"},
      {0x801F0000, "BadUserAccessDenied"},
      {0x80200000, "BadIdentityTokenInvalid"},
      {0x80210000, "BadIdentityTokenRejected"},
      {0x80320000, "BadWaitingForInitialData"},
      {0x80330000, "BadNodeIdInvalid"},
      {0x80340000, "BadNodeIdUnknown"},
      {0x80350000, "BadAttributeIdInvalid"},
      {0x803A0000, "BadNotReadable"},
      {0x80560000, "BadTooManySessions"},
      {0x40920000, "UncertainInitialValue"},
      {0x80340400, "BadNodeIdUnknown"},  // info bits don't change the name
      {0x81230000, "0x81230000"},
      {0x00FF0000, "0x00FF0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusName(c.code), c.name) << std::hex << c.code;
}

TEST(OpcuaMessages, ServiceFaultCarriesItsStatus) {
  Encoder e;
  e.Node(NodeId::Numeric(0, kServiceFault));
  e.DateTime(0);
  e.UInt32(7);
  e.UInt32(0x801F0000);
  e.Byte(0);      // diagnostics
  e.Int32(-1);    // string table
  e.NullExtension();
  auto r = DecodeRead(e.bytes());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(statusOf(r.error()), kBadUserAccessDenied);
  EXPECT_NE(r.error().text().find("BadUserAccessDenied"), std::string::npos) << r.error().text();
}

TEST(OpcuaMessages, ReadAnswerGivesValuesInOrder) {
  Encoder e;
  e.Node(NodeId::Numeric(0, kReadResponse));
  e.DateTime(0);
  e.UInt32(7);
  e.UInt32(0);
  e.Byte(0);
  e.Int32(-1);
  e.NullExtension();
  e.Int32(2);
  DataValue a;
  a.hasValue = true;
  a.value = Scalar1(kUInt16, uint64_t{42});
  DataValue b;
  b.status = kBadNodeIdUnknown;
  e.DataValueValue(a);
  e.DataValueValue(b);
  e.Int32(-1);
  auto r = DecodeRead(e.bytes());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(std::get<uint64_t>((*r)[0].value.values[0]), 42u);
  EXPECT_EQ((*r)[1].status, kBadNodeIdUnknown);
  // An answer of another service is not taken for a read.
  std::string other = e.bytes();
  other[2] = static_cast<char>(kBrowseResponse & 0xFF);
  other[3] = static_cast<char>(kBrowseResponse >> 8);
  EXPECT_FALSE(DecodeRead(other).ok());
}

}  // namespace
}  // namespace tallywick::opcua
