// How many live streams may be open at once. Each holds a server thread for
// as long as its page is open; the limit keeps threads free for the page
// requests themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace tallywick {

class StreamLimit {
 public:
  explicit StreamLimit(size_t most) : state_(std::make_shared<State>(most)) {}

  // A place for one stream, given back when the last copy of it goes;
  // empty when every place is taken.
  std::shared_ptr<void> TryTake();
  // Places taken now.
  size_t open() const;

 private:
  struct State {
    explicit State(size_t m) : most(m) {}
    std::mutex mu;  // guards open
    size_t open = 0;
    const size_t most;
  };
  // Shared with the places handed out, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace tallywick
