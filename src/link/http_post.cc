/*
 * Sends one HTTP POST through libcurl and returns the status, the body up to a size limit and the
 * last X-Request-Id header. HttpPost checks the URL's scheme and host and builds the header list.
 * It takes the shorter of the request's timeout and the context's deadline as curl's total time
 * limit. It then drives a single easy handle through a private multi handle, so a context cancel
 * can wake the wait at once. The body and header callbacks fill a Transfer passed to them as user
 * data. A process-wide share of DNS and TLS session data is attached to each handle whenever it
 * could be created.
 */
#include "link/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/format.h"
#include "core/text.h"

namespace tallywick {
namespace {

// Process-wide curl state: the global init (not thread-safe, so done once)
// and a share of DNS answers and TLS sessions, so a request per job does not
// pay a full handshake every time.
struct CurlGlobal {
  // Stays null if curl_share_init fails; requests then run without sharing.
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data value, indexed by the kind curl passes, so DNS and TLS-session
  // access do not block each other.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The access kind is ignored, so shared and exclusive access both take the same exclusive lock.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].unlock();
}

// The function-local static is initialised once, even with concurrent first callers, so
// curl_global_init runs before any handle exists.
CurlGlobal& Global() {
  // Never freed: requests may run until the process ends.
  static CurlGlobal* g = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new CurlGlobal;
    s->share = curl_share_init();
    if (s->share) {
      curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      // The lock callbacks cast this user pointer back to CurlGlobal.
      curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return *g;
}

// Shared by OnBody and OnHeader through their user pointer; max_body caps answer.body.
struct Transfer {
  HttpAnswer answer;
  size_t max_body = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body never grows past max_body, so this cannot underflow. For example, with max_body 65536
  // and 65000 bytes stored, a 1000-byte chunk leaves room 536: those 536 bytes are kept and cut is
  // set.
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

// ASCII case-insensitive equality, used for header names and the host name.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line resets the ID, so after an interim 1xx answer only the final answer's header
  // counts.
  if (line.starts_with("HTTP/")) {
    t->answer.request_id.clear();  // a new answer (after a 1xx) starts
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // If the header is repeated, the last value wins.
    if (EqualFold(TrimSpace(line.substr(0, colon)), "X-Request-Id")) {
      t->answer.request_id = std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

// A header value may not hold control characters other than tab: a token
// with a line break would otherwise add header lines of its own.
bool ValidHeaderValue(std::string_view v) {
  // For example, "abc\r\nX: y" is refused for its carriage return.
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

struct UrlParts {
  std::string scheme, host;
};

// Uses curl's own URL parser, so the scheme and host are read as curl reads them.
Result<UrlParts> SplitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Errorf("Post %q: out of memory", url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0)) {
    return Errorf("Post %q: %s", url, curl_url_strerror(rc));
  }
  UrlParts p;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &p.scheme}, std::pair{CURLUPART_HOST, &p.host}}) {
    char* v = nullptr;
    // A part curl cannot give leaves the string empty; an empty host is then not local.
    if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v) *out = v;
    curl_free(v);
  }
  for (char& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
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

// Duration as seconds with an "s" suffix, for the timeout message.
std::string SecondsText(Duration d) { return NumberText(std::chrono::duration<double>(d).count()) + "s"; }

}  // namespace

Result<HttpAnswer> HttpPost(const Context& ctx, const HttpPostRequest& req) {
  const std::string& url = req.url;
  CurlGlobal& global = Global();

  auto parts = SplitUrl(url);
  if (!parts.ok()) return parts.error();
  // Only these two literal names count as local; other loopback forms do not.
  bool local = EqualFold(parts->host, "localhost") || parts->host == "127.0.0.1";
  // Any scheme other than https fails here, before a handle is made, except http to a local host.
  if (parts->scheme != "https" && !(parts->scheme == "http" && local)) {
    return Errorf("Post %q: only https:// is allowed (http:// only for localhost)", url);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // On success curl_slist_append returns the list's head; release then reset moves ownership to it
  // without a free. On failure the old list stays owned and is freed on return.
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderValue(value)) return Errorf("Post %q: invalid header field value for %q", url, name);
    if (EqualFold(name, "Content-Type")) has_content_type = true;
    if (!add_header(name + ": " + value)) return Errorf("Post %q: out of memory", url);
  }
  // Leave out what curl would add on its own, so the request carries only
  // the headers we chose.
  for (const char* line : {"Accept:", "Expect:"}) {
    if (!add_header(line)) return Errorf("Post %q: out of memory", url);
  }
  // Without this, curl would send its form-encoded default for a POST.
  if (!has_content_type && !add_header("Content-Type:")) return Errorf("Post %q: out of memory", url);

