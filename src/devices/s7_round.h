// The Siemens S7 part of a reader round: every address of the points and
// watches in as few read requests as the PLC's PDU allows, on one session
// kept from round to round.
#pragma once

#include <chrono>
#include <memory>

#include "protocols/s7/client.h"
#include "sources/round.h"

namespace tallywick {

struct S7RoundOptions {
  Duration exchangeTimeout = std::chrono::seconds(5);  // each request and answer
  Duration connectLimit = std::chrono::seconds(10);    // TCP, ISO and S7 set-up together
  s7::Dial dial = DialTCP;
};

std::unique_ptr<Round> newS7Round(const Connection& c, const S7RoundOptions& options = {});

}  // namespace tallywick
