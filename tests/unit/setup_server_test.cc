// The setup page's router and guard, through a real server and client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "platform/tcp_conn.h"
#include "setup_page/server/guard.h"
#include "setup_test_server.h"

namespace tallywick {
namespace {

using testsupport::kTestToken;
using testsupport::SetupTestServer;

// SetUp routes GET /, /settings and /connections, and POST /pair, to an echo handler. The echo
// prints kind from r.form.Value, which takes query or body, and from PostValue, which takes the
// body only. /cancel only redirects, and /slow reports its progress through `slow` so the test
// thread can watch a running action.
class SetupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const PageRequest& r, httplib::Response& res) {
      res.set_content(r.http.method + " " + r.http.path + " kind=" + r.form.Value("kind") +
                          " post-kind=" + r.form.PostValue("kind"),
                      "text/plain");
    };
    Router& routes = srv.site().routes();
    routes.Get("/", echo);
    routes.Get("/settings", echo);
    routes.Get("/connections", echo);
    routes.Post("/pair", echo);
    routes.Post("/cancel", [](const PageRequest&, httplib::Response& res) { redirectHome(res); });
    // Waits on the request's context for the asked milliseconds, as an
    // action waits on a request to the service.
    routes.Post("/slow", [this](const PageRequest& r, httplib::Response& res) {
      slow.Set([&](Slow& s) { s.started = true; });
      // slept is false when the wait was cut short by the request's context, which the tests read
      // as a cancelled action.
      bool slept = r.ctx.SleepFor(std::chrono::milliseconds(std::stoi(r.form.Value("ms"))));
      slow.Set([&](Slow& s) {
        s.ended = true;
        s.cancelled = !slept;
      });
      redirectHome(res);
    });
    srv.Start();
  }

  // Every request needs this Host to pass the host check; a wrong one is answered 421.
  httplib::Headers host() const { return {{"Host", srv.host()}}; }

  struct Slow {
    bool started = false, ended = false, cancelled = false;
  };
  // The handler thread writes and the test thread waits. Set changes the state under the lock and
  // wakes every waiter, so Wait's predicate never sees a half-made change.
  struct SlowSeen {
    std::mutex mu;
    std::condition_variable cv;
    Slow seen;
    void Set(const std::function<void(Slow&)>& change) {
      std::lock_guard lock(mu);
      change(seen);
      cv.notify_all();
    }
    // The state once pred holds, or nothing after a generous wait.
    std::optional<Slow> Wait(const std::function<bool(const Slow&)>& pred) {
      std::unique_lock lock(mu);
      // Returns a copy of the state taken under the lock, or nullopt after 30 s.
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(seen); })) return std::nullopt;
      return seen;
    }
  } slow;

  // Posts to /slow on a client of its own; the future ends with the answer.
  std::future<int> PostSlow(httplib::Client& cli, int ms) {
    // cli is captured by reference, so the caller's client must outlive the future. A missing
    // response yields status 0.
    return std::async(std::launch::async, [this, &cli, ms] {
      auto res = cli.Post("/slow?ms=" + std::to_string(ms), host(), std::string("csrf=") + kTestToken,
                          "application/x-www-form-urlencoded");
      return res ? res->status : 0;
    });
  }

  SetupTestServer srv;
};

// Sends request bytes as they are and reads the answer until the server
// closes the connection.
std::string RawExchange(int port, const std::string& request) {
  // Raw bytes let a test send requests that the httplib client would reshape, such as a POST
  // without Content-Length.
  auto conn = DialTCP(Context::Background().WithTimeout(std::chrono::seconds(10)),
                      "127.0.0.1:" + std::to_string(port));
  // Dial and write errors come back as text, so the caller's status-line check fails and shows
  // them.
  if (!conn.ok()) return "dial: " + conn.error().text();
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (Error e = (*conn)->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    return "write: " + e.text();
  }
  std::string answer;
  uint8_t byte;
  while (!(*conn)->ReadFull({&byte, 1})) answer += static_cast<char>(byte);
  return answer;
}

// Paths match exactly, so a trailing slash or a sub-path gives 404. A known path with the wrong
// method gives 405. An unknown path gives 404 whatever the method. Error answers are plain UTF-8
// text.
TEST_F(SetupServerTest, RoutesMatchExactPaths) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "GET / kind= post-kind="},
      {"GET", "/settings", 200, "GET /settings kind= post-kind="},
      {"GET", "/settings/", 404, "404 page not found\n"},
      {"GET", "/connections/1", 404, "404 page not found\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/pair", 405, "Method Not Allowed\n"},
      {"GET", "/cancel", 405, "Method Not Allowed\n"},
      {"PUT", "/settings", 405, "Method Not Allowed\n"},
      {"DELETE", "/nowhere", 404, "404 page not found\n"},
  };
  auto cli = srv.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = host();
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// HEAD is answered on GET routes with no body; a POST-only route still refuses it with 405.
TEST_F(SetupServerTest, HeadAnswersGetRoutesWithoutBody) {
  auto cli = srv.Client();
  auto res = cli.Head("/settings", host());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  res = cli.Head("/pair", host());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
}

