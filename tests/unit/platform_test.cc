// The platform layer's POSIX implementation: files, folders, addresses and
// the securing of the data folder.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/net.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;

// lstat inspects the path itself, not a link's target, and 07777 keeps the setuid, setgid and
// sticky bits too. It returns 0 when lstat fails, and no expected mode equals 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PlatformFiles : public ::testing::Test {
 protected:
  // Each test gets a new folder, removed with all its contents afterwards.
  void SetUp() override { dir_ = testsupport::MakeTempDir("tallywick-platform"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PlatformFiles, AppendOnlyFileAddsWholeWritesWithOwnerOnlyMode) {
  const std::string path = dir_ + "/day.log";
  {
    auto f = AppendOnlyFile::Open(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    // Write and Close return an Error that is false on success; after Close a Write returns an
    // error instead of writing.
    EXPECT_FALSE((*f)->Write("one\n"));
    EXPECT_FALSE((*f)->Close());
    EXPECT_TRUE((*f)->Write("late\n")) << "a closed file takes nothing";
  }
  auto again = AppendOnlyFile::Open(path);
  ASSERT_TRUE(again.ok());
  // Reopening and writing a 200001-byte line checks that a large write lands whole, after the
  // earlier text rather than over it.
  EXPECT_FALSE((*again)->Write(std::string(200000, 'x') + "\n"));
  // Destroying the file object closes it before the contents are read back.
  again->reset();
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "one\n" + std::string(200000, 'x') + "\n");
  // Permission 0600 means only the owner can read or write the file.
  EXPECT_EQ(ModeOf(path), 0600u);

  auto missing = AppendOnlyFile::Open(dir_ + "/no/such/folder/x.log");
  ASSERT_FALSE(missing.ok());
  // The error text has the form "open <path>: <reason>", and Is(ErrNotExist()) lets callers test
  // the kind without parsing that text.
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/no/such/folder/x.log: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(PlatformFiles, ListDirTellsFoldersFromFilesAndLinks) {
  std::ofstream(dir_ + "/file.txt") << "x";
  fs::create_directory(dir_ + "/folder");
  fs::create_directory_symlink(dir_ + "/folder", dir_ + "/link-to-folder");
  auto entries = ListDir(dir_);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  std::vector<std::pair<std::string, bool>> got;
  // is_dir is false for the symlink to a folder, so ListDir does not follow links.
  for (const auto& e : *entries) got.emplace_back(e.name, e.is_dir);
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, bool>> want = {
      {"file.txt", false}, {"folder", true}, {"link-to-folder", false}};
  EXPECT_EQ(got, want);

  // Removing the link returns no error and leaves the folder it points to.
  EXPECT_FALSE(RemoveFile(dir_ + "/link-to-folder"));
  EXPECT_TRUE(fs::exists(dir_ + "/folder")) << "removing a link leaves its target";
  EXPECT_TRUE(RemoveFile(dir_ + "/folder")) << "a folder is never removed";
  EXPECT_TRUE(RemoveFile(dir_ + "/gone").Is(ErrNotExist()));
  EXPECT_TRUE(ListDir(dir_ + "/gone").error().Is(ErrNotExist()));
}

TEST_F(PlatformFiles, SecureDataDirRestrictsFolderAndSettingsToTheAgentsAccount) {
  const std::string data = dir_ + "/new/data";
  // SecureDataDir returns an Error that is false on success; here it also creates the two missing
  // folders.
  ASSERT_FALSE(platform::SecureDataDir(data)) << "a missing folder is made";
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_FALSE(fs::exists(data + "/config.json")) << "no settings file is made";

  // Loosening the folder to 0755 and the settings file to 0666, then calling again, shows that
  // existing entries are tightened too.
  fs::permissions(data, fs::perms(0755));
  std::ofstream(data + "/config.json") << "{}";
  fs::permissions(data + "/config.json", fs::perms(0666));
  ASSERT_FALSE(platform::SecureDataDir(data));
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/config.json"), 0600u);
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The folder must belong to the effective user running the process.
  EXPECT_EQ(st.st_uid, geteuid());

  std::ofstream(dir_ + "/plain-file") << "x";
  Error err = platform::SecureDataDir(dir_ + "/plain-file");
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test: a plain file is refused with an error that starts
  // "securing <path>: ".
  EXPECT_EQ(err.text().rfind("securing " + dir_ + "/plain-file: ", 0), 0u) << err.text();
}

TEST(PlatformNet, TellsAddressesAndLoopbackApart) {
  struct Case {
    std::string host;
    bool ip, loopback;
  } cases[] = {
      {"127.0.0.1", true, true},    {"127.255.0.9", true, true},
      {"::1", true, true},          {"::ffff:127.0.0.1", true, true},
      {"10.0.0.1", true, false},    {"0.0.0.0", true, false},
      {"fe80::1", true, false},     {"::ffff:10.0.0.1", true, false},
      {"localhost", false, false},  {"plc-7.local", false, false},
      {"127.0.0.1.", false, false}, {"1.2.3", false, false},
      {"", false, false},           {std::string("127.0.0.1\0x", 11), false, false},
  };
  // IPv4-mapped IPv6 forms count by their IPv4 part. A trailing dot, a three-part address, a name
  // or an embedded NUL is not an address.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsIPAddress(c.host), c.ip) << c.host;
    EXPECT_EQ(platform::IsLoopbackIP(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace tallywick
