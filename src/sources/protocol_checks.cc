// Placeholders for the checks that belong to the protocol modules (Logix,
// S7, OPC UA). Until each module brings its own definitions, a connection or
// point of that type passes after the common checks. Each module replaces
// its pair of definitions here by its own.
#include "sources/model.h"

namespace tallywick {

Error Connection::validateLogix() const { return {}; }
Error Connection::validateS7() const { return {}; }
Error Connection::validateOPCUA() const { return {}; }

Error Point::validateTag() const { return {}; }
Error Point::validateS7() const { return {}; }
Error Point::validateNode() const { return {}; }

}  // namespace tallywick
