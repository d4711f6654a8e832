#include "transfer/VBRecordWriteQueue.h"

#include <chrono>

#include "platform/foundation/Log.h"

VBRecordWriteQueue::VBRecordWriteQueue(std::string label, std::string what)
    : what_(std::move(what)), queue_(std::move(label)) {}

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
        auto& db = **opened;
        auto st = db.write([&] {
            for (auto& p : batch) {
                p.change(db);
            }
        });
        if (!st) {
            plat::log(what_ + ": " + st.error().describe());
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
    constexpr auto kSlice = std::chrono::milliseconds(4);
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
