/*
 * Runs closures on a DispatchQueue and adds counting and cancelling. addOperation counts a closure
 * and stamps it with the current generation; when its turn comes, it runs only if the generation
 * is unchanged. A Done guard then lowers the count and wakes the waiters, the destructor among
 * them.
 */
#include "platform/foundation/OperationQueue.h"

#include <condition_variable>
#include <mutex>

namespace plat {

struct OperationQueue::State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    size_t count = 0;
    uint64_t generation = 0;  // bumped by cancelAllOperations

    void finished() {
        std::lock_guard lock(mutex);
        --count;
        cv.notify_all();
    }
};

// Any width but 1 is stored as -1 and gives a concurrent queue. width_ must stay declared before
// queue_, whose kind is chosen from it.
OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount)
    : width_(maxConcurrentOperationCount == 1 ? 1 : kDefaultMaxConcurrentOperationCount),
      queue_(std::move(name),
             width_ == 1 ? DispatchQueue::Kind::Serial : DispatchQueue::Kind::Concurrent),
      state_(std::make_shared<State>()) {}

OperationQueue::~OperationQueue() {
    cancelAllOperations();
    waitUntilAllOperationsAreFinished();
}

const std::string& OperationQueue::name() const {
    return queue_.label();
}

void OperationQueue::addOperation(std::function<void()> operation) {
    uint64_t gen;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->count;
        gen = state_->generation;
    }
    // The guard counts the operation finished when it has run, was skipped or was dropped.
    struct Done {
        explicit Done(std::shared_ptr<State> state) : s(std::move(state)) {}
        ~Done() { s->finished(); }
        std::shared_ptr<State> s;
    };
    // Copies of the closure share one guard, so the count drops once, with the last copy.
    auto done = std::make_shared<Done>(state_);
    queue_.async([state = state_, gen, done = std::move(done), op = std::move(operation)] {
        {
            // Unlocked again before op() runs, so an operation may itself add to or cancel this
            // queue.
            std::lock_guard lock(state->mutex);
            if (state->generation != gen) {
                return;
            }
        }
        op();
    });
}

void OperationQueue::cancelAllOperations() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    // Must not be reached from an operation of this queue, which stays counted while it runs.
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->count == 0; });
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
}

}  // namespace plat
