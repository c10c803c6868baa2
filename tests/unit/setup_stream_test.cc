// Live streams: server-sent events through a real server and client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "setup_page/server/live_stream.h"
#include "setup_test_server.h"

namespace tallywick {
namespace {

using testsupport::SetupTestServer;

// A subject a test changes step by step; the stream's produce reads it.
struct Subject {
  // calls counts Produce runs and is guarded by mu; cv wakes WaitCalls.
  std::mutex mu;
  std::condition_variable cv;
  ChangeSignal changed;
  Json record;
  bool gone = false;
  int calls = 0;

  // The generation is taken before the lock is held and the record read. A Set that lands after
  // that moves the generation on, so the stream wakes and produces again and no change is lost. A
  // gone subject returns nullopt, which ends the stream.
  std::optional<LiveStep> Produce() {
    LiveStep step;
    step.watch.push_back({&changed, changed.Generation()});
    std::lock_guard lock(mu);
    calls++;
    cv.notify_all();
    if (gone) return std::nullopt;
    step.record = record;
    return step;
  }
  // Waits until produce has run n times (it has then taken the generation).
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  // The record changes under the lock before Notify, so the produce that Notify wakes reads the
  // new state.
  void Set(Json r, bool now_gone = false) {
    {
      std::lock_guard lock(mu);
      record = std::move(r);
      gone = now_gone;
    }
    changed.Notify();
  }
};

class SetupStreamTest : public ::testing::Test {
 protected:
  void StartWith(std::optional<std::chrono::seconds> tick) {
    // A fresh token goes into last_stream and is captured by the produce lambda. The weak pointer
    // expires only once serveLiveStream has returned and released that lambda.
    srv.site().routes().Get("/events", [this, tick](const PageRequest& r, httplib::Response& res) {
      auto token = std::make_shared<int>(0);
      {
        std::lock_guard lock(mu);
        last_stream = token;
      }
      serveLiveStream(
          r, res, [s = subject, token] { return s->Produce(); },
          tick ? std::optional<std::chrono::steady_clock::duration>(*tick) : std::nullopt);
    });
    srv.Start();
  }

