// The steps that pairing a machine and pairing a meter share, on the list of
// paired devices of either kind. Called with the agent's mu held.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tallywick {

// Puts `added` into `list` in place of every entry for the same device
// (`sameDevice`), and gives the list as it was, to put back when saving
// fails. The new entry takes over the queue of the one it replaces: one file
// has one owner, so a job still running for the old entry appends to the
// same queue instead of clobbering the new one's readings. Without an old
// entry, `openQueue` gives the queue.
template <class Device, class Same, class Open>
Result<std::vector<std::shared_ptr<Device>>> replacePaired(std::vector<std::shared_ptr<Device>>& list,
                                                           const std::shared_ptr<Device>& added,
                                                           Same sameDevice, Open openQueue) {
  std::vector<std::shared_ptr<Device>> kept;
  for (const auto& other : list) {
    if (sameDevice(*other)) {
      if (!added->queue) added->queue = other->queue;
    } else {
      kept.push_back(other);
    }
  }
  if (!added->queue) {
    auto q = openQueue();
    if (!q.ok()) return q.error();
    added->queue = *q;
  }
  kept.push_back(added);
  std::swap(list, kept);
  return kept;
}

}  // namespace tallywick
