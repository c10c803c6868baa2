// S7 frames: the bytes we send and how each kind of answer is taken apart.
#include <gtest/gtest.h>

#include <cstring>

#include "protocols/s7/frame.h"

namespace tallywick::s7 {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends v as a big-endian 16-bit field. Only the low 16 bits of v are kept, so the sizes passed
// in must stay under 65536.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An acknowledgement PDU as a PLC sends it: 12-byte header, then the
// parameter and data parts, with the lengths the header names.
Bytes AckData(uint16_t ref, Bytes param, Bytes data, uint8_t errClass = 0, uint8_t errCode = 0) {
  // Protocol id 0x32, then message type 0x03, then two zero bytes. The "job not answer" case in
  // BrokenReadAnswers uses type 0x01 to show that the parser insists on 0x03.
  Bytes p = {0x32, 0x03, 0x00, 0x00};
  Put16(p, ref);
  // The header lengths come from the vectors that are actually appended, so every PDU built here
  // is self-consistent unless a test edits it afterwards, as cutShort and overLong do.
  Put16(p, param.size());
  Put16(p, data.size());
  // A non-zero class and code make a refused answer. The tests pair them with empty parameter and
  // data parts.
  p.push_back(errClass);
  p.push_back(errCode);
  p.insert(p.end(), param.begin(), param.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Serves `stream` to a readFull callback.
struct Stream {
  Bytes bytes;
  size_t pos = 0;
  // The lambda captures this, so the Stream must outlive every call to the returned function. Each
  // loop below keeps both in one scope.
  ReadFullFn fn() {
    return [this](std::span<uint8_t> buf) -> Error {
      // A request for more bytes than remain fails without consuming anything. This is how a TPKT
      // that claims more than was sent ends in "end of stream".
      if (bytes.size() - pos < buf.size()) return Error::New("end of stream");
      std::memcpy(buf.data(), bytes.data() + pos, buf.size());
      pos += buf.size();
      return {};
    };
  }
};

// The TSAP is 0x0100 plus rack times 32 plus slot. Rack 1, slot 2 gives 0x0100 + 0x20 + 2 =
// 0x0122, and rack 7, slot 31 gives the highest value, 0x01FF.
TEST(S7Frame, RemoteTsapFromRackAndSlot) {
  struct Case {
    int rack, slot;
    uint16_t tsap;
  } cases[] = {{0, 0, 0x0100}, {0, 1, 0x0101}, {0, 2, 0x0102}, {1, 2, 0x0122}, {7, 31, 0x01FF}};
  for (const auto& c : cases) EXPECT_EQ(RemoteTsap(c.rack, c.slot), c.tsap) << c.rack << "/" << c.slot;
}

TEST(S7Frame, ConnectRequestBytes) {
  Bytes want = {0x03, 0x00, 0x00, 0x16,                    // TPKT, 22 bytes
                0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,  // COTP CR, class 0
                0xC1, 0x02, 0x01, 0x00,                    // calling TSAP
                0xC2, 0x02, 0x01, 0x22,                    // called TSAP: rack 1, slot 2
                0xC0, 0x01, 0x0A};                         // TPDU size 1024
  // The first argument becomes the calling TSAP and the second the called one, and they appear in
  // that order in the parameter block.
  EXPECT_EQ(BuildConnectRequest(0x0100, 0x0122), want);
}

TEST(S7Frame, SetupRequestBytes) {
  Bytes want = {0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80,                    // TPKT, COTP DT
                0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x08, 0x00, 0x00,  // job, ref 5
                0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0xC0};             // PDU 960
  // 0x19 = 25 bytes: 7 of TPKT and COTP, a 10-byte job header and 8 parameter bytes. The reference
  // 5 sits in the header, and the requested 960 appears as 0x03C0 at the end.
  EXPECT_EQ(BuildSetupRequest(5, 960), want);
}

TEST(S7Frame, ReadRequestBytes) {
  // ReadItem is filled positionally: area, block number, byte offset, bit, transport size and
  // count. Block 10 shows up as 0x00 0x0A, and the count 2 as 0x00 0x02.
  ReadItem word{kAreaDB, 10, 4, 0, kTransportByte, 2};
  ReadItem bit{kAreaFlags, 0, 20, 3, kTransportBit, 1};
  ReadItem high{kAreaInputs, 0, 65535, 5, kTransportByte, 1};  // the bit is ignored for bytes
  ReadItem items[] = {word, bit, high};
  // The 38 parameter bytes are 2 (function and item count) plus 12 per item, and 55 = 7 + 10 + 38.
  // Each address is the byte offset times 8 plus the bit, in 3 bytes: 4*8 = 0x20, 20*8+3 = 0xA3,
  // and 65535*8 = 0x07FFF8 with bit 5 dropped.
  Bytes want = {0x03, 0x00, 0x00, 0x37, 0x02, 0xF0, 0x80,                    // 55 bytes
                0x32, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x26, 0x00, 0x00,  // job, ref 0x0102, param 38
                0x04, 0x03,                                                  // read, 3 items
                0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x0A, 0x84, 0x00, 0x00, 0x20,
                0x12, 0x0A, 0x10, 0x01, 0x00, 0x01, 0x00, 0x00, 0x83, 0x00, 0x00, 0xA3,
                0x12, 0x0A, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x81, 0x07, 0xFF, 0xF8};
  EXPECT_EQ(BuildReadRequest(0x0102, items), want);
}

TEST(S7Frame, SetupAnswer) {
  Bytes param = {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0};
  // The parameter part ends in the PDU size the PLC grants, 0x00F0 = 240, which the parser
  // returns. The second argument is the reference the answer must echo.
  auto ok = ParseSetupAnswer(AckData(7, param, {}), 7);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, 240);

  struct Case {
    const char* name;
    Bytes pdu;
    const char* error;
  } cases[] = {
      {"other ref", AckData(8, param, {}), "doesn't match the request"},
      {"refused", AckData(7, {}, {}, 0x81, 0x04), "function not available (error class 0x81, code 0x04)"},
      {"short param", AckData(7, {0xF0, 0x00}, {}), "doesn't match the request"},
      {"read function", AckData(7, {0x04, 0x01}, {}), "doesn't match the request"},
      {"no header", {0x32, 0x03, 0x00}, "too short"},
      {"not s7", {0x72, 0x03, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}, "not S7"},
  };
  // A mismatch of reference, function or parameter length gives one shared text, so each case only
  // checks that the expected phrase is contained in the error.
  for (const auto& c : cases) {
    auto r = ParseSetupAnswer(c.pdu, 7);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// Only class 0x81 with code 0x04 counts as function not available; 0x81 with 0x05 does not. Pairs
// without a name print in lowercase hex, and every refusal carries a RequestError holding the raw
// class and code.
TEST(S7Frame, RequestRefusals) {
  struct Case {
    uint8_t cls, code;
    bool notAvailable;
    const char* text;
  } cases[] = {
      {0x81, 0x04, true,
       "s7: the PLC refused the request: function not available (error class 0x81, code 0x04)"},
      {0x85, 0x00, false, "s7: the PLC refused the request: the request is longer than the PDU"},
      {0xD2, 0x09, false, "s7: the PLC refused the request: function refused (error class 0xd2, code 0x09)"},
      {0x81, 0x05, false, "function refused (error class 0x81, code 0x05)"},
  };
  for (const auto& c : cases) {
    // The refusal in the header is reported before the empty parameter part is looked at, so one
    // default item is enough.
    auto r = ParseReadAnswer(AckData(1, {}, {}, c.cls, c.code), 1, std::vector<ReadItem>(1));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    EXPECT_EQ(IsFunctionNotAvailable(r.error()), c.notAvailable) << r.error().text();
    auto* d = r.error().As<RequestError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Class, c.cls);
    EXPECT_EQ(d->Code, c.code);
  }
}

// Each data item starts with a return code, a transport size and a 16-bit length. Transport 0x04
// counts the length in bits (0x0008 = 1 byte), 0x03 is a single bit with length 1, and 0x09 counts
// in bytes. Odd-length data is followed by a fill byte.
TEST(S7Frame, ReadAnswerItems) {
  ReadItem word{kAreaDB, 10, 4, 0, kTransportByte, 2};
  ReadItem byte{kAreaFlags, 0, 1, 0, kTransportByte, 1};
  ReadItem bit{kAreaDB, 1, 0, 1, kTransportBit, 1};
  // Five items match the five entries in the answer and the count 0x05 in its parameter part.
  ReadItem items[] = {byte, bit, word, word, word};
  Bytes data = {
      0xFF, 0x04, 0x00, 0x08, 0x2A, 0x00,  // one byte (length in bits), then a fill byte
      0xFF, 0x03, 0x00, 0x01, 0x01, 0x00,  // one bit
      0x05, 0x00, 0x00, 0x00,              // out of range: no data
      0x0A, 0x00, 0x00, 0x04,              // snap7's form: a length, but no data after it
      0xFF, 0x09, 0x00, 0x02, 0x12, 0x34,  // two bytes counted in bytes
  };
  auto r = ParseReadAnswer(AckData(3, {0x04, 0x05}, data), 3, items);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].data, Bytes{0x2A});
  EXPECT_EQ((*r)[1].data, Bytes{0x01});
  // A refused item keeps its return code and text and gets no data, while the items after it still
  // parse.
  EXPECT_EQ((*r)[2].code, 0x05);
  EXPECT_EQ((*r)[2].err, "address out of range");
  EXPECT_TRUE((*r)[2].data.empty());
  EXPECT_EQ((*r)[3].code, 0x0A);
  EXPECT_EQ((*r)[3].err, "object does not exist");
  EXPECT_EQ((*r)[4].data, (Bytes{0x12, 0x34}));
  // The items whose return code was 0xFF all report kItemOK.
  for (size_t i : {0u, 1u, 4u}) EXPECT_EQ((*r)[i].code, kItemOK);

  // Other return codes keep their number in the text.
  auto other = ParseReadAnswer(AckData(3, {0x04, 0x01}, {0x11, 0x00, 0x00, 0x00}), 3, std::span(&byte, 1));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ((*other)[0].err, "item refused with return code 0x11");
}

// A single odd-length last item may come with or without its fill byte.
TEST(S7Frame, LastItemFillByteIsOptional) {
  ReadItem byte{kAreaFlags, 0, 1, 0, kTransportByte, 1};
  // The fill byte after the last item is accepted but not required: the five-byte and the six-byte
  // data parts yield the same single byte.
  for (Bytes data : {Bytes{0xFF, 0x04, 0x00, 0x08, 0x07}, Bytes{0xFF, 0x04, 0x00, 0x08, 0x07, 0x00}}) {
    auto r = ParseReadAnswer(AckData(1, {0x04, 0x01}, data), 1, std::span(&byte, 1));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)[0].data, Bytes{0x07});
  }
}

