#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Clock.h"
#include "platform/foundation/TaskHandle.h"

namespace plat {

namespace detail {
class QueueImpl;
}

// A queue of work, like a dispatch queue: the main queue (plat::mainQueue()), or a labelled
// serial or concurrent queue whose work runs on a shared thread pool.
//
// DispatchQueue is a handle: copies refer to the same queue, and the queue lives while any
// handle or any pending work refers to it. Pass it by value to an API whose completions should
// arrive on it. Every operation is thread-safe.
//
// Work never runs inside the call that submits it (except sync()). Exceptions thrown by work
// are caught and logged; they never leave the worker thread.
class DispatchQueue {
  public:
    enum class Kind { Serial, Concurrent };

    // A new queue with this label. Serial: one item at a time in submission order.
    // Concurrent: items start in submission order and may run in parallel.
    explicit DispatchQueue(std::string label, Kind kind = Kind::Serial);

    // The process-wide concurrent queue (the "global queue").
    static DispatchQueue global();

    // Runs `work` on the queue soon.
    TaskHandle async(std::function<void()> work) const;

    // Runs `work` on the queue once `seconds` have passed on the context's clock (virtual in
    // tests). The delay is cut to whole nanoseconds; zero or negative means "as soon as
    // possible", still never inside this call.
    TaskHandle after(double seconds, std::function<void()> work) const;
    TaskHandle after(Duration delay, std::function<void()> work) const;
    // Runs `work` once the context's clock reaches `deadline`.
    TaskHandle at(TimePoint deadline, std::function<void()> work) const;

    // Runs `work` on the queue and waits for it. Called from the queue itself (or, for the main
    // queue, from the main thread) it runs `work` at once instead of deadlocking.
    void sync(const std::function<void()>& work) const;

    const std::string& label() const;
    bool isMain() const;
    bool isSerial() const;
    // True while the calling thread runs work of this queue (for the main queue: the calling
    // thread is the main thread).
    bool isCurrent() const;

    bool operator==(const DispatchQueue& o) const { return impl_ == o.impl_; }

    explicit DispatchQueue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<detail::QueueImpl>& impl() const { return impl_; }

  private:
    std::shared_ptr<detail::QueueImpl> impl_;
};

// The main queue of the current application context: in the program, work runs on the Qt
// event loop of the main thread; in tests, on the thread that drives the virtual clock.
DispatchQueue mainQueue();

// True on the context's main thread.
bool isMainThread();

}  // namespace plat
