// The home page: pairing by code, the paired machines and meters with the
// outcome of their last ping or send, and the home page's live record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "setup_page/html/html.h"
#include "setup_page/server/live_stream.h"
#include "setup_page/html/page.h"

namespace tallywick {

struct liveMachine {
  std::string ID;
  std::string LastPing;
  std::string Result;
  std::string Notice;
  std::string Queued;
  std::string Sent;
};

struct liveMeter {
  std::string ID;
  std::string LastSent;
  std::string Result;
  std::string Notice;
  std::string Queued;
  std::string Last;
};

// The record of the home stream.
struct liveStatus {
  bool Pairing = false;
  std::vector<liveMachine> Machines;
  std::vector<liveMeter> Meters;
  std::string Notice;
  std::string Update;
};

liveStatus statusOf(const View& view);
// {"pairing":…,"machines":[…],"meters":[…],"notice":…,"update":…}; the
// lists are [] when empty, never null.
Json liveJson(const liveStatus& s);

// The live function of the home stream: it takes the change signal's
// generation, then the snapshot, so that a change between the two is never
// missed. There is no timer: the home stream wakes on changes only.
LiveProduce homeLive(ChangeSignal* changed, std::function<View()> snapshot);

// The main area of the home page.
void drawHome(Html& h, const pageData& d);

}  // namespace tallywick
