/*
 * Checks how the settings file is read and checked. parseConfig turns file text into port, server
 * and log options and keeps the defaults for missing or null keys, or gives one message naming the
 * first problem. loadSettings reads config.json from a real temporary folder: a missing file gives
 * defaults, and a broken one gives defaults plus an error naming the path. checkLoopback decides
 * which listen addresses the setup page may use.
 */
#include "process/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process/build_settings.h"

namespace tallywick {
namespace {

// Appended to unknown-field errors and to errors for a file cut off mid-object, listing the
// accepted keys with log options as dotted names.
const std::string kAllowed = " (allowed keys: port, server, log.pings, log.keepDays)";

TEST(ParseConfig, AcceptsValidFiles) {
  struct Case {
    std::string file;
    int port;
    std::string server;
    bool pings;
    int keep_days;
  } cases[] = {
      {"{}", 47100, DefaultServer(), false, 7},
      {"\xEF\xBB\xBF{}", 47100, DefaultServer(), false, 7},
      {"null", 47100, DefaultServer(), false, 7},
      {R"({"port": 1, "log": {"keepDays": 1}})", 1, DefaultServer(), false, 1},
      {R"({"port": 65535, "log": {"keepDays": 365, "pings": true}})", 65535, DefaultServer(), true, 365},
      {R"({"port": null, "server": null, "log": null})", 47100, DefaultServer(), false, 7},
      {R"({"server": "http://127.0.0.1:8080/"})", 47100, "http://127.0.0.1:8080", false, 7},
      {R"({"server": "http://localhost:9000"})", 47100, "http://localhost:9000", false, 7},
      {R"({"server": " https://corvanta.example/base/ "})", 47100, "https://corvanta.example/base", false, 7},
      {R"({"server": "HTTPS://Example.com///"})", 47100, "https://Example.com", false, 7},
      {"{}\n \t\r\n", 47100, DefaultServer(), false, 7},
  };
  for (const auto& c : cases) {
    auto got = parseConfig(c.file);
    ASSERT_TRUE(got.ok()) << c.file << ": " << got.error().text();
    EXPECT_EQ(got->Port, c.port) << c.file;
    EXPECT_EQ(got->Server, c.server) << c.file;
    EXPECT_EQ(got->Log.Pings, c.pings) << c.file;
    EXPECT_EQ(got->Log.KeepDays, c.keep_days) << c.file;
  }
}

TEST(ParseConfig, RefusesWithTheUsersMessage) {
  // Common start of the message for server text that cannot be parsed as an address, as opposed to
  // the scheme message for a plain-http non-localhost server.
  const std::string like = std::string("must be an address like ") + DefaultServer() + ", not ";
  struct Case {
    // Ranges are port 1 to 65535 and keepDays 1 to 365. A number too large for an integer is
    // reported as not whole, and a top-level array is named by the empty path "".
    std::string file, want;
  } cases[] = {
      {"", "invalid JSON: the file is empty; write {} for the defaults, or delete it"},
      {" \n\t ", "invalid JSON: the file is empty; write {} for the defaults, or delete it"},
      {"\xEF\xBB\xBF", "invalid JSON: the file is empty; write {} for the defaults, or delete it"},
      {"{} {}", "invalid JSON: unexpected text after the closing }"},
      {"{}x", "invalid JSON: unexpected text after the closing }"},
      {"{", "unexpected EOF" + kAllowed},
      {R"({"port": 8)", "unexpected EOF" + kAllowed},
      {R"({"port": 0})", "\"port\" must be between 1 and 65535, not 0"},
      {R"({"port": 65536})", "\"port\" must be between 1 and 65535, not 65536"},
      {R"({"port": -3})", "\"port\" must be between 1 and 65535, not -3"},
      {R"({"log": {"keepDays": 0}})", "\"log.keepDays\" must be between 1 and 365, not 0"},
      {R"({"log": {"keepDays": 366}})", "\"log.keepDays\" must be between 1 and 365, not 366"},
      {R"({"port": "8080"})", "\"port\" must be a whole number, not a JSON string"},
      {R"({"port": 80.5})", "\"port\" must be a whole number, not a JSON number 80.5"},
      {R"({"port": 99999999999999999999})",
       "\"port\" must be a whole number, not a JSON number 99999999999999999999"},
      {R"({"port": [1]})", "\"port\" must be a whole number, not a JSON array"},
      {R"({"server": 5})", "\"server\" must be a string in quotes, not a JSON number"},
      {R"({"log": {"pings": "yes"}})", "\"log.pings\" must be true or false, not a JSON string"},
      {R"({"log": {"keepDays": true}})", "\"log.keepDays\" must be a whole number, not a JSON bool"},
      {R"({"log": 7})", "\"log\" must be a JSON object, not a JSON number"},
      {"[]", "\"\" must be a JSON object, not a JSON array"},
      {R"({"Port": 1})", "unknown field \"Port\"" + kAllowed},
      {R"({"log": {"keep": 1}})", "unknown field \"keep\"" + kAllowed},
      // The first problem in the file wins, and decoding problems beat trailing text.
      {R"({"extra": {"port": "x"}, "port": "y"})", "unknown field \"extra\"" + kAllowed},
      {R"({"port": "y", "extra": 1})", "\"port\" must be a whole number, not a JSON string"},
      {R"({"Port": 1} {})", "unknown field \"Port\"" + kAllowed},
      {R"({"port": 0} {})", "invalid JSON: unexpected text after the closing }"},
      {R"({"server": "http://example.com"})",
       "\"server\": must start with https:// (http:// only for localhost), not \"http://example.com\""},
      {R"({"server": "ftp://localhost"})",
       "\"server\": must start with https:// (http:// only for localhost), not \"ftp://localhost\""},
      {R"({"server": "https://example.com/?a=1"})", "\"server\": " + like + "\"https://example.com/?a=1\""},
      {R"({"server": "https://example.com#top"})", "\"server\": " + like + "\"https://example.com#top\""},
      {R"({"server": "https://user:pw@example.com"})", "\"server\": " + like + "\"https://user:pw@example.com\""},
      {R"({"server": "example.com"})", "\"server\": " + like + "\"example.com\""},
      {R"({"server": " "})", "\"server\": " + like + "\" \""},
      {R"({"server": "https://exa mple.com"})", "\"server\": " + like + "\"https://exa mple.com\""},
      {R"({"server": "https://example.com:80x"})", "\"server\": " + like + "\"https://example.com:80x\""},
  };
  for (const auto& c : cases) {
    auto got = parseConfig(c.file);
    ASSERT_FALSE(got.ok()) << c.file;
    // The full text is compared, since these are the messages users see.
    EXPECT_EQ(got.error().text(), c.want) << c.file;
  }
}

TEST(ParseConfig, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string file;
    int line;
  } cases[] = {
      {"{\n  \"port\": 1,\n  oops\n}", 3},
      {"\xEF\xBB\xBF{\n\"port\": x}", 2},
      {"{\"port\": 1,}", 1},
  };
  for (const auto& c : cases) {
    auto got = parseConfig(c.file);
    ASSERT_FALSE(got.ok()) << c.file;
    std::string prefix = "invalid JSON on line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
    // Only the line prefix is fixed; the decoder's own wording after it is not pinned.
    EXPECT_GT(got.error().text().size(), prefix.size()) << "the decoder's description follows";
  }
}

class LoadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name so each test gets its own folder; it is removed first so a
    // leftover from a crashed run cannot change the result.
    dir_ = std::filesystem::temp_directory_path() /
           ("tallywick-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  std::filesystem::path dir_;
};

TEST_F(LoadSettings, MissingFileGivesDefaults) {
  auto [s, err] = loadSettings(dir_.string());
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(s.ConfigFound);
  EXPECT_EQ(s.Port, 47100);
  EXPECT_EQ(s.ConfigPath, (dir_ / "config.json").string());
  EXPECT_EQ(s.listen(), "127.0.0.1:47100");
  EXPECT_EQ(s.setupURL(), "http://localhost:47100");
  EXPECT_EQ(s.logDir(), (dir_ / "logs").string());
}

TEST_F(LoadSettings, ValidFileIsApplied) {
  Write(R"({"port": 47200, "log": {"pings": true}})");
  auto [s, err] = loadSettings(dir_.string());
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(s.ConfigFound);
  EXPECT_EQ(s.Port, 47200);
  EXPECT_TRUE(s.Log.Pings);
  // Options missing from the file keep their defaults.
  EXPECT_EQ(s.Log.KeepDays, 7);
  EXPECT_EQ(s.setupURL(), "http://localhost:47200");
}

TEST_F(LoadSettings, BrokenFileKeepsDefaultsAndNamesThePath) {
  Write(R"({"port": 47200, "log": {"keepDays": 0}})");
  auto [s, err] = loadSettings(dir_.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), (dir_ / "config.json").string() + ": \"log.keepDays\" must be between 1 and 365, not 0");
  // A file with one bad value applies none of its values, not even the valid port.
  EXPECT_EQ(s.Port, 47100) << "nothing of a broken file is applied";
  EXPECT_FALSE(s.ConfigFound);
}

TEST_F(LoadSettings, UnreadableFileIsAnError) {
  // A folder at the config path makes reading fail, which loadSettings reports as the path
  // followed by ": read ".
  std::filesystem::create_directory(dir_ / "config.json");
  auto [s, err] = loadSettings(dir_.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind((dir_ / "config.json").string() + ": read ", 0), 0u) << err.text();
}

TEST(CheckLoopback, OnlyLoopbackAddressesPass) {
  // Any 127.x.x.x address and [::1] pass, each with a port.
  for (const char* ok : {"127.0.0.1:47100", "127.1.2.3:1", "[::1]:47100"}) {
    EXPECT_FALSE(checkLoopback(ok)) << ok;
  }
  EXPECT_EQ(checkLoopback("0.0.0.0:47100").text(),
            "the setup page must listen on a loopback address like 127.0.0.1:47100, not 0.0.0.0:47100");
  EXPECT_EQ(checkLoopback("localhost:47100").text(),
            "the setup page must listen on a loopback address like 127.0.0.1:47100, not localhost:47100");
  // A missing port fails the address split first, so a different message comes back than for
  // non-loopback hosts.
  EXPECT_EQ(checkLoopback("127.0.0.1").text(),
            "setup page address: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace tallywick
