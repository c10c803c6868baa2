// "counters.json": the file's exact layout, reading it back unchanged, a
// damaged file that is never half-read, and owner-only rewrites.
#include "meters/counters_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

// The entries are inserted out of key order (b, a, c), so the encoder's sorting shows in the
// output. mtr-c sets only Key, leaving every other field at zero so that each of those fields must
// be left out.
MeterCounters Sample() {
  MeterCounters c;
  c["mtr-b"] = MeterCounter{.Key = "rate:c1:holding:4:float32:false:1", .Counted = 12.5, .Rate = 3,
                            .At = *ParseRFC3339("2026-12-15T10:00:00.25Z")};
  c["mtr-a"] = MeterCounter{.Key = "total:c1:holding:0:uint16:false:65536", .Raw = 200, .Seen = true, .Wraps = 2};
  c["mtr-c"] = MeterCounter{.Key = "total:c1:holding:2:uint32:false:0"};
  return c;
}

// The encoder writes keys sorted, indented by two spaces, with a final newline and only non-zero
// fields. At keeps its fractional ".25" seconds. Parsing the text back must give a map equal to
// Sample().
TEST(CountersFile, ExactLayoutSortedAndOmitEmpty) {
  auto text = encodeCounters(Sample());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"mtr-a\": {\n"
            "    \"key\": \"total:c1:holding:0:uint16:false:65536\",\n"
            "    \"raw\": 200,\n"
            "    \"seen\": true,\n"
            "    \"wraps\": 2\n"
            "  },\n"
            "  \"mtr-b\": {\n"
            "    \"key\": \"rate:c1:holding:4:float32:false:1\",\n"
            "    \"counted\": 12.5,\n"
            "    \"rate\": 3,\n"
            "    \"at\": \"2026-12-15T10:00:00.25Z\"\n"
            "  },\n"
            "  \"mtr-c\": {\n"
            "    \"key\": \"total:c1:holding:2:uint32:false:0\"\n"
            "  }\n"
            "}\n");
  auto back = parseCounters(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, Sample());
}

// Each case must fail as a whole. Even the first case, where mtr-a is valid, yields no partial
// map. The cases cover a wrong field type, cut-short text, non-object roots, a bad time, a
// fractional wraps, a raw too large for a double, and empty input.
TEST(CountersFile, DamagedContentGivesNothingAtAll) {
  const char* cases[] = {
      "{\"mtr-a\": {\"key\": \"k\", \"wraps\": 2}, \"mtr-b\": {\"key\": 5}}",  // one good entry, one bad
      "{\"mtr-a\": {\"key\": \"k\", \"wraps\": 2}",                          // cut short
      "[]",
      "null",
      "{\"mtr-a\": 3}",
      "{\"mtr-a\": {\"key\": \"k\", \"at\": \"yesterday\"}}",
      "{\"mtr-a\": {\"key\": \"k\", \"wraps\": 1.5}}",
      "{\"mtr-a\": {\"key\": \"k\", \"raw\": 1e400}}",
      "",
  };
  for (const char* text : cases) {
    auto got = parseCounters(text);
    EXPECT_FALSE(got.ok()) << text;
  }
}

// Gives each test its own temporary folder and removes it afterwards, so saved files never leak
// between tests.
class CountersDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("tallywick-counters"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_ + "/counters.json"; }
  std::string dir_;
};

// saveCounters returns an Error that tests false on success. The file must come back equal to
// Sample(), be readable and writable by its owner only, and leave no ".tmp" file behind.
TEST_F(CountersDir, SaveThenLoadOwnerOnly) {
  ASSERT_FALSE(saveCounters(dir_, Sample()));
  EXPECT_EQ(loadCounters(dir_), Sample());
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

// A missing file is a normal first start. It gives an empty map and writes nothing to the log.
TEST_F(CountersDir, MissingFileIsSilentlyEmpty) {
  testsupport::LogCapture log;
  EXPECT_TRUE(loadCounters(dir_).empty());
  EXPECT_TRUE(log.lines().empty());
}

// The file is cut off mid-entry. Loading gives an empty map, dropping even the complete mtr-a
// entry, and logs exactly one line with this prefix.
TEST_F(CountersDir, DamagedFileIsLoggedAndCountingStartsAgain) {
  std::ofstream(path()) << "{\"mtr-a\": {\"key\": \"k\", \"wraps\": 2}, \"mtr-b\": ";
  testsupport::LogCapture log;
  EXPECT_TRUE(loadCounters(dir_).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.Count("could not read counters.json, counting starts again: "), 1u) << log.lines()[0];
}

}  // namespace
}  // namespace tallywick
