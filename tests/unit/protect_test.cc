/*
 * Covers the sealing of small secrets: protectIn and unprotectIn take an explicit ProtectScope of
 * key folder, user id and machine id, while protect and unprotect use a process-wide scope that
 * SetProtectScopeForTesting can replace. The first protect in a scope creates protect.key in its
 * key folder and later calls reuse it; unprotect does not create one. A protected value is
 * standard base64 of a version byte, a 12-byte nonce, ciphertext as long as the text and a 16-byte
 * tag. The tests check round trips, fresh output per call, binding to user, machine and key,
 * tampering, a damaged key and racing key creation.
 */
#include "platform/protect.h"
#include "platform/posix/protect_posix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "platform/files.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "protect-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The key folder and its parents do not exist yet; the first protect creates them.
    scope_ = {root_ + "/home/.local/share/tallywick-agent", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override {
    // Clears the process-wide override so a test that set it does not affect the next one.
    SetProtectScopeForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  std::string keyFile() const { return scope_.keyDir + "/protect.key"; }

  std::string root_;
  ProtectScope scope_;
};

// On failure the error is recorded and "" returned, so the test goes on and fails on content
// rather than crashing.
std::string mustProtect(const ProtectScope& scope, std::string_view plain) {
  auto p = protectIn(scope, plain);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : "";
}

TEST_F(ProtectTest, RoundTrips) {
  const std::vector<std::string> texts = {
      "a",
      "dev_3f9a8c7e1b2d4f60a1b2c3d4e5f60718",
      std::string("bytes\0with\0nuls\xff\xfe", 18),
      "Gerät Nº 5 – 測試",
      std::string(100000, 'x'),
  };
  for (const auto& text : texts) {
    std::string blob = mustProtect(scope_, text);
    EXPECT_NE(blob, text);
    auto raw = DecodeBase64(blob);
    ASSERT_TRUE(raw.ok()) << "protected text is not standard base64: " << blob.substr(0, 40);
    // version byte, nonce, ciphertext as long as the text, tag
    EXPECT_EQ(raw->size(), 1 + 12 + text.size() + 16);
    // Byte 0 is the format version, which must be 1.
    EXPECT_EQ((*raw)[0], '\x01');
    // Short texts can turn up in random bytes by chance; longer ones cannot.
    if (text.size() >= 8) {
      EXPECT_EQ(raw->find(text), std::string::npos) << "the text shows through";
    }
    auto back = unprotectIn(scope_, blob);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(ProtectTest, SameTextProtectsDifferentlyEachTime) {
  // Each call draws a new nonce, so two protections of the same text differ.
  std::string a = mustProtect(scope_, "token");
  std::string b = mustProtect(scope_, "token");
  EXPECT_NE(a, b);
}

TEST_F(ProtectTest, EmptyIsEmptyBothWays) {
  auto p = protectIn(scope_, "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "");
  auto u = unprotectIn(scope_, "");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, "");
  EXPECT_FALSE(fs::exists(keyFile())) << "no key is needed for nothing";
}

TEST_F(ProtectTest, KeyIsMadeOnceWithOwnerOnlyPermissions) {
  std::string blob = mustProtect(scope_, "first");
  struct stat st {};
  ASSERT_EQ(stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file holds exactly 32 raw bytes.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(scope_.keyDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto key = ReadFile(keyFile());
  ASSERT_TRUE(key.ok());
  mustProtect(scope_, "second");
  auto again = ReadFile(keyFile());
  ASSERT_TRUE(again.ok());
  // Equal contents show the second protect reused the key instead of replacing it.
  EXPECT_EQ(*key, *again);
  // No temporary key files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(scope_.keyDir), fs::directory_iterator()), 1);
}

// Eight threads make the first key at the same time; every blob must open with the one key left
// afterwards, so a thread that lost the creation race must end up with the key that stayed.
TEST_F(ProtectTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      auto p = protectIn(scope_, "secret " + std::to_string(i));
      // A failed protect leaves "" in its slot, which unprotects to "" and then fails the text
      // comparison below.
      if (p.ok()) blobs[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    auto back = unprotectIn(scope_, blobs[i]);
    ASSERT_TRUE(back.ok()) << "blob " << i << ": " << back.error().text();
    EXPECT_EQ(*back, "secret " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(scope_.keyDir), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, AnotherAccountOrComputerCannotUnprotect) {
  std::string blob = mustProtect(scope_, "dev_token");
  ProtectScope otherUser = scope_;
  otherUser.uid = 1001;
  ProtectScope otherComputer = scope_;
  otherComputer.machineId = "fedcba9876543210fedcba9876543210";
  ProtectScope otherKey = scope_;
  otherKey.keyDir = root_ + "/elsewhere";
  // Giving otherKey a key of its own makes its failure come from a different key, not from a
  // missing one.
  mustProtect(otherKey, "makes a key of its own");

  for (const auto* s : {&otherUser, &otherComputer, &otherKey}) {
    auto got = unprotectIn(*s, blob);
    EXPECT_FALSE(got.ok()) << "unprotected as " << s->uid << " " << s->machineId << " " << s->keyDir;
  }
  auto same = unprotectIn(scope_, blob);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "dev_token");
}

TEST_F(ProtectTest, AlteredDataFails) {
  std::string blob = mustProtect(scope_, "dev_token_value");
  std::string raw = *DecodeBase64(blob);
  std::vector<std::pair<std::string, std::string>> cases;
  // Offset 0 is the version byte, 1 and 12 are in the nonce, 13 and 20 are in the ciphertext, and
  // the last byte is in the tag; for this 15-character text the raw size is 1 + 12 + 15 + 16 = 44.
  for (size_t i : {size_t{0}, size_t{1}, size_t{12}, size_t{13}, size_t{20}, raw.size() - 1}) {
    std::string b = raw;
    b[i] ^= 0x01;
    cases.push_back({"flip byte " + std::to_string(i), b});
  }
  cases.push_back({"cut tag", raw.substr(0, raw.size() - 1)});
  // 13 bytes is the version and nonce only, with no ciphertext or tag.
  cases.push_back({"only header", raw.substr(0, 13)});
  cases.push_back({"one byte", raw.substr(0, 1)});
  cases.push_back({"extra byte", raw + "x"});
  for (const auto& [name, bytes] : cases) {
    // Encoding again makes each case pass base64 decoding and reach the integrity check.
    auto got = unprotectIn(scope_, EncodeBase64(bytes));
    EXPECT_FALSE(got.ok()) << name << " gave " << (got.ok() ? *got : "");
  }
}

TEST_F(ProtectTest, TextThatIsNotBase64FailsInDecoding) {
  // The key exists first, so each failure below comes from decoding, not from a missing key.
  mustProtect(scope_, "makes the key");
  for (const char* text : {"not base64!", "AAAA*AAA", "AAA", "AA=A"}) {
    auto got = unprotectIn(scope_, text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().text().find("illegal base64 data at input byte"), std::string::npos)
        << got.error().text();
  }
}

TEST_F(ProtectTest, UnprotectWithoutKeyFailsAndMakesNoKey) {
  std::string blob = mustProtect(scope_, "x");
  ProtectScope fresh = scope_;
  fresh.keyDir = root_ + "/nokey";
  EXPECT_FALSE(unprotectIn(fresh, blob).ok());
  // A failed unprotect leaves no key folder behind.
  EXPECT_FALSE(fs::exists(fresh.keyDir));
}

TEST_F(ProtectTest, DamagedKeyIsReportedNotReplaced) {
  fs::create_directories(scope_.keyDir);
  { std::ofstream(keyFile()) << "short"; }
  auto got = protectIn(scope_, "x");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("damaged"), std::string::npos) << got.error().text();
  // The short file is left as it was: protect reports it as damaged instead of writing a new key
  // over it.
  EXPECT_EQ(*ReadFile(keyFile()), "short");
}

TEST_F(ProtectTest, TestScopeAppliesProcessWide) {
  // With the override set, protect and unprotect use scope_, so direct and scoped calls read each
  // other's output.
  SetProtectScopeForTesting(scope_);
  auto p = protect("hello");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(fs::exists(keyFile()));
  auto direct = unprotectIn(scope_, *p);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, "hello");
  auto back = unprotect(*p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "hello");
}

TEST(ProtectScope, CurrentAccountUsesPasswordDatabaseHomeAndMachineId) {
  // $HOME must not steer where the key lives.
  const char* oldHome = std::getenv("HOME");
  // A copy is kept because the getenv pointer may no longer be valid after setenv.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", "/nonexistent-home-for-test", 1);
  auto scope = CurrentProtectScope();
  // HOME is restored before any assertion, so a failing check does not leave it changed.
  if (oldHome) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(scope.ok()) << scope.error().text();
  EXPECT_EQ(scope->uid, geteuid());
  passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // The key folder comes from the password-database home of the effective user, whatever HOME
  // says.
  EXPECT_EQ(scope->keyDir, std::string(pw->pw_dir) + "/.local/share/tallywick-agent");
  auto id = ReadFile("/etc/machine-id");
  if (id.ok()) {
    ASSERT_FALSE(scope->machineId.empty());
    // The machine id is the start of /etc/machine-id with no line feed, and the test only applies
    // where that file can be read.
    EXPECT_EQ(id->find(scope->machineId), 0u);
    EXPECT_EQ(scope->machineId.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tallywick
