#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/DispatchQueue.h"

namespace plat {

// Tracks a set of pieces of work and reports when all are done, like a dispatch group.
// A handle: copies share the group. Thread-safe.
class DispatchGroup {
  public:
    DispatchGroup();

    void enter();
    // Balances one enter(). An unbalanced leave() is logged and ignored.
    void leave();
    // Runs `work` on `queue` as a member of the group.
    void async(const DispatchQueue& queue, std::function<void()> work);
    // Submits `work` to `queue` once the group is empty (at once if it is empty now). Each
    // notify fires once.
    void notify(const DispatchQueue& queue, std::function<void()> work);
    // Blocks until the group is empty or `timeoutSeconds` (real time) pass; negative waits
    // without limit. True when the group became empty. Never call it on the main thread in the
    // program: it blocks the window.
    bool wait(double timeoutSeconds = -1);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plat
