#include "transfer/VBRecordWriteQueue.h"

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
    for (auto& p : batch) {
        if (p.written) {
            plat::mainQueue().async(std::move(p.written));
        }
    }
}
