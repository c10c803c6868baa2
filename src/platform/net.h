// Network addresses and sockets: the few pieces outside the TCP connection
// itself that differ between systems.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace tallywick::platform {

// A socket as the system hands it out (a descriptor or a handle).
using NativeSocket = std::intptr_t;

// True when `host` is an IPv4 or IPv6 address in text form.
bool IsIPAddress(std::string_view host);

// True when `host` is an IP address on the loopback network (127.0.0.0/8,
// ::1, or an IPv4-mapped loopback address).
bool IsLoopbackIP(std::string_view host);

// Lets a listening socket take its port again at once after a restart,
// without letting a second process share a port in use.
void AllowAddressReuse(NativeSocket sock);

// Tries to bind a TCP socket to 127.0.0.1:port and lets it go again; the
// error says why the bind failed ("bind: address already in use").
Error ProbeLoopbackBind(int port);

}  // namespace tallywick::platform
