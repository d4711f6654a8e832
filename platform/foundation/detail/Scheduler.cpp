/*
 * Holds delayed work in a map ordered by deadline and hands it to its queues when due. In real
 * time threadMain() sleeps until the earliest deadline; in virtual time the caller asks earliest()
 * and then calls releaseDue(). Both take due entries under mutex_ and enqueue them after releasing
 * it, so a queue may call back into the scheduler. dueOf_ maps a key to its deadline, which lets
 * remove() find the map entry.
 */
#include "platform/foundation/detail/Internals.h"

namespace plat::detail {

Scheduler::~Scheduler() {
    close();
}

void Scheduler::schedule(TimePoint due, std::shared_ptr<QueueImpl> queue, WorkItem item) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;  // item and its captures are released here, outside the lock
    }
    uint64_t key = nextKey_++;
    if (item.state) {
        // Lock order is mutex_ first, then the state's mutex, so code holding a state's mutex must
        // not call into the scheduler.
        std::lock_guard sl(item.state->mutex);
        item.state->scheduler = weak_from_this();
        item.state->key = key;
    }
    // Only a new earliest deadline shortens the thread's wait; later ones need no wake-up. Keys
    // grow, so equal deadlines keep submission order.
    bool first = entries_.empty() || Key{due, key} < entries_.begin()->first;
    entries_.emplace(Key{due, key}, Entry{std::move(queue), std::move(item)});
    dueOf_.emplace(key, due);
    if (realTime_ && !thread_.joinable()) {
        thread_ = std::thread([this] { threadMain(); });
    }
    lock.unlock();
    if (first) {
        cv_.notify_one();
    }
}

void Scheduler::remove(uint64_t key) {
    std::optional<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        auto d = dueOf_.find(key);
        if (d == dueOf_.end()) {
            return;
        }
        auto it = entries_.find(Key{d->second, key});
        dueOf_.erase(d);
        if (it != entries_.end()) {
            dropped.emplace(std::move(it->second));
            entries_.erase(it);
        }
    }
    // `dropped` releases the work's captures here, outside the lock.
}

void Scheduler::close() {
    std::map<Key, Entry> dropped;
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(entries_);
        dueOf_.clear();
        // Moving the thread out leaves thread_ empty, so a second close() finds nothing to join.
        t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) {
        // A thread cannot join itself, so it is detached when close() runs on it.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

std::optional<TimePoint> Scheduler::earliest() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        return std::nullopt;
    }
    return entries_.begin()->first.first;
}

std::vector<Scheduler::Entry> Scheduler::takeDueLocked(TimePoint now) {
    std::vector<Entry> due;
    // With deadlines 5, 5 and 9 and `now` at 5, both fives leave in submission order and 9 stays.
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
        auto node = entries_.extract(entries_.begin());
        dueOf_.erase(node.key().second);
        due.push_back(std::move(node.mapped()));
    }
    return due;
}

size_t Scheduler::releaseDue(TimePoint now) {
    std::vector<Entry> due;
    {
        std::lock_guard lock(mutex_);
        due = takeDueLocked(now);
    }
    for (auto& e : due) {
        if (e.item.state) {
            std::lock_guard sl(e.item.state->mutex);
            e.item.state->scheduler.reset();
        }
        e.queue->enqueue(std::move(e.item));
    }
    return due.size();
}

void Scheduler::threadMain() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (entries_.empty()) {
            cv_.wait(lock);
            continue;
        }
        TimePoint first = entries_.begin()->first.first;
        TimePoint now = Clock::now();
        if (first > now) {
            // Bounded wait: far deadlines (and the end of the time scale) never overflow.
            auto limit = now + std::chrono::minutes(10);
            // A deadline 25 minutes away is reached in waits of 10, 10 and 5 minutes, and each
            // wake-up checks the map afresh.
            cv_.wait_until(lock, first < limit ? first : limit);
            continue;
        }
        auto due = takeDueLocked(now);
        lock.unlock();
        for (auto& e : due) {
            if (e.item.state) {
                std::lock_guard sl(e.item.state->mutex);
                e.item.state->scheduler.reset();
            }
            e.queue->enqueue(std::move(e.item));
        }
        due.clear();
        lock.lock();
    }
}

}  // namespace plat::detail
