/*
 * Checks how server addresses are taken apart and which of them may use plain http. ParseServerUrl
 * either gives nothing or gives four parts: scheme, host (port included) and hostname (port and
 * IPv6 brackets dropped), plus path. The second test feeds the same addresses to normalizeServer
 * and HttpPost. Its context is cancelled first, so an address the client accepts fails with the
 * cancel error, while one it refuses fails with its fixed message.
 */
#include "core/server_url.h"

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "platform/http_post.h"
#include "process/settings.h"

namespace tallywick {
namespace {

TEST(ServerUrl, TakesAnAddressApart) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host, hostname, path;
  } cases[] = {
      {"https://app.example.com", true, "https", "app.example.com", "app.example.com", ""},
      {"HTTP://127.0.0.1:8080/base/", true, "http", "127.0.0.1:8080", "127.0.0.1", "/base/"},
      {"https://[::1]:8443/x", true, "https", "[::1]:8443", "::1", "/x"},
      {"https://[::1]", true, "https", "[::1]", "::1", ""},
      {"app.example.com", false},
      {"https:app.example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@app.example.com", false},
      {"https://app.example.com/?q=1", false},
      {"https://app.example.com/#top", false},
      {"https://app.example.com:80a", false},
      {"https://:443", false},
      {"https://app.example.com/a\nb", false},
      {"https://app example.com", false},
      {"1https://app.example.com", false},
  };
  for (const auto& c : cases) {
    auto u = ParseServerUrl(c.text);
    // ASSERT stops the test on a mismatch, so the part checks below only ever run on a parsed
    // value.
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname, c.hostname) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

// The settings check and the HTTP client follow the one rule: an address
// the settings accept is one the client will send to, and the other way
// round.
TEST(ServerUrl, SettingsAndClientAgreeOnPlainHttp) {
  struct Case {
    std::string server;
    bool allowed;
  } cases[] = {
      {"https://app.example.com", true}, {"https://10.0.0.1:8443", true},
      {"http://localhost:9000", true},   {"http://127.0.0.1:9000", true},
      {"http://LOCALHOST:9000", false},  {"http://localhost.example.com", false},
      {"http://127.0.0.2:9000", false},  {"http://[::1]:9000", false},
      {"http://10.0.0.1:9000", false},   {"ftp://127.0.0.1", false},
  };
  Context stopped = Context::Background().WithCancel();
  stopped.Cancel();  // nothing may reach the network: an allowed address stops at the context
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeServer(c.server).ok(), c.allowed) << c.server;
    HttpPostRequest req;
    req.url = c.server + "/api/v1/ping";
    auto answer = HttpPost(stopped, req);
    ASSERT_FALSE(answer.ok()) << c.server;
    // The cancel error proves the client accepted the address, because the context is checked only
    // after the scheme check.
    EXPECT_EQ(answer.error().Is(ErrCanceled()), c.allowed) << c.server << ": " << answer.error().text();
    if (!c.allowed) {
      EXPECT_EQ(answer.error().text(),
                "Post \"" + req.url + "\": only https:// is allowed (http:// only for localhost)");
    }
  }
}

}  // namespace
}  // namespace tallywick
