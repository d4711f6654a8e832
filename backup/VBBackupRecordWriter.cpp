#include "backup/VBBackupRecordWriter.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Log.h"

VBBackupRecordWriter& VBBackupRecordWriter::shared() {
    return plat::AppContext::current().singleton<VBBackupRecordWriter>();
}

VBBackupRecordWriter::VBBackupRecordWriter() : queue_("com.corvinage.backupRecords") {}

VBBackupRecordWriter::~VBBackupRecordWriter() {
    queue_.sync([] {});
}

void VBBackupRecordWriter::update(std::string itemID, Change change,
                                  std::function<void()> written) {
    std::lock_guard lock(mu_);
    pending_.push_back({std::move(itemID), std::move(change), std::move(written)});
    if (!scheduled_) {
        scheduled_ = true;
        queue_.async([this] { writeQueued(); });
    }
}

void VBBackupRecordWriter::flush() {
    queue_.sync([] {});
}

void VBBackupRecordWriter::writeQueued() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (batch.empty()) {
        return;
    }
    if (auto db = vbbackup::defaultDatabase()) {
        auto st = db->write([&] {
            for (auto& p : batch) {
                auto item = db->objectForPrimaryKey<VBBackupFIleItem>(p.itemID);
                if (!item) {
                    continue;  // deleted meanwhile
                }
                p.change(*item);
                db->addOrUpdate(*item);
            }
        });
        if (!st) {
            plat::log("备份记录: " + st.error().describe());
        }
    }
    for (auto& p : batch) {
        if (p.written) {
            plat::mainQueue().async(std::move(p.written));
        }
    }
}
