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

void VBTransferRecordWriter::add(const VBTransmittingItem& record,
                                 std::function<void(const VBTransmittingItem&)> written) {
    const std::string id = record.itemID;
    pending_[id] = record;
    ++pendingWrites_[id];
    VBTransmittingItem copy = record;
    queue_.write([copy](plat::store::Database& db) mutable { db.addOrUpdate(copy); },
                 [this, id, record, written = std::move(written)] {
                     VBTransmittingItem stored = record;
                     if (auto p = pending_.find(id); p != pending_.end()) {
                         stored = p->second;
                     }
                     auto it = pendingWrites_.find(id);
                     if (it != pendingWrites_.end() && --it->second == 0) {
                         pendingWrites_.erase(it);
                         pending_.erase(id);
                     }
                     if (written) {
                         written(stored);
                     }
                 });
}

void VBTransferRecordWriter::update(std::string itemID,
                                    std::function<void(VBTransmittingItem&)> change) {
    if (auto it = pending_.find(itemID); it != pending_.end()) {
        change(it->second);  // what readers of the pending record see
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
        return kv.second.isUpload == isUpload && kv.second.userName == userName &&
               kv.second.serialNum == serialNum;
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
    return it == pending_.end() ? nullptr : &it->second;
}

std::vector<std::string> VBTransferRecordWriter::pendingUploadPaths() const {
    std::vector<std::string> out;
    for (const auto& [id, r] : pending_) {
        if (r.isUpload) {
            out.push_back(r.localPath);
        }
    }
    return out;
}

void VBTransferRecordWriter::flush() {
    queue_.flush();
}
