// The OPC UA part of a reader round: one session kept from round to round,
// all node ids read in batches, and browsing on the same session for the
// setup pages.
#pragma once

#include <memory>

#include "devices/opcua_session.h"
#include "sources/round.h"

namespace tallywick {

std::unique_ptr<Round> newOpcuaRound(const Connection& c, const OpcuaRoundOptions& options = {});

}  // namespace tallywick