  // GET /events on its own thread; the future holds status, content type
  // and body once the stream ends.
  struct Answer {
    int status = 0;
    std::string type, body;
  };
  std::future<Answer> Open() {
    return std::async(std::launch::async, [this] {
      auto cli = srv.Client();
      Answer a;
      std::string body;
      // The stream arrives in pieces, so the body is built in the content callback rather than
      // read from res.
      auto res = cli.Get("/events", httplib::Headers{{"Host", srv.host()}}, [&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      if (res) {
        a.status = res->status;
        a.type = res->get_header_value("Content-Type");
      }
      a.body = body;
      return a;
    });
  }

  std::shared_ptr<Subject> subject = std::make_shared<Subject>();
  std::mutex mu;
  // Held by the last stream's produce: expires when that stream has ended.
  std::weak_ptr<int> last_stream;
  SetupTestServer srv;
};

TEST_F(SetupStreamTest, SendsOnlyChangedRecords) {
  subject->record = Json{{"n", 1}, {"text", "<a & b>"}};
  StartWith(std::nullopt);
  auto answer = Open();
  ASSERT_TRUE(subject->WaitCalls(1));
  subject->Set(Json{{"n", 1}, {"text", "<a & b>"}});  // the same text: nothing sent
  ASSERT_TRUE(subject->WaitCalls(2));
  subject->Set(Json{{"n", 2}, {"text", ""}});
  ASSERT_TRUE(subject->WaitCalls(3));
  subject->Set(Json{{"n", 2}, {"text", ""}});
  ASSERT_TRUE(subject->WaitCalls(4));
  subject->Set(Json{}, /*now_gone=*/true);  // the subject is gone: the stream ends
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "text/event-stream");
  EXPECT_EQ(a.body,
            "data: {\"n\":1,\"text\":\"\\u003ca \\u0026 b\\u003e\"}\n\n"
            "data: {\"n\":2,\"text\":\"\"}\n\n");
}

TEST_F(SetupStreamTest, NoContentWhenNothingWasEverSent) {
  // Gone from the first produce: the stream sends nothing and answers 204 with an empty body.
  subject->gone = true;
  StartWith(kPageStreamTick);
  Answer a = Open().get();
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
}

TEST_F(SetupStreamTest, EndsWhenTheSiteCloses) {
  subject->record = Json{{"n", 1}};
  StartWith(kPageStreamTick);
  auto answer = Open();
  ASSERT_TRUE(subject->WaitCalls(1));
  srv.site().Close();
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "data: {\"n\":1}\n\n");
  // Closing the site ends the stream without another produce.
  EXPECT_EQ(subject->calls, 1);
}

TEST_F(SetupStreamTest, EndsWhenTheBrowserGoesAway) {
  subject->record = Json{{"n", 1}};
  StartWith(std::nullopt);
  {
    auto cli = srv.Client();
    std::string body;
    // Stop reading after the first message: the client closes the connection.
    auto res = cli.Get("/events", httplib::Headers{{"Host", srv.host()}}, [&](const char* data, size_t n) {
      body.append(data, n);
      return body.find("\n\n") == std::string::npos;
    });
    EXPECT_EQ(body, "data: {\"n\":1}\n\n");
  }
  // Nothing changes, so only the check for a closed connection can end it.
  auto ended = [this] {
    std::lock_guard lock(mu);
    return last_stream.expired();
  };
  // Polls for up to 20 s.
  for (int i = 0; i < 200 && !ended(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended());
  EXPECT_EQ(subject->calls, 1);
}

// Asks for four more streams than there are server threads. Exactly kMostLiveStreams get their
// first message, and the rest are refused at once. A normal page must still load while those
// streams stay open.
TEST_F(SetupStreamTest, APageStillLoadsWhenMoreStreamsAreAskedForThanThereAreThreads) {
  subject->record = Json{{"n", 1}};
  srv.site().routes().Get(
      "/", [](const PageRequest&, httplib::Response& res) { res.set_content("page", "text/plain"); });
  StartWith(std::nullopt);

  // Each stream on a client of its own, open until the test stops it.
  constexpr size_t kAsked = kSetupThreads + 4;
  struct Streaming {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> open = std::vector<bool>(kAsked);
    size_t count = 0;
  } streaming;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::future<Answer>> answers;
  for (size_t i = 0; i < kAsked; i++) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", srv.port()));
    clients.back()->set_read_timeout(std::chrono::seconds(60));
    answers.push_back(std::async(std::launch::async, [this, &streaming, i, cli = clients.back().get()] {
      Answer a;
      auto res = cli->Get("/events", httplib::Headers{{"Host", srv.host()}}, [&](const char* data, size_t n) {
        a.body.append(data, n);
        // Only the first message counts a stream as open; the callback keeps reading until the
        // client is stopped.
        if (a.body == "data: {\"n\":1}\n\n") {
          std::lock_guard lock(streaming.mu);
          streaming.open[i] = true;
          streaming.count++;
          streaming.cv.notify_all();
        }
        return true;
      });
      if (res) {
        a.status = res->status;
        a.type = res->get_header_value("Content-Type");
      }
      return a;
    }));
  }
  {
    std::unique_lock lock(streaming.mu);
    ASSERT_TRUE(streaming.cv.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return streaming.count == kMostLiveStreams; }));
  }
  // Every stream past the limit was refused with a plain answer.
  for (size_t i = 0; i < kAsked; i++) {
    // Refused streams have ended, so get() returns without blocking.
    if (streaming.open[i]) continue;
    Answer a = answers[i].get();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.type, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "Too many pages of this agent are open. Close some of them, then reload this one.\n");
  }

  auto page = srv.Client().Get("/", httplib::Headers{{"Host", srv.host()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "page");

  // Closing the streams gives their places and threads back.
  for (size_t i = 0; i < kAsked; i++) {
    if (!streaming.open[i]) continue;
    // stop() closes the connection, which ends the stream on the server and frees its place.
    clients[i]->stop();
    answers[i].wait();
  }
  // Polls for up to 20 s until the server counts no open stream.
  for (int i = 0; i < 200 && srv.site().streams().open() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(srv.site().streams().open(), 0u);
  auto cli = srv.Client();
  std::string body;
  // A new stream is accepted again once all places are free.
  cli.Get("/events", httplib::Headers{{"Host", srv.host()}}, [&](const char* data, size_t n) {
    body.append(data, n);
    return body.find("\n\n") == std::string::npos;
  });
  EXPECT_EQ(body, "data: {\"n\":1}\n\n");
}

// waitLive returns kChange when a watched generation differs from the one given, which is why b's
// 0 wakes it at once. It returns kTimer when the tick elapses, kGone when the liveness check
// returns false, and kClosed when the context is cancelled.
TEST(SetupLiveWaitTest, WakesForEachReason) {
  ChangeSignal a, b;
  Context open = Context::Background().WithCancel();
  b.Notify();
  EXPECT_EQ(waitLive(open, {{&a, a.Generation()}, {&b, 0}}, std::nullopt, nullptr), LiveWake::kChange);
  EXPECT_EQ(waitLive(open, {{&a, a.Generation()}}, std::chrono::milliseconds(1), nullptr), LiveWake::kTimer);
  EXPECT_EQ(waitLive(open, {{&a, a.Generation()}}, std::nullopt, [] { return false; }), LiveWake::kGone);
  Context closed = Context::Background().WithCancel();
  closed.Cancel();
  EXPECT_EQ(waitLive(closed, {{&a, a.Generation()}}, std::nullopt, nullptr), LiveWake::kClosed);
}

}  // namespace
}  // namespace tallywick
