// Opening an OPC UA session for a connection: which of the server's
// endpoints to use, the trust in its certificate, the agent's identity and
// the user, and the texts a user reads when any of it fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/tcp_conn.h"
#include "protocols/opcua/client.h"
#include "protocols/opcua/messages.h"
#include "sources/model.h"
#include "sources/reader.h"

namespace tallywick {

// What tests may change; production uses the defaults.
struct OpcuaRoundOptions {
  IdentityGetter ident;                             // the agent's identity; none: secured sessions fail
  Duration openLimit = std::chrono::seconds(10);    // the whole opening of a session
  Duration readLimit = std::chrono::seconds(5);     // one read request
  Duration browseLimit = std::chrono::seconds(10);  // a browse and its continuations
  Duration closeLimit = std::chrono::seconds(2);    // closing the session
  opcua::DialFn dial = DialTCP;
};

// The endpoint that gives the connection's security, by policy preference;
// an opcError saying what the server offers instead.
Result<opcua::EndpointDescription> pickEndpoint(const std::vector<opcua::EndpointDescription>& endpoints,
                                                const Connection& c);

// A connected session for the connection. On a secured endpoint the
// server's certificate must be the one the user trusted before anything but
// the endpoint query is sent.
Result<std::shared_ptr<opcua::Client>> dialOPC(const Context& ctx, const IdentityGetter& ident,
                                               const Connection& c, const OpcuaRoundOptions& options = {});

// The error as the user reads it.
Error explain(const Error& err, const Connection& c);

// The code's standard name ("BadNodeIdUnknown"), or "0x%08X".
std::string statusText(uint32_t code);
// Why one value with this status has no number.
std::string valueError(uint32_t code);

}  // namespace tallywick
