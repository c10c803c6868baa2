// Reading values by node id on an open OPC UA session, turning each answer
// into a Value, and listing a node's children for the browser pages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "devices/opcua_session.h"
#include "protocols/opcua/client.h"
#include "sources/round.h"
#include "sources/value.h"

namespace tallywick {

// Node ids asked per read request; the client splits further when the
// server takes fewer.
inline constexpr size_t kNodesPerRead = 200;
// The references one browse asks for per node, and the children listed.
inline constexpr uint32_t kRefsPerBrowse = 500;
inline constexpr size_t kBrowseCap = 300;

// The value of each node id text (not parseable ones get "not a node id"
// without being asked). A failed request stops the reading: the values so
// far come back with the error.
Error readNodes(const Context& ctx, opcua::Client& client, const std::vector<std::string>& ids,
                std::map<std::string, Value>& out, Duration requestLimit = std::chrono::seconds(5));

Value valueOf(const opcua::DataValue* dv);

// The Object and Variable children of a node, in the server's order.
Result<BrowseList> browseNode(const Context& ctx, opcua::Client& client, const std::string& node,
                              const Connection& c, Duration limit = std::chrono::seconds(10));

}  // namespace tallywick
