// HttpPost over WinHTTP: certificates are checked against the Windows
// certificate store and requests follow the system's proxy settings, with
// no certificate bundle to ship or keep current.
#include "platform/http_post.h"

#include "platform/windows/win.h"  // before winhttp.h, which needs its types

#include <winhttp.h>

#include <algorithm>
#include <mutex>

#include "core/format.h"
#include "platform/http_checks.h"

namespace tallywick {
namespace {

using win::Wide;

// Owns a session or connection handle and closes it on scope exit; locals go in reverse order, so
// in HttpPost the request closes first, then the connection, then the session.
struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The request handle, which a cancel from another thread closes to end a
// call blocked on the network; whoever closes it first owns the close.
struct Request {
  // Lets the cancel hook on another thread and the destructor both call Close; the first to get
  // the lock closes, and the null left behind makes the second a no-op.
  std::mutex mu;  // guards h
  HINTERNET h = nullptr;
  void Close() {
    std::lock_guard lock(mu);
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }
  ~Request() { Close(); }
};

// A loopback peer gets no proxy; otherwise the automatic proxy mode is tried and, if that session
// cannot be opened, the default proxy settings are used.
HINTERNET OpenSession(bool local) {
  // A loopback peer never goes through a proxy; anything else follows the
  // system's settings (the automatic kind where the system has it).
  if (local) return WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET s = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
  if (!s) s = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  return s;
}

// Gives short texts for the common WinHTTP failures; any other code gets the system's own message.
std::string Reason(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS certificate check failed";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer from the server";
    default: return win::ErrorText(code);
  }
}

}  // namespace

Result<HttpAnswer> HttpPost(const Context& ctx, const HttpPostRequest& req) {
  // CheckAddress fails for a URL it rejects and otherwise tells whether the host is local, which
  // picks the session's proxy mode below.
  auto local = CheckAddress(req.url);
  if (!local.ok()) return local.error();
  // Header values are checked before anything is opened, so a bad value fails without touching the
  // network.
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderValue(value)) return Errorf("Post %q: invalid header field value for %q", req.url, name);
  }
  // LimitFor gives the time limit and whether the context's deadline set it; the limit feeds the
  // timeouts, and the flag picks the timeout error text.
  auto limit = LimitFor(ctx, req);
  if (!limit.ok()) return limit.error();

  std::wstring url = Wide(req.url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  // Setting these lengths to -1 makes WinHttpCrackUrl point into `url` rather than copy, so `url`
  // must stay alive until host and path are copied out just below.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return Errorf("Post %q: malformed address", req.url);
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The bracketed IPv6 form "[::1]" becomes "::1" before it is handed to WinHttpConnect.
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query is kept with the path: "/a" plus "?b=1" gives "/a?b=1"; an address with neither gets
  // "/".
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool tls = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle session{OpenSession(*local)};
  if (!session.h) return Errorf("Post %q: %s", req.url, Reason(GetLastError()));
  // One figure serves resolve, connect, send and receive alike, rounded up and at least 1: a limit
  // of 2.3 ms gives 3, and zero or less gives 1.
  int ms = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit->limit).count()));
  WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
  InternetHandle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (!connection.h) return Errorf("Post %q: %s", req.url, Reason(GetLastError()));

  Request request;
  request.h = WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
  if (!request.h) return Errorf("Post %q: %s", req.url, Reason(GetLastError()));
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  // With redirects off, a 3xx reaches the caller as its status instead of being followed; a
  // failure to set the option is ignored.
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  for (const auto& [name, value] : req.headers) {
    std::wstring line = Wide(name + ": " + value);
    // ADD with REPLACE means a later header with the same name as an earlier one takes its place
    // rather than being sent twice.
    if (!WinHttpAddRequestHeaders(request.h, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Errorf("Post %q: %s", req.url, Reason(GetLastError()));
    }
  }

  // A cancel closes the request handle, which ends a blocked call at once.
  auto hook = ctx.OnCancel([&request] { request.Close(); });
  // The context's error is checked first, so a failure caused by the hook closing the handle is
  // reported as the cancel or deadline and not as a network error.
  auto failed = [&](DWORD code) -> Error {
    if (Error e = ctx.Err()) return Errorf("Post %q: %w", req.url, e);
    if (code == ERROR_WINHTTP_TIMEOUT) {
      // A timeout counts as the context's deadline only when the context set the limit; otherwise
      // it is reported against the request's own timeout.
      if (limit->set_by_context) return Errorf("Post %q: %w", req.url, ErrDeadlineExceeded());
      return Errorf("Post %q: no answer within %s", req.url, SecondsText(req.timeout));
    }
    return Errorf("Post %q: %s", req.url, Reason(code));
  };

  // Copies the handle under the lock; if the cancel hook has already run it is null, and the
  // request ends here as cancelled.
  std::unique_lock lock(request.mu);
  HINTERNET h = request.h;
  lock.unlock();
  if (!h) return failed(ERROR_WINHTTP_OPERATION_CANCELLED);
  // The whole body goes in this one call, so the total length given equals its size; without a
  // body the pointer is null and both sizes are zero.
  void* body = req.has_body ? const_cast<char*>(req.body.data()) : nullptr;
  DWORD size = req.has_body ? static_cast<DWORD>(req.body.size()) : 0;
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0) ||
      !WinHttpReceiveResponse(h, nullptr)) {
    return failed(GetLastError());
  }

  HttpAnswer answer;
  // The status is asked for as a number, written straight into the DWORD.
  DWORD status = 0, len = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &len, WINHTTP_NO_HEADER_INDEX)) {
    return failed(GetLastError());
  }
  answer.status = static_cast<int>(status);
  // An X-Request-Id longer than the buffer makes the query fail, and request_id stays empty; `len`
  // comes back in bytes, hence the division by the character size.
  wchar_t id[256];
  len = sizeof id;
  if (WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, L"X-Request-Id", id, &len, WINHTTP_NO_HEADER_INDEX)) {
    answer.request_id = win::Utf8(std::wstring_view(id, len / sizeof(wchar_t)));
  }
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(h, buf, sizeof buf, &n)) return failed(GetLastError());
    if (n == 0) break;
    // The body never grows past max_body: with max_body 10000, 9000 bytes held and 8192 read, room
    // is 1000, so 1000 bytes are kept and the answer is marked cut.
    size_t room = req.max_body - answer.body.size();
    if (n > room) {
      answer.body.append(buf, room);
      answer.cut = true;  // the rest is never read
      break;
    }
    answer.body.append(buf, n);
  }
  // Checked again after the reads, so a cancel that lands after the last read still gives the
  // context's error rather than an answer.
  if (Error e = ctx.Err()) return Errorf("Post %q: %w", req.url, e);
  return answer;
}

}  // namespace tallywick
