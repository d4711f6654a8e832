#pragma once

#include <memory>

namespace plat {

namespace detail {
struct TaskState;
}

// Handle of one piece of work submitted with DispatchQueue::async or ::after. Cheap to copy;
// all copies refer to the same work. Cancelling is safe from any thread.
class TaskHandle {
  public:
    TaskHandle() = default;

    // The work will not start if it has not started yet; if it is running or done, nothing
    // happens. A delayed work item is dropped at once, releasing what it captured.
    void cancel();
    bool isCancelled() const;
    // False for a default-constructed handle.
    bool valid() const { return state_ != nullptr; }

    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

  private:
    std::shared_ptr<detail::TaskState> state_;
};

}  // namespace plat