TEST(S7Frame, BrokenReadAnswers) {
  // Every case asks for two 2-byte items under reference 9.
  ReadItem word{kAreaDB, 10, 4, 0, kTransportByte, 2};
  ReadItem two[] = {word, word};
  Bytes okItem = {0xFF, 0x04, 0x00, 0x10, 0x00, 0x01};
  Bytes good = AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x10, 0, 1, 0xFF, 0x04, 0x00, 0x10, 0, 2});
  // Dropping the last byte or adding one leaves the header's data length unchanged, so the sizes
  // no longer agree with it.
  Bytes cutShort(good.begin(), good.end() - 1);
  Bytes overLong = good;
  overLong.push_back(0);
  struct Case {
    const char* name;
    Bytes pdu;
    const char* error;
  } cases[] = {
      {"one item for two", AckData(9, {0x04, 0x01}, okItem), "holds 1 items, 2 were asked for"},
      {"data ends in a header", AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x10, 0, 1, 0xFF, 0x04}),
       "ends inside item 2"},
      {"length past the end",
       AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x10, 0, 1, 0xFF, 0x04, 0xFF, 0xF0, 0}),
       "item 2 carries 8190 bytes, 2 were asked for"},
      {"too few bytes",
       AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x08, 0, 0, 0xFF, 0x04, 0x00, 0x10, 0, 1}),
       "item 1 carries 1 bytes, 2 were asked for"},
      {"data missing", AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x10, 0, 1, 0xFF, 0x04, 0x00, 0x10, 0}),
       "ends inside item 2"},
      {"bytes after the items",
       AckData(9, {0x04, 0x02}, {0xFF, 0x04, 0x00, 0x10, 0, 1, 0xFF, 0x04, 0x00, 0x10, 0, 1, 0, 0}),
       "2 bytes after its last item"},
      {"unknown transport size",
       AckData(9, {0x04, 0x02}, {0xFF, 0x0B, 0x00, 0x10, 0, 1, 0xFF, 0x04, 0x00, 0x10, 0, 1}),
       "unknown transport size 0x0b"},
      {"header says more than sent", cutShort, "lengths don't add up"},
      {"header says less than sent", overLong, "lengths don't add up"},
      {"other ref", AckData(10, {0x04, 0x02}, {}), "doesn't match the request"},
      {"setup function", AckData(9, {0xF0, 0x02}, {}), "doesn't match the request"},
      {"empty", {}, "too short"},
      {"job not answer", {0x32, 0x01, 0, 0, 0, 9, 0, 0, 0, 0}, "doesn't match the request"},
  };
  for (const auto& c : cases) {
    // In "length past the end", transport 0x04 counts bits, so 0xFFF0 = 65520 bits is reported as
    // 8190 bytes. The size is checked against the request before the missing data is noticed.
    auto r = ParseReadAnswer(c.pdu, 9, two);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(S7Frame, ConnectConfirm) {
  // The first byte is the length of the rest: 0x11 = 17 for this 18-byte TPDU. The "broken" cases
  // send fewer bytes than their length byte names, or none after it.
  EXPECT_TRUE(
      CheckConnectConfirm(Bytes{0x11, 0xD0, 0, 1, 0, 2, 0, 0xC0, 1, 0x0A, 0xC1, 2, 1, 0, 0xC2, 2, 1, 1})
          .ok());
  struct Case {
    Bytes tpdu;
    const char* error;
  } cases[] = {
      {{0x06, 0x80, 0, 1, 0, 2, 0}, "refused the ISO connection"},
      {{0x06, 0xE0, 0, 1, 0, 2, 0}, "not a confirmation"},
      {{0x11, 0xD0, 0, 1}, "broken"},
      {{0x06}, "broken"},
  };
  for (const auto& c : cases) {
    Error e = CheckConnectConfirm(c.tpdu);
    // An Error converts to true when it holds a failure.
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
  }
}

// Each TPKT is 0x03, a zero byte and a 16-bit total length that counts its own 4 bytes. A COTP
// data header 0x02 0xF0 follows, where 0x80 marks the last fragment.
TEST(S7Frame, ReadingPdus) {
  // Two data TPDUs, the first not marked last, make one PDU.
  Stream split{{0x03, 0, 0, 9, 0x02, 0xF0, 0x00, 0x32, 0x03, 0x03, 0, 0, 8, 0x02, 0xF0, 0x80, 0xAA}};
  auto pdu = ReadS7Pdu(split.fn(), 240);
  ASSERT_TRUE(pdu.ok()) << pdu.error().text();
  // The fragments carry 9 - 7 = 2 and 8 - 7 = 1 payload bytes, joined in order.
  EXPECT_EQ(*pdu, (Bytes{0x32, 0x03, 0xAA}));

  // A length of 5 can't even hold the 7 header bytes. The two 2-byte fragments go past the limit
  // of 3 only once joined. A length of 20 with 8 bytes sent surfaces as the stream's own error.
  struct Case {
    const char* name;
    Bytes stream;
    size_t maxPdu;
    const char* error;
  } cases[] = {
      {"not TPKT", {0x04, 0, 0, 8, 0x02, 0xF0, 0x80, 0x32}, 240, "not ISO-on-TCP"},
      {"TPKT too short", {0x03, 0, 0, 5, 0x02}, 240, "not ISO-on-TCP"},
      {"TPKT over the PDU", {0x03, 0, 0x01, 0x00}, 240, "too long (256 bytes)"},
      {"largest TPKT", {0x03, 0, 0xFF, 0xFF}, 960, "too long (65535 bytes)"},
      {"fragments over the PDU",
       {0x03, 0, 0, 9, 0x02, 0xF0, 0x00, 1, 2, 0x03, 0, 0, 9, 0x02, 0xF0, 0x80, 3, 4},
       3,
       "longer than the PDU of 3 bytes"},
      {"disconnect", {0x03, 0, 0, 11, 0x06, 0x80, 0, 1, 0, 2, 0}, 240, "ended the ISO connection"},
      {"not data", {0x03, 0, 0, 7, 0x02, 0xE0, 0x80}, 240, "not ISO data"},
      {"cut short", {0x03, 0, 0, 20, 0x02, 0xF0, 0x80, 0x32}, 240, "end of stream"},
  };
  for (const auto& c : cases) {
    Stream s{c.stream};
    auto r = ReadS7Pdu(s.fn(), c.maxPdu);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace tallywick::s7
