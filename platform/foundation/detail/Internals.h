#pragma once

// Internal machinery of the dispatch layer: work items, queue implementations, the delayed-work
// scheduler, the shared thread pool and the per-context core. Not for use outside
// platform/foundation.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Clock.h"

namespace plat::detail {

class Scheduler;

// Shared state of a TaskHandle.
struct TaskState {
    std::atomic<bool> cancelled{false};
    // Set while delayed work waits in a scheduler, so cancel() can drop it at once.
    std::mutex mutex;
    std::weak_ptr<Scheduler> scheduler;
    uint64_t key = 0;
};

struct WorkItem {
    std::function<void()> fn;
    std::shared_ptr<TaskState> state;  // null for work that cannot be cancelled

    // Runs fn unless cancelled; catches and logs any exception. `label` names the queue.
    void run(const std::string& label);
};

class QueueImpl : public std::enable_shared_from_this<QueueImpl> {
  public:
    QueueImpl(std::string label, bool serial, bool main)
        : label_(std::move(label)), serial_(serial), main_(main) {}
    virtual ~QueueImpl() = default;

    // Takes the item; it runs later on this queue (or is dropped if the queue is closed).
    virtual void enqueue(WorkItem item) = 0;
    virtual bool isCurrent() const = 0;

    const std::string& label() const { return label_; }
    bool serial() const { return serial_; }
    bool main() const { return main_; }

  protected:
    // Runs the item with this queue marked current on the calling thread.
    void runMarked(WorkItem& item);

  private:
    std::string label_;
    bool serial_;
    bool main_;
};

// Queue whose work runs on the shared thread pool.
class PoolQueue final : public QueueImpl {
  public:
    PoolQueue(std::string label, bool serial) : QueueImpl(std::move(label), serial, false) {}
    void enqueue(WorkItem item) override;
    bool isCurrent() const override;

  private:
    void drain();

    std::mutex mutex_;
    std::deque<WorkItem> items_;  // serial queues only
    bool draining_ = false;
};

// The main queue of one context. Work runs when the driver asks: the Qt event loop in the
// program, the virtual clock in tests.
class MainQueueImpl final : public QueueImpl {
  public:
    MainQueueImpl() : QueueImpl("velbox.main-thread", true, true) {}

    void enqueue(WorkItem item) override;
    bool isCurrent() const override;

    // Runs the oldest pending item; false when there was none.
    bool runOne();
    size_t pending() const;
    // Waits (real time) until an item is pending or `timeout` passes.
    void waitForWork(std::chrono::milliseconds timeout);
    // Drops every pending item and refuses new ones.
    void close();

    // Driver hooks. `wake` is called (outside the lock) when work arrives and no wake-up is
    // outstanding; the driver calls turnStarted() when it begins a turn.
    void setWake(std::function<void()> wake);
    void turnStarted();
    void wakeIfPending();

    std::function<bool()> isMainThread;  // set by the context

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WorkItem> items_;
    bool closed_ = false;
    bool wakePending_ = false;
    std::function<void()> wake_;
};

// Delayed work of one context, ordered by deadline then submission. In real time a thread of
// its own hands due work to the target queues; in virtual time the virtual clock does.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
  public:
    explicit Scheduler(bool realTime) : realTime_(realTime) {}
    ~Scheduler();

    void schedule(TimePoint due, std::shared_ptr<QueueImpl> queue, WorkItem item);
    void remove(uint64_t key);
    void close();

    // Virtual time: the earliest deadline, and handing every item due at `now` to its queue.
    std::optional<TimePoint> earliest() const;
    size_t releaseDue(TimePoint now);

  private:
    struct Entry {
        std::shared_ptr<QueueImpl> queue;
        WorkItem item;
    };
    using Key = std::pair<TimePoint, uint64_t>;
    void threadMain();
    std::vector<Entry> takeDueLocked(TimePoint now);

    const bool realTime_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<Key, Entry> entries_;
    std::unordered_map<uint64_t, TimePoint> dueOf_;
    uint64_t nextKey_ = 1;
    bool closed_ = false;
    std::thread thread_;
};

// The shared worker threads of every pool queue. Grows when work waits and no thread is idle
// (up to a bound), and idle threads leave after a while. Never destroyed.
class ThreadPool {
  public:
    static ThreadPool& shared();
    void submit(std::function<void()> job);

  private:
    void worker();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
    int waiting_ = 0;
};

// Per-context state that background threads may still reach while a context goes away.
struct ContextCore {
    bool virtualTime = false;
    std::string home;  // empty: the process's $HOME
    std::shared_ptr<MainQueueImpl> main;
    std::shared_ptr<Scheduler> scheduler;
    std::thread::id creatorThread;
    // Virtual time: nanoseconds since virtualBase, and the wall time that corresponds to it.
    std::atomic<int64_t> virtualNs{0};
    TimePoint virtualBase{};
    std::atomic<int64_t> wallBaseNs{0};

    TimePoint now() const;
};

// The core of the current context (never null).
std::shared_ptr<ContextCore> currentCore();

// The Qt driver of a real-time main queue (QtMainDriver.cpp).
void installQtDriver(const std::shared_ptr<MainQueueImpl>& main, std::thread::id creator);

}  // namespace plat::detail
