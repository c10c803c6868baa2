// The checks of a Logix connection (host, port, slot and poll interval) and
// of a tag name.
#pragma once

#include "core/error.h"
#include "sources/model.h"

namespace tallywick {

Error validateLogix(const Connection& c);
Error validateTag(const Point& p);

}  // namespace tallywick
