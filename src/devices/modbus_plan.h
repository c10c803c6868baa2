// Which Modbus requests one round makes: the fewest the protocol limits
// allow, each address once, and never an address nobody asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sources/model.h"
#include "sources/round.h"

namespace tallywick {

// One planned Modbus request.
struct Block {
  tallywick::Area area;
  int64_t offset = 0;
  int64_t count = 0;

  friend bool operator==(const Block&, const Block&) = default;
};

// The blocks covering every address of the points and watches: coils, then
// discrete inputs, input and holding registers, each ascending. Runs of
// contiguous addresses share a block up to 2000 bits or 125 registers.
std::vector<Block> plan(const std::vector<Point>& points, const std::vector<Watch>& watches);

}  // namespace tallywick
