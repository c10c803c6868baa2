// The Logix part of a reader round: one kept CIP session; the tags that
// have not failed read in one batch call, the ones that failed read alone.
#pragma once

#include <memory>

#include "protocols/cip/client.h"
#include "sources/round.h"

namespace tallywick {

struct LogixRoundOptions {
  Duration clientTimeout = std::chrono::seconds(5);  // the client's limit per exchange
  Duration batchLimit = std::chrono::seconds(10);    // one batch call
  Duration singleLimit = std::chrono::seconds(5);    // one tag read alone
  cip::Dial dial = DialTCP;
};

// A client for the connection's controller, not yet connected: route
// "1,<slot>", 5-second exchanges.
std::unique_ptr<cip::Client> newLogixClient(const Connection& c, const LogixRoundOptions& options = {});
// A connected client, or the failure as logixConnError explains it.
Result<std::unique_ptr<cip::Client>> dialLogix(const Context& ctx, const Connection& c,
                                               const LogixRoundOptions& options = {});
// The text a user reads when the controller can't be reached.
Error logixConnError(const Error& err, const Connection& c);
// Closes `client` if it is connected, after lowering its limit to 1 second.
void disconnect(cip::Client* client);

std::unique_ptr<Round> newLogixRound(const Connection& c, const LogixRoundOptions& options = {});

}  // namespace tallywick
