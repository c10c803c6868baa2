/*
 * Checks the base64 codec in both directions. Known pairs must encode to the expected text and
 * decode back to the same bytes, and line breaks inside encoded text are skipped. Malformed input
 * must be refused with an error that names the byte offset where decoding gave up.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace tallywick {
namespace {

TEST(Base64, KnownVectors) {
  // Each pair is the raw bytes and their padded standard encoding. The last one starts with a NUL,
  // so it is built with an explicit length of 3; a plain C string would end at that NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(EncodeBase64(plain), text);
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  // Both CR LF and a lone LF between groups are dropped before decoding, as is the trailing
  // newline.
  auto got = DecodeBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "foobar");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // Each expected offset is where the decoder stops. For "Zg=" that is 3, the input's own length,
  // because the four-character group ends short.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // padding short
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zm9v!", "illegal base64 data at input byte 4"},     // outside the alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the end
      {"Zm9=v", "illegal base64 data at input byte 4"},     // data after padding
      {"Zm 9v", "illegal base64 data at input byte 2"},     // a space
      {"Zm-_", "illegal base64 data at input byte 2"},      // URL alphabet
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeBase64(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), want) << text;
  }
}

}  // namespace
}  // namespace tallywick
