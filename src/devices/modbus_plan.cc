/*
 * Plans a round's Modbus requests. The addresses each point or watch covers are gathered per area
 * into an ordered set. Each area, in the fixed order, is then cut into runs of consecutive
 * addresses capped at its limit.
 */
#include "devices/modbus_plan.h"

#include <map>
#include <set>

namespace tallywick {
namespace {

constexpr const char* kAreaOrder[] = {"coil", "discrete", "input", "holding"};

int64_t limitOf(const Area& area) { return area.bits() ? 2000 : 125; }

}  // namespace

std::vector<Block> plan(const std::vector<Point>& points, const std::vector<Watch>& watches) {
  std::map<std::string, std::set<int64_t>> wanted;
  for (const Point& p : points) {
    // A point covers as many consecutive addresses as its type has words: offset 10 with a
    // two-word type adds 10 and 11.
    for (int64_t i = 0; i < p.Type.words(); i++) wanted[p.Area.value].insert(p.Offset + i);
  }
  for (const Watch& w : watches) {
    // Watch ranges include both ends; From greater than To adds nothing.
    for (int64_t a = w.From; a <= w.To; a++) wanted[w.Area.value].insert(a);
  }

  std::vector<Block> blocks;
  for (const char* name : kAreaOrder) {
    auto it = wanted.find(name);
    if (it == wanted.end()) continue;
    const Area area(name);
    const int64_t limit = limitOf(area);
    bool open = false;
    for (int64_t a : it->second) {  // ascending, each once
      if (open) {
        Block& b = blocks.back();
        if (a == b.offset + b.count && b.count < limit) {
          b.count++;
          continue;
        }
      }
      blocks.push_back({area, a, 1});
      open = true;
    }
  }
  return blocks;
}

}  // namespace tallywick
