#include "transfer/VBTransferRecordWriter.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/UserDefaults.h"

VBTransferRecordWriter& VBTransferRecordWriter::shared() {
    return plat::AppContext::current().singleton<VBTransferRecordWriter>();
}

VBTransferRecordWriter::VBTransferRecordWriter()
    : defaults_(plat::AppContext::current().userDefaults()),
      queue_("com.corvinage.transferRecords", "传输记录") {
    // The user defaults outlive every singleton of the context.
    queue_.setAfterBatch([this] {
        if (totalsDirty_.exchange(false)) {
            defaults_.synchronize();
        }
    });
}

VBTransferRecordWriter::~VBTransferRecordWriter() = default;

namespace {
// Adds a group takes at most: its `written` are delivered in one turn of the main queue.
constexpr size_t kGroupAdds = 256;
}  // namespace

void VBTransferRecordWriter::add(VBTransmittingItem record, Written written) {
    add(std::make_shared<VBTransmittingItem>(std::move(record)), std::move(written));
}

void VBTransferRecordWriter::add(std::shared_ptr<VBTransmittingItem> shared, Written written) {
    add(std::move(shared), written ? std::make_shared<const Written>(std::move(written)) : nullptr);
}

void VBTransferRecordWriter::add(std::shared_ptr<VBTransmittingItem> shared,
                                 std::shared_ptr<const Written> written) {
    // One record, shared by the group, the pending list and `written`: a burst of thousands
    // of adds copies none. Until it is written the main thread only reads it (the writing queue
    // sets nothing of it but its store identity, under recordMu_); update() changes a copy of it
    // meanwhile.
    if (open_) {
        std::lock_guard lock(open_->mu);
        if (!open_->begun && open_->adds.size() < kGroupAdds) {
            open_->adds.push_back({std::move(shared), std::move(written)});
            if (open_->indexed) {
                index(open_->adds.back());
            }
            return;
        }
    }
    auto group = std::make_shared<AddGroup>();
    group->adds.push_back({std::move(shared), std::move(written)});
    open_ = group;
    unindexed_.push_back(group);
    queue_.write(
        [this, group](plat::store::Database& db) {
            {
                std::lock_guard lock(group->mu);
                group->begun = true;
            }
            for (const auto& a : group->adds) {
                std::lock_guard lock(recordMu_);
                db.addOrUpdate(*a.record);
            }
        },
        [this, group]() mutable {
            groupWritten(*group);
            // Its records are freed on the writing queue, not here.
            queue_.release(std::move(group));
        });
}

void VBTransferRecordWriter::index(const Add& add) const {
    auto& entry = pending_[add.record->itemID];
    entry.record = add.record;
    ++entry.writes;
}

void VBTransferRecordWriter::indexAll() const {
    for (const auto& group : unindexed_) {
        for (const auto& a : group->adds) {
            index(a);
        }
        group->indexed = true;
    }
    unindexed_.clear();
}

void VBTransferRecordWriter::groupWritten(AddGroup& group) {
    if (open_.get() == &group) {
        open_ = nullptr;  // begun, so closed: held here it would be freed on this thread
    }
    if (!group.indexed) {
        // Groups are written in order and indexed all at once, so one never indexed is the
        // oldest of those not indexed; none of its records was looked up or changed.
        if (!unindexed_.empty() && unindexed_.front().get() == &group) {
            unindexed_.pop_front();
        }
        for (const auto& a : group.adds) {
            if (a.written) {
                (*a.written)(*a.record);
            }
        }
        return;
    }
    for (const auto& a : group.adds) {
        // The record as written: the pending one (changed since) while it is pending, else the
        // one added.
        std::shared_ptr<VBTransmittingItem> stored = a.record;
        if (auto it = pending_.find(a.record->itemID); it != pending_.end()) {
            stored = it->second.record;
            if (--it->second.writes == 0) {
                pending_.erase(it);
            }
        }
        if (a.written) {
            (*a.written)(*stored);
        }
    }
}

