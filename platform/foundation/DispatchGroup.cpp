/*
 * Counts outstanding work and, when the count falls to zero, wakes waiters and submits the parked
 * notifications. async() pairs enter() and leave() around a work item, notify() parks its callback
 * while the count is above zero, and wait() blocks on the condition variable. Copies of a group
 * share one State, whose mutex guards the count and the parked callbacks together.
 */
#include "platform/foundation/DispatchGroup.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/foundation/Log.h"

namespace plat {

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<DispatchQueue, std::function<void()>>> notifies;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<DispatchQueue, std::function<void()>>> fire;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->count == 0) {
            plat::log("DispatchGroup: leave() without enter() ignored");
            return;
        }
        if (--state_->count == 0) {
            // The swap empties the list under the lock, so a notification fires once even if the
            // group fills again. Submission follows after unlocking.
            fire.swap(state_->notifies);
            state_->cv.notify_all();
        }
    }
    for (auto& [q, fn] : fire) {
        q.async(std::move(fn));
    }
}

void DispatchGroup::async(const DispatchQueue& queue, std::function<void()> work) {
    enter();
    // The guard leaves the group when the work has run or when the queue drops it.
    struct Leave {
        explicit Leave(DispatchGroup group) : g(std::move(group)) {}
        ~Leave() { g.leave(); }
        DispatchGroup g;
    };
    // std::function needs a copyable callable, so the guard is shared; releasing the last copy
    // calls leave() once, also when the work throws.
    auto guard = std::make_shared<Leave>(*this);
    queue.async([guard = std::move(guard), work = std::move(work)] { work(); });
}

void DispatchGroup::notify(const DispatchQueue& queue, std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        // Test and append share one lock, so no leave() can reach zero between them and miss this
        // entry.
        if (state_->count != 0) {
            state_->notifies.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock lock(state_->mutex);
    auto empty = [this] { return state_->count == 0; };
    if (timeoutSeconds < 0) {
        state_->cv.wait(lock, empty);
        return true;
    }
    return state_->cv.wait_for(lock, secondsToDuration(timeoutSeconds), empty);
}

}  // namespace plat
