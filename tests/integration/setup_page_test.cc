// The running agent's setup page, from outside the process: the page, the
// guard, and a pairing started from the page against the development
// service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/free_port.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

// The development service binary is looked up under tests/ inside the agent binary's folder.
const std::string kBuildDir = fs::path(TALLYWICK_AGENT_BINARY).parent_path().string();

TEST(SetupPage, PairsAMachineFromThePage) {
  const std::string dir = testsupport::MakeTempDir("tallywick-page");
  const int service_port = testsupport::FreePort();
  const int port = testsupport::FreePort();
  // The settings send the agent to the development service and put the setup page on its own free
  // port.
  std::ofstream(fs::path(dir) / "config.json")
      << R"({"server": "http://127.0.0.1:)" << service_port << R"(", "port": )" << port << "}";

  // The service is started, and its startup line awaited, before the agent starts.
  Subprocess service({kBuildDir + "/tests/tallywick-devservice", "--port", std::to_string(service_port),
                      "--auto-pair-after", "1"});
  ASSERT_TRUE(service.WaitForOutput("development service on", 10s)) << service.err();
  // An empty NOTIFY_SOCKET keeps any manager socket in the test's own environment away from the
  // agent. The agent then starts as from a console and echoes "setup page ready".
  Subprocess agent({TALLYWICK_AGENT_BINARY}, {{"TALLYWICK_AGENT_DATA", dir}, {"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(agent.WaitForOutput("setup page ready", 20s)) << agent.out();

  httplib::Client page("127.0.0.1", port);
  auto home = page.Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  std::smatch m;
  // The page embeds a hex csrf token in a form field, and it is captured here for the posts below.
  ASSERT_TRUE(std::regex_search(home->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")));
  const std::string token = m[1];

  // The guard refuses posts without the right token, from another site, and
  // requests for another host; nothing of them reaches the agent.
  struct Refusal {
    const char* name;
    std::string path;
    httplib::Headers headers;
    std::string body;
    // The status expected for this refusal: 403 for token and origin refusals, and 421 for a
    // foreign Host.
    int status;
    // Text expected in the response body; an empty text skips the body check.
    std::string text;
  } refusals[] = {
      {"no token", "/pair", {}, "", 403, "This page is out of date. Go back and reload it."},
      {"wrong token",
       "/pair",
       {},
       "csrf=" + std::string(token.size(), '0'),
       403,
       "This page is out of date. Go back and reload it."},
      {"token only in the query",
       "/pair?csrf=" + token,
       {},
       "",
       403,
       "This page is out of date. Go back and reload it."},
      {"foreign origin", "/pair", {{"Origin", "http://evil.example"}}, "csrf=" + token, 403, "Forbidden"},
      {"null origin", "/pair", {{"Origin", "null"}}, "csrf=" + token, 403, "Forbidden"},
      {"other host", "/pair", {{"Host", "attacker.example"}}, "csrf=" + token, 421, ""},
      {"meter pairing without a token", "/pair", {}, "kind=meter", 403,
       "This page is out of date. Go back and reload it."},
  };
  for (const Refusal& r : refusals) {
    // Each refusal is a urlencoded form post with its own path, headers and body.
    auto res = page.Post(r.path, r.headers, r.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, r.status) << r.name;
    if (!r.text.empty()) {
      EXPECT_NE(res->body.find(r.text), std::string::npos) << r.name << ": " << res->body;
    }
  }
  httplib::Client wrong_host("127.0.0.1", port);
  // A GET with a foreign Host header is refused with 421, just as the post was.
  auto bad_host = wrong_host.Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(bad_host);
  EXPECT_EQ(bad_host->status, 421);
  // The development service prints a line for each pairing started, and none may appear after the
  // refusals.
  EXPECT_EQ(service.out().find(" for a machine"), std::string::npos) << "no pairing was started";
  EXPECT_EQ(service.out().find(" for a meter"), std::string::npos) << "no meter pairing was started";

  auto pair = page.Post("/pair", "csrf=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(pair);
  // The accepted post answers with a 303 redirect, and the test then waits for both the agent and
  // the service to log the pairing.
  EXPECT_EQ(pair->status, 303);
  ASSERT_TRUE(agent.WaitForOutput("paired to ", 20s)) << agent.out();
  ASSERT_TRUE(service.WaitForOutput("ping from", 20s)) << service.out();
  auto after = page.Get("/");
  ASSERT_TRUE(after);
  // Once paired, the page names the paired machine.
  EXPECT_NE(after->body.find("Machine 1"), std::string::npos);

  // SIGINT stops the agent, and a clean stop exits with status 0.
  agent.Signal(SIGINT);
  auto status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // This is reached only when every assertion passed, since a failed ASSERT returns from the test
  // early.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tallywick
