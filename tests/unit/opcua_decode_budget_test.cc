// What decoding an answer may take in memory: about the answer's own size
// times a small factor, however its arrays are shaped.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "protocols/opcua/messages.h"

namespace tallywick::opcua {
namespace {

// A Read answer of `count` values, each an array of `length` elements of
// `type`, every element `elementBytes` zero bytes on the wire.
std::string ReadAnswer(int count, uint8_t type, int32_t length, size_t elementBytes) {
  Encoder e;
  e.Node(NodeId::Numeric(0, kReadResponse));
  e.DateTime(0);
  e.UInt32(1);  // request handle
  e.UInt32(0);  // Good
  e.Byte(0);    // no diagnostics
  e.Int32(-1);  // string table
  e.NullExtension();
  e.Int32(count);
  for (int i = 0; i < count; i++) {
    e.Byte(0x01);  // a value
    e.Byte(static_cast<uint8_t>(0x80 | type));
    e.Int32(length);
    e.bytes().append(static_cast<size_t>(length) * elementBytes, '\0');
  }
  e.Int32(-1);  // diagnostics
  return std::move(e.bytes());
}

// A Read answer of `count` strings of `bytes` bytes.
std::string StringAnswer(int count, size_t bytes) {
  Encoder e;
  e.Node(NodeId::Numeric(0, kReadResponse));
  e.DateTime(0);
  e.UInt32(1);
  e.UInt32(0);
  e.Byte(0);
  e.Int32(-1);
  e.NullExtension();
  e.Int32(count);
  for (int i = 0; i < count; i++) {
    e.Byte(0x01);
    e.Byte(kString);
    e.String(std::string(bytes, 'x'));
  }
  e.Int32(-1);
  return std::move(e.bytes());
}

long PeakKilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(OpcuaDecodeBudget, RefusesAnswersThatWouldTakeFarMoreMemoryThanTheirSize) {
  // Fifteen Byte arrays of a million elements: 15 MB on the wire, which
  // decoded element by element once took about 1.6 GB.
  std::string answer = ReadAnswer(15, kByte, 1'000'000, 1);
  long before = PeakKilobytes();
  auto values = DecodeRead(answer);
  long grown = PeakKilobytes() - before;
  ASSERT_FALSE(values.ok());
  EXPECT_NE(values.error().text().find("would take more than"), std::string::npos) << values.error().text();
  EXPECT_LT(grown, 200 * 1024) << "decoding grew the process by " << grown << " KB";
}

TEST(OpcuaDecodeBudget, DecodesAnswersWithinTheBudget) {
  struct Case {
    const char* what;
    std::string answer;
    bool fits;
    size_t values;
  } cases[] = {
      {"a Byte array of 10,000", ReadAnswer(1, kByte, 10'000, 1), true, 1},
      {"200 Double arrays of 100", ReadAnswer(200, kDouble, 100, 8), true, 200},
      {"ten strings of a megabyte", StringAnswer(10, 1 << 20), true, 10},
      {"a Byte array of 200,000", ReadAnswer(1, kByte, 200'000, 1), false, 0},
      {"eight Int32 arrays of 100,000", ReadAnswer(8, kInt32, 100'000, 4), false, 0},
  };
  for (const Case& c : cases) {
    auto values = DecodeRead(c.answer);
    ASSERT_EQ(values.ok(), c.fits) << c.what << ": " << (values.ok() ? "" : values.error().text());
    if (c.fits) {
      ASSERT_EQ(values->size(), c.values) << c.what;
      EXPECT_TRUE((*values)[0].hasValue) << c.what;
    }
  }
}

}  // namespace
}  // namespace tallywick::opcua
