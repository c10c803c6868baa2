// The checks of an OPC UA connection (endpoint, security, user, poll
// interval) and of a node id.
#pragma once

#include "core/error.h"
#include "sources/model.h"

namespace tallywick {

Error validateOPCUA(const Connection& c);
Error validateNode(const Point& p);

}  // namespace tallywick