TEST_F(SetupServerTest, ActionsRedirectHome) {
  auto cli = srv.Client();
  auto res =
      cli.Post("/cancel", host(), std::string("csrf=") + kTestToken, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
}

// A POST to a GET route gives 405, and Allow lists GET and HEAD.
TEST_F(SetupServerTest, PostWithOtherMethodIsNotAllowed) {
  auto cli = srv.Client();
  auto res =
      cli.Post("/settings", host(), std::string("csrf=") + kTestToken, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(SetupServerTest, HostMustBeTheLoopbackWithOurPort) {
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"localhost", 421},
      {"127.0.0.1", 421},
      {"[::1]:" + port, 421},
      {"example.com:" + port, 421},
      {"localhost:" + std::to_string(srv.port() + 1), 421},
      {"LOCALHOST:" + port, 421},
  };
  auto cli = srv.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto res = cli.Get("/", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(res->body, "Open this page as http://localhost on the device itself.\n");
      // The 421 answer has no CSP header, so the host check answers before the security headers
      // are added.
      EXPECT_FALSE(res->has_header("Content-Security-Policy"));
    }
  }
}

TEST_F(SetupServerTest, SecurityHeadersOnEveryAnswerPastTheHostCheck) {
  auto cli = srv.Client();
  // A routed page and a 404 both carry the headers, and X-Content-Type-Options appears only once.
  for (const std::string path : {"/", "/nowhere"}) {
    SCOPED_TRACE(path);
    auto res = cli.Get(path, host());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value_count("X-Content-Type-Options"), 1u);
  }
}

TEST_F(SetupServerTest, OriginMustBeThisPage) {
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"", 200},        {"http://127.0.0.1:" + port, 200},  {"http://localhost:" + port, 200},
      {"null", 403},    {"https://localhost:" + port, 403}, {"HTTP://localhost:" + port, 403},
      {"http://", 403}, {"http://evil.example", 403},       {"http://localhost:" + port + "/", 403},
  };
  auto cli = srv.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    httplib::Headers h = host();
    h.emplace("Origin", c.origin);
    auto res = cli.Post("/pair", h, std::string("csrf=") + kTestToken, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "Forbidden\n");
    }
  }
}

TEST_F(SetupServerTest, PostNeedsTheTokenInItsBody) {
  const std::string right = kTestToken;
  std::string wrong = right;
  // Flips character 5 between '0' and '1', so the wrong token has the right length and differs in
  // one character.
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  struct Case {
    std::string name, target, body;
    int status;
  };
  // The token counts only as a POST body field of the exact value. The query does not count, and a
  // bad percent escape drops the whole pair. An unknown path gets 403 instead of 404, so the token
  // guard runs before routing.
  const Case cases[] = {
      {"right token", "/pair", "kind=meter&csrf=" + right, 200},
      {"missing", "/pair", "kind=meter", 403},
      {"empty", "/pair", "csrf=", 403},
      {"wrong", "/pair", "csrf=" + wrong, 403},
      {"too long", "/pair", "csrf=" + right + "0", 403},
      {"only in the query", "/pair?csrf=" + right, "kind=meter", 403},
      {"unknown path still guarded", "/nowhere", "", 403},
      {"bad escape drops the pair", "/pair", "csrf=" + right + "%zz", 403},
  };
  auto cli = srv.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli.Post(c.target, host(), c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "This page is out of date. Go back and reload it.\n");
    } else {
      EXPECT_EQ(res->body, "POST /pair kind=meter post-kind=meter");
    }
  }
}

TEST_F(SetupServerTest, RequestsWithoutABodyPassTheGuardToo) {
  // No Content-Length and no Transfer-Encoding: the body is empty, and the
  // guard answers such a request like any other.
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string name, head;
    std::string status_line, body;
  };
  const Case cases[] = {
      {"post without a token", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + port, "HTTP/1.1 403 Forbidden",
       "This page is out of date. Go back and reload it.\n"},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: localhost:" + port, "HTTP/1.1 403 Forbidden",
       "This page is out of date. Go back and reload it.\n"},
      {"foreign origin", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example",
       "HTTP/1.1 403 Forbidden", "Forbidden\n"},
      {"delete of a page", "DELETE /settings HTTP/1.1\r\nHost: 127.0.0.1:" + port,
       "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection: close makes the server end the connection after its answer, which is where
    // RawExchange stops reading.
    std::string answer = RawExchange(srv.port(), c.head + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(body + 4), c.body);
    // These requests passed the host check, so each answer must carry the CSP header even when
    // refused.
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                          "form-action 'self'; frame-ancestors 'none'\r\n"),
              std::string::npos)
        << answer;
  }
  // The wrong host is refused first, also without a body.
  std::string answer = RawExchange(
      srv.port(), "POST /pair HTTP/1.1\r\nHost: example.com:" + port + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 421 Misdirected Request") << answer;
  EXPECT_NE(answer.find("\r\n\r\nOpen this page as http://localhost on the device itself.\n"),
            std::string::npos);
}

