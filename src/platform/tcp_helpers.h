// The parts of a TCP connection that are the same on every system.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace tallywick {

// Splits "host:port" and "[v6]:port"; false for anything else, including a
// bare IPv6 address without brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

// Milliseconds for a poll: -1 without a deadline, rounded up so that a wait
// never ends just before the deadline, and at most a minute so a long wait
// checks the deadline again.
int PollTimeout(const std::optional<SteadyTime>& deadline);

}  // namespace tallywick
