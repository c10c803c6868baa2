#include "platform/http_post.h"
#include "platform/http_checks.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/format.h"
#include "core/server_url.h"
#include "core/text.h"

namespace tallywick {
namespace {

// Process-wide curl state: the global init (not thread-safe, so done once)
// and a share of DNS answers and TLS sessions, so a request per job does not
// pay a full handshake every time.
struct CurlGlobal {
  CURLSH* share = nullptr;  // set once, before any request can see it
  // One lock per kind of shared data; locks[k] guards the share's data of
  // kind k while curl uses it (curl takes and releases them itself).
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].unlock();
}

CurlGlobal& Global() {
  // Never freed: requests may run until the process ends.
  static CurlGlobal* g = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new CurlGlobal;
    s->share = curl_share_init();
    if (s->share) {
      curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return *g;
}

struct Transfer {
  HttpAnswer answer;
  size_t max_body = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->answer.body.size();
  if (len > room) {
    // Returning a short count stops the transfer: the rest is never read.
    t->answer.body.append(data, room);
    t->answer.cut = true;
    return room;
  }
  t->answer.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->answer.request_id.clear();  // a new answer (after a 1xx) starts
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(TrimSpace(line.substr(0, colon)), "X-Request-Id")) {
      t->answer.request_id = std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines, and empty ones for what curl would add on its
// own, so the request carries only the headers we chose.
Result<Headers> BuildHeaders(const HttpPostRequest& req) {
  Headers headers;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  auto oom = [&] { return Errorf("Post %q: out of memory", req.url); };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderValue(value)) return Errorf("Post %q: invalid header field value for %q", req.url, name);
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    if (!add(name + ": " + value)) return oom();
  }
  for (const char* line : {"Accept:", "Expect:"}) {
    if (!add(line)) return oom();
  }
  if (!has_content_type && !add("Content-Type:")) return oom();
  return headers;
}

// Sets every option of the exchange on `e`. TLS peers are verified against
// the system's store; proxies come from the environment (curl's default).
void Configure(CURL* e, const HttpPostRequest& req, curl_slist* headers, const TimeLimit& limit, bool local,
               Transfer* t, char* errbuf) {
  static const char kEmpty[] = "";
  long limit_ms = static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit.limit).count()));
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.has_body ? req.body.data() : kEmpty);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.has_body ? req.body.size() : 0));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (local) curl_easy_setopt(e, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  if (CURLSH* share = Global().share) curl_easy_setopt(e, CURLOPT_SHARE, share);
}

// How the exchange ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  Error stopped;          // the context ended first
  std::string multi_err;  // curl's own machinery failed
};

// Drives the exchange until it ends or the context does. A cancel wakes
// the poll at once, so cancellation never waits for the network.
Outcome Perform(const Context& ctx, CURLM* m, CURL* e) {
  Outcome out;
  Hooks::Registration wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      out.multi_err = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (Error err = ctx.Err()) {
      out.stopped = err;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      out.multi_err = curl_multi_strerror(mc);
      break;
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) out.result = msg->data.result;
  }
  return out;
}

// Turns how the exchange ended into the error the caller sees, or nothing
// when an answer came.
Error OutcomeError(const Context& ctx, const HttpPostRequest& req, const TimeLimit& limit, const Outcome& o,
                   const Transfer& t, const char* errbuf) {
  const std::string& url = req.url;
  if (o.stopped) return Errorf("Post %q: %w", url, o.stopped);
  if (!o.multi_err.empty()) return Errorf("Post %q: %s", url, o.multi_err);
  if (o.result == CURLE_OPERATION_TIMEDOUT) {
    if (limit.set_by_context || ctx.Done()) return Errorf("Post %q: %w", url, ErrDeadlineExceeded());
    return Errorf("Post %q: no answer within %s", url, SecondsText(req.timeout));
  }
  // A short count from OnBody ends the transfer with a write error; the
  // answer up to the limit is still a whole answer for us.
  if (o.result != CURLE_OK && !(o.result == CURLE_WRITE_ERROR && t.answer.cut)) {
    std::string reason = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(o.result);
    return Errorf("Post %q: %s", url, reason);
  }
  return {};
}

}  // namespace

Result<HttpAnswer> HttpPost(const Context& ctx, const HttpPostRequest& req) {
  auto local = CheckAddress(req.url);
  if (!local.ok()) return local.error();
  auto headers = BuildHeaders(req);
  if (!headers.ok()) return headers.error();
  auto limit = LimitFor(ctx, req);
  if (!limit.ok()) return limit.error();

  Global();  // curl's global set-up must come before any handle
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Errorf("Post %q: out of memory", req.url);
  Transfer t;
  t.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(easy.get(), req, headers->get(), *limit, *local, &t, errbuf);
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return Errorf("Post %q: out of memory", req.url);
  Outcome outcome = Perform(ctx, multi.get(), easy.get());
  curl_multi_remove_handle(multi.get(), easy.get());

  if (Error e = OutcomeError(ctx, req, *limit, outcome, t, errbuf)) return e;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<int>(status);
  return std::move(t.answer);
}

}  // namespace tallywick