TEST_F(SetupServerTest, AnActionEndsWhenItsBrowserGoesAway) {
  auto cli = srv.Client();
  // 60 s is far longer than the test waits, so only a cancellation can end the action early.
  auto answer = PostSlow(cli, 60'000);
  ASSERT_TRUE(slow.Wait([](const Slow& s) { return s.started; }));
  // The handler must see its context cancelled, while the site itself stays open.
  cli.stop();  // the browser closes the connection while the action runs
  auto seen = slow.Wait([](const Slow& s) { return s.ended; });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->cancelled);
  EXPECT_FALSE(srv.site().closed().Done());
  answer.wait();
}

TEST_F(SetupServerTest, AnActionEndsWhenTheSiteCloses) {
  auto cli = srv.Client();
  auto answer = PostSlow(cli, 60'000);
  ASSERT_TRUE(slow.Wait([](const Slow& s) { return s.started; }));
  // Closing the site cancels the running action, yet its handler still finishes and its 303
  // reaches the client.
  srv.site().Close();
  auto seen = slow.Wait([](const Slow& s) { return s.ended; });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->cancelled);
  EXPECT_EQ(answer.get(), 303);
}

TEST_F(SetupServerTest, AClosedSiteTakesNoNewRequest) {
  // An open page asks whether the agent is back; a stopping one says no.
  srv.site().Close();
  auto cli = srv.Client();
  for (const char* path : {"/", "/pair"}) {
    // The POST has no token, and the answer is 503, not 403: a closed site refuses before the
    // token guard runs.
    auto res = std::string(path) == "/" ? cli.Get(path, host()) : cli.Post(path, host(), "", "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->body, "The agent is stopping.\n") << path;
  }
}

TEST_F(SetupServerTest, AnActionWhoseBrowserWaitsRunsToItsEnd) {
  // Long enough for the watch to look at the connection several times.
  auto cli = srv.Client();
  // A client that keeps waiting sees the action finish uncancelled, with its redirect.
  EXPECT_EQ(PostSlow(cli, 1500).get(), 303);
  auto seen = slow.Wait([](const Slow& s) { return s.ended; });
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->cancelled);
}

TEST_F(SetupServerTest, MultipartFormsCarryTheTokenToo) {
  auto cli = srv.Client();
  // Multipart fields work like urlencoded ones, both for the token and for kind.
  httplib::MultipartFormDataItems good = {{"csrf", kTestToken, "", ""}, {"kind", "meter", "", ""}};
  auto res = cli.Post("/pair", host(), good);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /pair kind=meter post-kind=meter");

  // A file part is not a form field.
  httplib::MultipartFormDataItems file = {{"csrf", kTestToken, "token.txt", "text/plain"}};
  res = cli.Post("/pair", host(), file);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(SetupServerTest, QueryFieldsReachHandlersButNotAsPostFields) {
  auto cli = srv.Client();
  // With kind only in the query, Value finds it and PostValue does not. When kind is in both, the
  // body value wins for Value too.
  auto res = cli.Post("/pair?kind=query", host(), std::string("csrf=") + kTestToken,
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /pair kind=query post-kind=");
  res = cli.Post("/pair?kind=query", host(), std::string("kind=body&csrf=") + kTestToken,
                 "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "POST /pair kind=body post-kind=body");
}

// An empty token never matches, not even an empty one, and one differing character fails.
TEST(SetupGuardTest, TokenComparison) {
  EXPECT_TRUE(tokenMatches(kTestToken, kTestToken));
  EXPECT_FALSE(tokenMatches("", kTestToken));
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_FALSE(tokenMatches("00112233445566778899aabbccddeefe", kTestToken));
}

// If the server's address has no port, or an empty one, no Host passes; with port 47100,
// localhost:47100 does.
TEST(SetupGuardTest, AddressWithoutPortAllowsNoHost) {
  EXPECT_FALSE(hostAllowed("localhost:", "127.0.0.1"));
  EXPECT_FALSE(hostAllowed("localhost:47100", "127.0.0.1:"));
  EXPECT_TRUE(hostAllowed("localhost:47100", "127.0.0.1:47100"));
}

}  // namespace
}  // namespace tallywick