  // The client's limit, or the caller's deadline when that comes first.
  Duration limit = req.timeout;
  bool ctx_limits = false;
  // A context that is already done fails before any connection is opened.
  if (Error e = ctx.Err()) return Errorf("Post %q: %w", url, e);
  if (auto deadline = ctx.Deadline()) {
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Errorf("Post %q: %w", url, ErrDeadlineExceeded());
    if (left < limit) {
      limit = left;
      ctx_limits = true;
    }
  }
  // Rounded up to whole milliseconds and kept at least 1, because 0 means no limit to curl. For
  // example, 0.4 ms left becomes 1 ms.
  long limit_ms =
      static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Errorf("Post %q: out of memory", url);
  CURL* e = easy.get();

  Transfer t;
  t.max_body = req.max_body;
  // curl writes a readable message here; a zero first byte means it wrote none.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A non-null body even when none is sent, so curl posts exactly the given size (0) from it.
  static const char kEmpty[] = "";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl does not copy POSTFIELDS, so req.body must stay alive until the transfer ends, which it
  // does within this call.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.has_body ? req.body.data() : kEmpty);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(req.has_body ? req.body.size() : 0));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx comes back as an answer, with its own status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // An empty proxy turns off any proxy taken from the environment.
  if (local) curl_easy_setopt(e, CURLOPT_PROXY, "");  // loopback never goes through a proxy
  // Keeps curl from using signals, which a multithreaded process cannot rely on.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (global.share) curl_easy_setopt(e, CURLOPT_SHARE, global.share);

  CURLM* m = multi.get();
  // The multi handle is there so the wait can be a poll that a cancel can wake.
  if (curl_multi_add_handle(m, e) != CURLM_OK) return Errorf("Post %q: out of memory", url);

  CURLcode result = CURLE_OK;
  Error stopped;
  std::string multi_err;
  {
    // A cancel wakes the poll below at once; the loop then sees Done().
    Hooks::Registration wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multi_err = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (Error err = ctx.Err()) {
        stopped = err;
        break;
      }
      // Waits at most 1000 ms, so the context is checked again at least once a second.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_err = curl_multi_strerror(mc);
        break;
      }
    }
    int left = 0;
    // Collects our handle's final result code; it stays CURLE_OK if no done message is read.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  // Taken out before the unique_ptrs free the multi and easy handles.
  curl_multi_remove_handle(m, e);

  // A cancelled context is reported before curl's result, because the transfer was abandoned.
  if (stopped) return Errorf("Post %q: %w", url, stopped);
  if (!multi_err.empty()) return Errorf("Post %q: %s", url, multi_err);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    // With a 15 s timeout and a deadline 5 s away, the limit was 5 s and ctx_limits is true, so
    // the answer is the deadline error rather than curl's timeout.
    if (ctx_limits || ctx.Done()) return Errorf("Post %q: %w", url, ErrDeadlineExceeded());
    return Errorf("Post %q: no answer within %s", url, SecondsText(req.timeout));
  }
  // A short count from OnBody ends the transfer with a write error; the
  // answer up to the limit is still a whole answer for us.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.answer.cut)) {
    // curl's detailed message is preferred over the generic text for the code.
    std::string reason = errbuf[0] ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(result);
    return Errorf("Post %q: %s", url, reason);
  }
  // Any status, 3xx to 5xx included, comes back as a success here; the caller judges it.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<int>(status);
  return std::move(t.answer);
}

}  // namespace tallywick
