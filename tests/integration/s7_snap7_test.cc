// The S7 client against an independent S7 server: node-snap7's S7Server,
// started by the test on 127.0.0.1 (tests/s7/snap7_peer.cjs holds the bytes
// it serves).
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>

#include "protocols/s7/client.h"
#include "devices/s7_address.h"
#include "support/snap7_peer.h"

namespace tallywick::s7 {
namespace {

using testsupport::Snap7Peer;
using Bytes = std::vector<uint8_t>;

// Parses an address such as "DB1.DBW2" and returns its read item. A bad address records a test
// failure and yields a default ReadItem, so the item list stays as long as the address list and
// the indexes still line up.
ReadItem Item(const char* address) {
  auto a = parseS7(address);
  EXPECT_TRUE(a.ok()) << address;
  return a.ok() ? a->item() : ReadItem{};
}

// Reads every address in the requests s7Batches makes for the client's PDU.
std::vector<ItemResult> ReadAll(Client& client, const std::vector<ReadItem>& items, size_t* requests) {
  std::vector<ItemResult> all;
  // s7Batches splits the items by the PDU length the client negotiated. The caller learns through
  // requests how many requests that took, and the tests compare that count with what they expect.
  auto batches = s7Batches(items, client.PduLength());
  *requests = batches.size();
  for (const auto& batch : batches) {
    auto r = client.ReadMulti(Context::Background(), batch);
    EXPECT_TRUE(r.ok()) << r.error().text();
    // On the first failed batch this returns the results gathered so far. They are shorter than
    // the item list, so the callers' size assertions stop the test.
    if (!r.ok()) return all;
    // Results are appended batch after batch, so the tests compare r[i] with the item at index i.
    all.insert(all.end(), r->begin(), r->end());
  }
  return all;
}

// Joins four bytes, most significant first, and b must hold at least four: {0xDE, 0xAD, 0xBE,
// 0xEF} gives 0xDEADBEEF.
uint32_t Be32(const Bytes& b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

TEST(S7Snap7, ReadsEveryTypeAndArea) {
  // The argument is the PDU length the peer offers, and PduLength() is expected to report the same
  // 480 after Connect.
  Snap7Peer peer(480);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  Client client(peer.address(), 0, 1);
  // Connect's result converts to false when the connection succeeded.
  ASSERT_FALSE(client.Connect(Context::Background()));
  EXPECT_EQ(client.PduLength(), 480);

  const char* addresses[] = {"DB1.DBX0.0",  "DB1.DBX0.1", "DB1.DBX0.7",   "DB1.DBB1",    "DB1.SINT1",
                             "DB1.DBW2",    "DB1.WORD4",  "DB1.DBD6",     "DB1.DWORD10", "DB1.REAL14",
                             "DB1.LREAL18", "DB1.CHAR26", "DB1.STRING28", "DB2.DBB7",    "M0.0",
                             "MW20",        "I0.3",       "I0.2",         "Q0.0",        "QB1"};
  std::vector<ReadItem> items;
  for (const char* a : addresses) items.push_back(Item(a));
  size_t requests = 0;
  auto r = ReadAll(client, items, &requests);
  ASSERT_EQ(r.size(), items.size());
  // All twenty items fit in one request at a PDU of 480.
  EXPECT_EQ(requests, 1u);
  for (size_t i = 0; i < r.size(); i++) EXPECT_EQ(r[i].code, kItemOK) << addresses[i] << ": " << r[i].err;

  EXPECT_EQ(r[0].data, Bytes{1});
  EXPECT_EQ(r[1].data, Bytes{0});
  EXPECT_EQ(r[2].data, Bytes{1});
  EXPECT_EQ(r[3].data, Bytes{0xF0});
  // DB1.SINT1 is the same byte as DB1.DBB1, read as signed: 0xF0 is 240, and 240 - 256 gives -16.
  EXPECT_EQ(static_cast<int8_t>(r[4].data.at(0)), -16);
  // The word is big-endian: 0xFF then 0xFE makes 0xFFFE, which as an int16 is -2.
  EXPECT_EQ(static_cast<int16_t>(r[5].data.at(0) << 8 | r[5].data.at(1)), -2);
  EXPECT_EQ(r[6].data, (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(static_cast<int32_t>(Be32(r[7].data)), -100000);
  EXPECT_EQ(Be32(r[8].data), 0xDEADBEEFu);
  // bit_cast reinterprets the 32-bit pattern as an IEEE float, with no numeric conversion.
  EXPECT_EQ(std::bit_cast<float>(Be32(r[9].data)), 1.5f);
  ASSERT_EQ(r[10].data.size(), 8u);
  // An LREAL is eight big-endian bytes: the first four form the high half and the last four the
  // low half.
  uint64_t lreal = uint64_t{Be32(Bytes(r[10].data.begin(), r[10].data.begin() + 4))} << 32 |
                   Be32(Bytes(r[10].data.begin() + 4, r[10].data.end()));
  EXPECT_EQ(std::bit_cast<double>(lreal), -2.25);
  EXPECT_EQ(r[11].data, Bytes{'A'});
  // In the S7 string layout the first byte is the maximum length and the second is the current
  // length.
  EXPECT_EQ(r[12].data, (Bytes{10, 5}));  // the string's header
  EXPECT_EQ(r[13].data, Bytes{8});
  EXPECT_EQ(r[14].data, Bytes{1});
  EXPECT_EQ(r[15].data, (Bytes{0x12, 0x34}));
  EXPECT_EQ(r[16].data, Bytes{1});
  EXPECT_EQ(r[17].data, Bytes{0});
  EXPECT_EQ(r[18].data, Bytes{1});
  EXPECT_EQ(r[19].data, Bytes{0x7F});

  // A string's characters come with a second, single-area read.
  auto text = client.ReadArea(Context::Background(), kAreaDB, 1, 30, 5);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // Offset 30 is the string at 28 plus its two header bytes, and 5 is the current length taken
  // from that header.
  EXPECT_EQ(std::string(text->begin(), text->end()), "Hello");
  auto flags = client.ReadArea(Context::Background(), kAreaFlags, 0, 20, 2);
  ASSERT_TRUE(flags.ok()) << flags.error().text();
  // Two bytes from the flags area at offset 20 match what MW20 returned in the batch.
  EXPECT_EQ(*flags, (Bytes{0x12, 0x34}));
  auto outputs = client.ReadArea(Context::Background(), kAreaOutputs, 0, 0, 2);
  ASSERT_TRUE(outputs.ok()) << outputs.error().text();
  // Outputs byte 0 has bit 0 set, as Q0.0 showed, and byte 1 is QB1's 0x7F.
  EXPECT_EQ(*outputs, (Bytes{0x01, 0x7F}));
}

TEST(S7Snap7, RefusedItemsKeepTheSession) {
  Snap7Peer peer(480);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  Client client(peer.address(), 0, 1);
  ASSERT_FALSE(client.Connect(Context::Background()));
  // Past the end of DB1 (64 bytes), a DB that doesn't exist, and good
  // items around them.
  std::vector<ReadItem> items = {Item("DB1.DBW2"), Item("DB1.DBW63"), Item("DB99.DBW0"), Item("DB1.DBB1"),
                                 Item("DB1.DBD100")};
  auto r = client.ReadMulti(Context::Background(), items);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 5u);
  // Refused items do not shift the others: slots 0 and 3 still carry their own data.
  EXPECT_EQ((*r)[0].data, (Bytes{0xFF, 0xFE}));
  // DBW63 needs bytes 63 and 64, and byte 64 is one past the end of the 64-byte DB1.
  EXPECT_EQ((*r)[1].code, kItemOutOfRange) << (*r)[1].err;
  EXPECT_EQ((*r)[2].code, kItemNoSuchObject) << (*r)[2].err;
  EXPECT_EQ((*r)[3].data, Bytes{0xF0});
  EXPECT_EQ((*r)[4].code, kItemOutOfRange) << (*r)[4].err;
  // A refused item comes back as a per-item code, not as a transport failure, so the connection
  // stays up.
  EXPECT_TRUE(client.Connected());

  // A later request on the same connection still succeeds, and the peer has not stopped.
  auto again = client.ReadMulti(Context::Background(), std::vector<ReadItem>{Item("MW20")});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)[0].data, (Bytes{0x12, 0x34}));
  EXPECT_TRUE(peer.running());
}

// The number of requests follows the PDU: 25 DINTs take two requests at
// both sizes (20 items at most), 19 take two at 240 and one at 480.
TEST(S7Snap7, PduSizesAndBatches) {
  struct Case {
    int pdu;
    int dints;
    size_t requests;
  } cases[] = {{240, 18, 1}, {240, 19, 2}, {480, 19, 1}, {480, 25, 2}, {240, 25, 2}};
  for (const auto& c : cases) {
    Snap7Peer peer(c.pdu);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    Client client(peer.address(), 0, 2);
    ASSERT_FALSE(client.Connect(Context::Background()));
    ASSERT_EQ(client.PduLength(), c.pdu);
    std::vector<ReadItem> items;
    // Odd indexes read DB1.DBD6 and even ones read DB1.DBD10, so the expected value alternates
    // with i % 2.
    for (int i = 0; i < c.dints; i++) items.push_back(Item(i % 2 ? "DB1.DBD6" : "DB1.DBD10"));
    size_t requests = 0;
    auto r = ReadAll(client, items, &requests);
    EXPECT_EQ(requests, c.requests) << c.pdu << "/" << c.dints;
    ASSERT_EQ(r.size(), items.size());
    for (size_t i = 0; i < r.size(); i++) {
      // 0xFFFE7960 is the bit pattern of -100000, the value DB1.DBD6 held in the first test.
      EXPECT_EQ(Be32(r[i].data), i % 2 ? 0xFFFE7960u : 0xDEADBEEFu) << c.pdu << " item " << i;
    }
  }
}

}  // namespace
}  // namespace tallywick::s7
