// The checks every implementation of HttpPost makes the same way, before
// any byte goes out.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/http_post.h"

namespace tallywick {

// A header value may not hold control characters other than tab: a token
// with a line break would otherwise add header lines of its own.
bool ValidHeaderValue(std::string_view v);

// Case-insensitive comparison of ASCII header names.
bool EqualFold(std::string_view a, std::string_view b);

// "15s", "0.25s".
std::string SecondsText(Duration d);

// Plain http goes only to this computer. Gives whether the address is this
// computer, which never goes through a proxy.
Result<bool> CheckAddress(const std::string& url);

// The limit of one exchange: the client's own, or what is left of the
// caller's deadline when that comes first.
struct TimeLimit {
  Duration limit;
  bool set_by_context = false;
};

Result<TimeLimit> LimitFor(const Context& ctx, const HttpPostRequest& req);

}  // namespace tallywick
