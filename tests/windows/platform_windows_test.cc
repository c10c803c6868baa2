// The Windows platform layer, run under Wine: files under a folder whose
// name is not ASCII, DPAPI, TCP deadlines and cancel, and the small helpers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "core/context.h"
#include "platform/files.h"
#include "platform/install_support.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "platform/tcp_conn.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder named in letters outside ASCII: every call must take the
// UTF-8 name to the wide Windows functions.
class WindowsFiles : public ::testing::Test {
 protected:
  // The random suffix keeps runs apart; MakeDirs returns an Error that tests false on success.
  void SetUp() override {
    std::random_device rd;
    dir_ = platform::JoinPath(platform::Getenv("TEMP"), "Daten-Büro-Łódź-" + std::to_string(rd()));
    ASSERT_FALSE(platform::MakeDirs(dir_));
  }
  // Building the path from a u8string makes std::filesystem read the bytes as UTF-8, not as the
  // narrow code page.
  void TearDown() override { fs::remove_all(fs::path(std::u8string(dir_.begin(), dir_.end()))); }
  std::string dir_;
};

TEST_F(WindowsFiles, WriteReadAppendListRenameRemove) {
  const std::string state = platform::JoinPath(dir_, "état.json");
  // These calls return an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFileAtomic(state, "{\"a\":1}"));
  ASSERT_FALSE(WriteFileAtomic(state, "{\"a\":2}"));  // replaces the old file
  auto read = ReadFile(state);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, "{\"a\":2}");

  const std::string queue = platform::JoinPath(dir_, "Presse 1 – Halle.jsonl");
  // Each append goes to the end, so the file holds both lines in call order.
  ASSERT_FALSE(AppendFileSync(queue, "one\n"));
  ASSERT_FALSE(AppendFileSync(queue, "two\n"));
  EXPECT_EQ(*ReadFile(queue), "one\ntwo\n");

  auto log = AppendOnlyFile::Open(platform::JoinPath(dir_, "log.txt"));
  ASSERT_TRUE(log.ok()) << log.error().text();
  // A write after Close fails, so the Error is true.
  EXPECT_FALSE((*log)->Write("line\n"));
  EXPECT_FALSE((*log)->Close());
  EXPECT_TRUE((*log)->Write("late\n"));

  ASSERT_FALSE(platform::MakeDirs(platform::JoinPath(dir_, "Warteschlange")));
  // Comparing as a map ignores listing order but fails on any extra entry, such as a leftover
  // temporary file.
  auto list = ListDir(dir_);
  ASSERT_TRUE(list.ok());
  std::map<std::string, bool> names;
  for (const auto& e : *list) names[e.name] = e.is_dir;
  std::map<std::string, bool> want = {
      {"état.json", false}, {"Presse 1 – Halle.jsonl", false}, {"log.txt", false}, {"Warteschlange", true}};
  EXPECT_EQ(names, want);

  const std::string moved = platform::JoinPath(dir_, "état.json.old");
  ASSERT_FALSE(platform::RenameFile(state, moved));
  // After the rename the old name reports ErrNotExist, both when read and when renamed again.
  EXPECT_TRUE(ReadFile(state).error().Is(ErrNotExist()));
  EXPECT_TRUE(platform::RenameFile(state, moved).Is(ErrNotExist()));
  EXPECT_FALSE(RemoveFile(moved));
  // A second removal of the same file is an error, not a no-op.
  EXPECT_TRUE(RemoveFile(moved).Is(ErrNotExist()));
  // The test checks that no file named state plus ".tmp" is left beside the written file.
  EXPECT_FALSE(fs::exists(fs::path(std::u8string(state.begin(), state.end())) += ".tmp"));
}

