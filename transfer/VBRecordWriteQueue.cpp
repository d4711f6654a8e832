#include "transfer/VBRecordWriteQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "platform/foundation/Log.h"

namespace {

// Who may begin a write transaction next: the queues' batches wait while a write goes ahead,
// and a write going ahead waits until no batch is inside a transaction.
struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    int ahead = 0;    // Ahead objects alive
    int batches = 0;  // queues inside a transaction
    // `ahead` for the checks between the changes of a batch, without the lock.
    std::atomic<int> aheadWaiting{0};
};

Turns& turns() {
    static Turns* t = new Turns();  // lives for the process: a queue may write during exit
    return *t;
}

// Set on a writing queue's thread while it is inside a transaction.
thread_local bool insideBatch = false;

// A queue's turn at one write transaction: begins once no write goes ahead, and ends (end(), or
// at the latest when it goes) before the commit.
class BatchTurn {
  public:
    BatchTurn() {
        auto& t = turns();
        std::unique_lock lock(t.mu);
        t.cv.wait(lock, [&] { return t.ahead == 0; });
        ++t.batches;
        insideBatch = true;
    }
    ~BatchTurn() { end(); }
    BatchTurn(const BatchTurn&) = delete;
    BatchTurn& operator=(const BatchTurn&) = delete;

    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        insideBatch = false;
        auto& t = turns();
        {
            std::lock_guard lock(t.mu);
            --t.batches;
        }
        t.cv.notify_all();
    }
    // A write waits to go ahead: the batch commits after the change it is running.
    static bool aheadWaiting() { return turns().aheadWaiting.load(std::memory_order_relaxed) > 0; }

  private:
    bool ended_ = false;
};

}  // namespace

VBRecordWriteQueue::Ahead::Ahead() {
    if (insideBatch) {
        return;
    }
    auto& t = turns();
    std::unique_lock lock(t.mu);
    ++t.ahead;
    t.aheadWaiting.store(t.ahead, std::memory_order_relaxed);
    counted_ = true;
    t.cv.wait(lock, [&] { return t.batches == 0; });
}

int VBRecordWriteQueue::Ahead::alive() {
    return turns().aheadWaiting.load(std::memory_order_relaxed);
}

VBRecordWriteQueue::Ahead::~Ahead() {
    if (!counted_) {
        return;
    }
    auto& t = turns();
    {
        std::lock_guard lock(t.mu);
        --t.ahead;
        t.aheadWaiting.store(t.ahead, std::memory_order_relaxed);
    }
    t.cv.notify_all();
}

VBRecordWriteQueue::VBRecordWriteQueue(std::string label, std::string what)
    : what_(std::move(what)), queue_(std::move(label)) {
    // The store's registry is made now, while the writer that owns this queue is being made, so
    // that it outlives the writer: a context ends its singletons newest first, and the writer's
    // destructor waits for batches that still open the store. Made later on the writing queue,
    // it would be ended first and the last batches would open a freed registry.
    (void)plat::store::Configuration::defaultConfiguration();
}

VBRecordWriteQueue::~VBRecordWriteQueue() {
    queue_.sync([] {});
}

void VBRecordWriteQueue::write(Change change, std::function<void()> written) {
    std::lock_guard lock(mu_);
    pending_.push_back({std::move(change), std::move(written)});
    if (!scheduled_) {
        scheduled_ = true;
        queue_.async([this] { writeQueued(); });
    }
}

void VBRecordWriteQueue::flush() {
    queue_.sync([] {});
}

void VBRecordWriteQueue::release(std::shared_ptr<void> what) {
    queue_.async([what = std::move(what)] {});
}

void VBRecordWriteQueue::writeQueued() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (batch.empty()) {
        return;
    }
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::log(what_ + ": " + opened.error().describe());
    } else {
        // One transaction for the batch, unless a write goes ahead meanwhile: the changes run
        // so far are committed, and the rest follow in a transaction after it.
        auto& db = **opened;
        size_t next = 0;
        while (next < batch.size()) {
            BatchTurn turn;
            const size_t first = next;
            plat::Status st = db.beginWrite();
            if (st) {
                try {
                    while (next < batch.size() && !(next > first && BatchTurn::aheadWaiting())) {
                        batch[next++].change(db);
                    }
                } catch (...) {
                    db.cancelWrite();
                    throw;
                }
                // A write going ahead may begin now: it waits in the database's busy handler
                // for this commit (its disk flush) only, not for the checkpoint of the log
                // that may follow it, which takes no write lock.
                turn.end();
                st = db.commitWrite();
            }
            if (!st) {
                plat::log(what_ + ": " + st.error().describe());
                if (next == first) {
                    break;  // not begun: the rest would fail alike
                }
            }
        }
    }
    if (afterBatch_) {
        afterBatch_();
    }
    bool wake = false;
    {
        std::lock_guard lock(delivery_->mu);
        for (auto& p : batch) {
            if (p.written) {
                delivery_->written.push_back(std::move(p.written));
            }
        }
        if (!delivery_->scheduled && !delivery_->written.empty()) {
            delivery_->scheduled = true;
            wake = true;
        }
    }
    if (wake) {
        plat::mainQueue().async([d = delivery_] { deliver(d); });
    }
}

void VBRecordWriteQueue::deliver(const std::shared_ptr<Delivery>& d) {
    constexpr auto kSlice = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    // Taken out in one go (one lock a turn, not one a change); what the slice leaves goes back
    // to the front, before what was committed meanwhile.
    std::deque<std::function<void()>> due;
    {
        std::lock_guard lock(d->mu);
        due.swap(d->written);
    }
    while (!due.empty()) {
        std::function<void()> written = std::move(due.front());
        due.pop_front();
        written();
        if (!due.empty() && std::chrono::steady_clock::now() - start >= kSlice) {
            break;
        }
    }
    {
        std::lock_guard lock(d->mu);
        if (due.empty() && d->written.empty()) {
            d->scheduled = false;
            return;
        }
        if (!due.empty()) {
            for (auto& w : d->written) {
                due.push_back(std::move(w));
            }
            d->written.swap(due);
        }
    }
    // The rest on a later turn: the window gets its events between.
    plat::mainQueue().async([d] { deliver(d); });
}
