// The tallywick-opcua tool against node-opcua: its output lines and exit
// statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/free_port.h"
#include "support/opcua_peer.h"
#include "support/subprocess.h"

#ifndef TALLYWICK_OPCUA_TOOL
// Used only when the build gives no path to the tool; Tool() puts this value in front of every
// argument list as the program to run.
#define TALLYWICK_OPCUA_TOOL ""
#endif

namespace tallywick::testsupport {
namespace {

// Splits output at newlines with std::getline, so a final newline adds no empty line and empty
// text yields no lines; "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Takes the arguments by value so the tool path can be put first; each run gets 60 seconds.
RunResult Tool(std::vector<std::string> args) {
  args.insert(args.begin(), TALLYWICK_OPCUA_TOOL);
  return RunProgram(args, {}, std::chrono::seconds(60));
}

// One OpcuaPeer serves the whole suite: it is made before the first test and deleted after the
// last, so every test shares its server and its nodes.
class OpcuaTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new OpcuaPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A peer that failed to start leaves its reason in error; the assertion stops each test before
  // it touches the endpoint.
  void SetUp() override {
    ASSERT_TRUE(peer_->error.empty()) << peer_->error;
  }
  static OpcuaPeer* peer_;
};
OpcuaPeer* OpcuaTool::peer_ = nullptr;

// Status 0 when every node reads; each line is "id = value (Type)", in the order the nodes were
// given.
TEST_F(OpcuaTool, ReadPrintsOneLinePerNode) {
  auto ok = Tool({"--endpoint", peer_->endpoint(), "read", "ns=1;s=Scalar.Int32", "ns=1;s=Scalar.String",
                  "ns=1;s=Array.Double"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(Lines(ok.out), (std::vector<std::string>{"ns=1;s=Scalar.Int32 = -123456789 (Int32)",
                                                     "ns=1;s=Scalar.String = Line 1 running (String)",
                                                     "ns=1;s=Array.Double = [1.5, 2.5, 3.5] (Double array)"}));
  // One good node, one the server doesn't know and one that doesn't parse give status 1, and the
  // parse failure comes out first although it was given last.
  auto some = Tool({"--endpoint", peer_->endpoint(), "read", "ns=1;s=Scalar.Byte", "ns=1;s=Gone", "x=1"});
  EXPECT_EQ(some.status, 1) << some.err;
  auto lines = Lines(some.out);
  ASSERT_EQ(lines.size(), 3u) << some.out;
  EXPECT_EQ(lines[0], "x=1: \"x=1\" is not a node id: it needs i=, s=, g= or b= and an identifier");
  EXPECT_EQ(lines[1], "ns=1;s=Scalar.Byte = 200 (Byte)");
  EXPECT_EQ(lines[2], "ns=1;s=Gone: BadNodeIdUnknown");
}

TEST_F(OpcuaTool, BrowsePrintsEveryChild) {
  auto r = Tool({"--endpoint", peer_->endpoint(), "browse", "ns=1;s=Many"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  // All 1000 children must come out, the first and last in order, each as id, browse name and node
  // class.
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines[0], "ns=1;s=Many.0000  Many.0000  Variable");
  EXPECT_EQ(lines[999], "ns=1;s=Many.0999  Many.0999  Variable");
}

// Both security modes share one empty folder; the tool's certificate and sealed key must be there
// after the loop.
TEST_F(OpcuaTool, ReadsOverSecuredChannelsWithACertificateMadeInItsFolder) {
  std::string pki = MakeTempDir("opcua-tool-pki");
  for (const char* security : {"sign", "encrypt"}) {
    auto r = Tool({"--endpoint", peer_->endpoint(), "--security", security, "--policy", "Aes256_Sha256_RsaPss",
                   "--trust-any", "--pki", pki, "--user", "operator", "--password", "secret-1", "read",
                   "ns=1;s=Scalar.Double"});
    EXPECT_EQ(r.status, 0) << security << ": " << r.err;
    EXPECT_EQ(r.out, "ns=1;s=Scalar.Double = 3.25 (Double)\n") << security;
  }
  EXPECT_TRUE(std::filesystem::exists(pki + "/opcua-cert.der"));
  EXPECT_TRUE(std::filesystem::exists(pki + "/opcua-key.sealed"));
  std::filesystem::remove_all(pki);
}

// Each case must exit with status 2, print nothing on standard output, and name its cause on
// standard error.
TEST_F(OpcuaTool, FailsWithStatusTwoWhenItCannotConnect) {
  std::string dir = MakeTempDir("opcua-tool-other-cert");
  std::string otherCert = dir + "/other.der";
  // A file that exists but holds other bytes, so the failure concerns the certificate and not a
  // missing file.
  std::ofstream(otherCert) << "not the server's certificate";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--endpoint", "opc.tcp://127.0.0.1:" + std::to_string(FreePort()), "read", "i=2258"}, "connect"},
      {{"--endpoint", peer_->endpoint(), "--security", "encrypt", "--server-cert", otherCert, "read", "i=2258"},
       "certificate"},
      {{"--endpoint", peer_->endpoint(), "--security", "sign", "--server-cert", "/nonexistent.der", "read", "i=2258"},
       "/nonexistent.der"},
      {{"--endpoint", peer_->endpoint(), "--security", "loud", "read", "i=2258"}, "--security"},
      {{"--endpoint", peer_->endpoint(), "--user", "operator", "read", "i=2258"}, "--password"},
      {{"--endpoint", peer_->endpoint()}, "read"},
  };
  for (const auto& c : cases) {
    auto r = Tool(c.args);
    // The last argument labels the case in a failure message.
    EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::filesystem::remove_all(dir);
}

// An encrypted read with neither --policy nor --user given, on a fresh folder.
TEST_F(OpcuaTool, SecuredReadsWithItsOwnCertificate) {
  std::string pki = MakeTempDir("opcua-tool-pki");
  auto r = Tool({"--endpoint", peer_->endpoint(), "--security", "encrypt", "--trust-any", "--pki", pki, "read",
                 "ns=1;s=Scalar.Int16"});
  std::filesystem::remove_all(pki);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ns=1;s=Scalar.Int16 = -1234 (Int16)\n");
}

}  // namespace
}  // namespace tallywick::testsupport