TEST(WindowsPlatform, PathsNamesAndAddresses) {
  EXPECT_EQ(platform::JoinPath("C:\\ProgramData", "Tallywick Agent"), "C:\\ProgramData\\Tallywick Agent");
  // A base that already ends in a separator gets no second one.
  EXPECT_EQ(platform::JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(platform::OsArch(), "windows/amd64");
  std::string data = platform::DefaultDataDir();
  EXPECT_EQ(data, platform::JoinPath(platform::Getenv("ProgramData"), "Tallywick Agent"));
  auto host = platform::HostName();
  ASSERT_TRUE(host.ok()) << host.error().text();
  EXPECT_FALSE(host->empty());
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(exe->ends_with("tallywick_windows_tests.exe")) << *exe;
  // ".." is resolved against the current directory.
  auto abs = platform::AbsolutePath("a\\..\\b.txt");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, platform::JoinPath(fs::current_path().string(), "b.txt"));
  EXPECT_TRUE(platform::IsLoopbackIP("127.0.0.2"));
  EXPECT_TRUE(platform::IsLoopbackIP("::1"));
  EXPECT_TRUE(platform::IsLoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(platform::IsLoopbackIP("10.0.0.1"));
  EXPECT_FALSE(platform::IsIPAddress("localhost"));
}

TEST(WindowsProtect, RoundTripsAndRefusesWhatItDidNotProtect) {
  auto sealed = protect("device-token-Ä-123");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  // The sealed text must not contain the plaintext.
  EXPECT_EQ(sealed->find("device-token"), std::string::npos);
  auto opened = unprotect(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, "device-token-Ä-123");
  // Empty input gives empty output in both directions.
  EXPECT_EQ(*protect(""), "");
  EXPECT_EQ(*unprotect(""), "");

  // A blob from elsewhere (here: one with its bytes changed) is refused.
  std::string changed = *sealed;
  // Replaces the middle character with a different letter, choosing B when it is already A so the
  // blob always changes.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect(changed).ok());
  EXPECT_FALSE(unprotect("not base64 at all!").ok());
}

// A listener that accepts and then says nothing, so reads wait.
class SilentPeer {
 public:
  SilentPeer() {
    // bind_to_any_port picks a free loopback port; the handler never answers, so a client waits.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/", [](const httplib::Request&, httplib::Response&) {});
    // The constructor waits until the server runs, so the port accepts before any test dials it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) Context::Background().SleepFor(10ms);
  }
  // stop must come first, since listen_after_bind only returns once the server is stopped and join
  // would otherwise wait forever.
  ~SilentPeer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(WindowsTcp, DeadlineAndCancelEndABlockedRead) {
  SilentPeer peer;
  // The dial itself may take up to five seconds.
  auto conn = DialTCP(Context::Background().WithTimeout(5s), peer.address());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  uint8_t buf[4];
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  // The peer never sends, so only the 200 ms deadline ends this read, with ErrIOTimeout.
  Error e = (*conn)->ReadFull(buf);
  EXPECT_TRUE(e.Is(ErrIOTimeout())) << e.text();

  (*conn)->SetDeadline(std::nullopt);
  // With the deadline cleared, only Cancel from this thread can end the next read; the jthread
  // joins when the test ends.
  std::jthread canceller([&] {
    Context::Background().SleepFor(200ms);
    (*conn)->Cancel();
  });
  e = (*conn)->ReadFull(buf);
  EXPECT_TRUE(e.Is(ErrCanceled())) << e.text();
  // Once cancelled, writes fail with ErrCanceled as well.
  EXPECT_TRUE((*conn)->Write(std::vector<uint8_t>{1, 2}).Is(ErrCanceled()));
}

TEST(WindowsTcp, RefusedAndCancelledDials) {
  int port;
  {
    SilentPeer gone;
    port = std::stoi(gone.address().substr(10));
  }
  auto refused = DialTCP(Context::Background().WithTimeout(5s), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.ok());
  // In the words the explanations of refused connections look for.
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  Context canceled = Context::Background().WithCancel();
  // The context is cancelled before the dial starts.
  canceled.Cancel();
  auto c = DialTCP(canceled, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.error().Is(ErrCanceled())) << c.error().text();
  // An address without a port fails.
  EXPECT_FALSE(DialTCP(Context::Background(), "127.0.0.1").ok());
}

TEST(WindowsTcp, ProbeBindTellsAPortInUse) {
  SilentPeer peer;
  int port = std::stoi(peer.address().substr(10));
  // The port held by the peer makes the probe report it as in use.
  EXPECT_EQ(platform::ProbeLoopbackBind(port).text(), "bind: address already in use");
}

}  // namespace
}  // namespace tallywick
