// The running agent's setup page, from outside the process: the page, the
// guard, and a pairing started from the page against the development
// service.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

const std::string kBuildDir = fs::path(TALLYWICK_AGENT_BINARY).parent_path().string();

TEST(SetupPage, PairsAMachineFromThePage) {
  const std::string dir = testsupport::MakeTempDir("tallywick-page");
  const int service_port = testsupport::FreePort();
  const int port = testsupport::FreePort();
  std::ofstream(fs::path(dir) / "config.json")
      << R"({"server": "http://127.0.0.1:)" << service_port << R"(", "port": )" << port << "}";

  Subprocess service({kBuildDir + "/tests/tallywick-devservice", "--port", std::to_string(service_port),
                      "--auto-pair-after", "1"});
  ASSERT_TRUE(service.WaitForOutput("development service on", 10s)) << service.err();
  Subprocess agent({TALLYWICK_AGENT_BINARY}, {{"TALLYWICK_AGENT_DATA", dir}, {"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(agent.WaitForOutput("setup page ready", 20s)) << agent.out();

  httplib::Client page("127.0.0.1", port);
  auto home = page.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(home->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")));
  const std::string token = m[1];

  // The guard refuses a post without the token, and one from another site.
  auto refused = page.Post("/pair", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  httplib::Headers foreign = {{"Origin", "http://evil.example"}};
  auto cross = page.Post("/pair", foreign, "csrf=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  httplib::Client wrong_host("127.0.0.1", port);
  auto bad_host = wrong_host.Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(bad_host);
  EXPECT_EQ(bad_host->status, 421);

  auto pair = page.Post("/pair", "csrf=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 303);
  ASSERT_TRUE(agent.WaitForOutput("paired to ", 20s)) << agent.out();
  ASSERT_TRUE(service.WaitForOutput("ping from", 20s)) << service.out();
  auto after = page.Get("/");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("Machine 1"), std::string::npos);

  agent.Signal(SIGINT);
  auto status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tallywick