void VBTransferRecordWriter::queueChange(VBRecordWriteQueue::Change change,
                                         std::function<void()> written) {
    open_ = nullptr;  // the adds after this change go after it
    queue_.write(std::move(change), std::move(written));
}

void VBTransferRecordWriter::update(std::string itemID,
                                    std::function<void(VBTransmittingItem&)> change) {
    indexAll();
    if (auto it = pending_.find(itemID); it != pending_.end()) {
        // What readers of the pending record see. A record that a write still holds is copied
        // first: the writing queue may be reading it.
        auto& record = it->second.record;
        if (record.use_count() > 1) {
            std::lock_guard lock(recordMu_);
            record = std::make_shared<VBTransmittingItem>(*record);
        }
        change(*record);
    }
    queueChange(
        [itemID = std::move(itemID), change = std::move(change)](plat::store::Database& db) {
            auto item = db.objectForPrimaryKey<VBTransmittingItem>(itemID);
            if (!item) {
                return;  // deleted meanwhile
            }
            change(*item);
            db.addOrUpdate(*item);
        });
}

void VBTransferRecordWriter::remove(std::string itemID) {
    indexAll();
    pending_.erase(itemID);
    queueChange([itemID = std::move(itemID)](plat::store::Database& db) {
        if (auto r = db.objectForPrimaryKey<VBTransmittingItem>(itemID)) {
            db.remove(*r);
        }
    });
}

void VBTransferRecordWriter::removeAll(bool isUpload, std::string userName, std::string serialNum) {
    indexAll();
    std::erase_if(pending_, [&](const auto& kv) {
        const VBTransmittingItem& r = *kv.second.record;
        return r.isUpload == isUpload && r.userName == userName && r.serialNum == serialNum;
    });
    queueChange([isUpload, userName = std::move(userName),
                 serialNum = std::move(serialNum)](plat::store::Database& db) {
        using plat::store::field;
        auto mine = db.objects<VBTransmittingItem>()
                        .where(field("isUpload") == isUpload && field("userName") == userName &&
                               field("serialNum") == serialNum)
                        .all();
        for (auto& r : mine) {
            db.remove(r);
        }
    });
}

void VBTransferRecordWriter::write(VBRecordWriteQueue::Change change,
                                   std::function<void()> written) {
    queueChange(std::move(change), std::move(written));
}

void VBTransferRecordWriter::totalsChanged() {
    totalsDirty_ = true;
    queueChange([](plat::store::Database&) {});  // a batch, whose end writes the settings
}

void VBTransferRecordWriter::addToTotal(const std::string& key, int64_t bytes) {
    defaults_.setInteger(key, defaults_.integer(key) + bytes);
    totalsChanged();
}

void VBTransferRecordWriter::setTotal(const std::string& key, int64_t value) {
    defaults_.setInteger(key, value);
    totalsChanged();
}

const VBTransmittingItem* VBTransferRecordWriter::pendingRecord(const std::string& itemID) const {
    // One look-up (the head of a burst starting) searches the groups not indexed, newest first,
    // rather than index thousands of records that are mostly written a moment later.
    for (auto g = unindexed_.rbegin(); g != unindexed_.rend(); ++g) {
        const auto& adds = (*g)->adds;
        for (auto a = adds.rbegin(); a != adds.rend(); ++a) {
            if (a->record->itemID == itemID) {
                return a->record.get();
            }
        }
    }
    auto it = pending_.find(itemID);
    return it == pending_.end() ? nullptr : it->second.record.get();
}

std::vector<std::string> VBTransferRecordWriter::pendingUploadPaths() const {
    indexAll();
    std::vector<std::string> out;
    out.reserve(pending_.size());
    for (const auto& [id, p] : pending_) {
        if (p.record->isUpload) {
            out.push_back(p.record->localPath);
        }
    }
    return out;
}

void VBTransferRecordWriter::flush() {
    queue_.flush();
}
