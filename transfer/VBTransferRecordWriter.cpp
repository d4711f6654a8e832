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

void VBTransferRecordWriter::add(VBTransmittingItem record,
                                 std::function<void(const VBTransmittingItem&)> written) {
    add(std::make_shared<VBTransmittingItem>(std::move(record)), std::move(written));
}

void VBTransferRecordWriter::add(std::shared_ptr<VBTransmittingItem> shared,
                                 std::function<void(const VBTransmittingItem&)> written) {
    // One record, shared by the pending list, the writing queue and `written`: a burst of
    // thousands of adds copies none. Until it is written the main thread only reads it (the
    // writing queue sets nothing of it but its store identity, under recordMu_); update()
    // changes a copy of it meanwhile.
    auto& entry = pending_[shared->itemID];
    entry.record = shared;
    ++entry.writes;
    queue_.write(
        [this, shared](plat::store::Database& db) {
            std::lock_guard lock(recordMu_);
            db.addOrUpdate(*shared);
        },
        [this, added = shared, written = std::move(written)] {
            // The record as written: the pending one (changed since) while it is pending, else
            // the one added.
            std::shared_ptr<VBTransmittingItem> stored = added;
            if (auto it = pending_.find(added->itemID); it != pending_.end()) {
                stored = it->second.record;
                if (--it->second.writes == 0) {
                    pending_.erase(it);
                }
            }
            if (written) {
                written(*stored);
            }
        });
}

void VBTransferRecordWriter::update(std::string itemID,
                                    std::function<void(VBTransmittingItem&)> change) {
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
    queue_.write(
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
    pending_.erase(itemID);
    queue_.write([itemID = std::move(itemID)](plat::store::Database& db) {
        if (auto r = db.objectForPrimaryKey<VBTransmittingItem>(itemID)) {
            db.remove(*r);
        }
    });
}

void VBTransferRecordWriter::removeAll(bool isUpload, std::string userName, std::string serialNum) {
    std::erase_if(pending_, [&](const auto& kv) {
        const VBTransmittingItem& r = *kv.second.record;
        return r.isUpload == isUpload && r.userName == userName && r.serialNum == serialNum;
    });
    queue_.write([isUpload, userName = std::move(userName),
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
    queue_.write(std::move(change), std::move(written));
}

void VBTransferRecordWriter::totalsChanged() {
    totalsDirty_ = true;
    queue_.write([](plat::store::Database&) {});  // a batch, whose end writes the settings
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
    auto it = pending_.find(itemID);
    return it == pending_.end() ? nullptr : it->second.record.get();
}

std::vector<std::string> VBTransferRecordWriter::pendingUploadPaths() const {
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
