/*
 * Turns each change into a read, change and store of one record inside the write queue's work, so
 * a change sees what earlier queued ones stored.
 */
#include "backup/VBBackupRecordWriter.h"

#include "platform/foundation/AppContext.h"

VBBackupRecordWriter& VBBackupRecordWriter::shared() {
    return plat::AppContext::current().singleton<VBBackupRecordWriter>();
}

VBBackupRecordWriter::VBBackupRecordWriter() : queue_("com.corvinage.backupRecords", "备份记录") {}

VBBackupRecordWriter::~VBBackupRecordWriter() = default;

void VBBackupRecordWriter::update(std::string itemID, Change change,
                                  std::function<void()> written) {
    queue_.write(
        [itemID = std::move(itemID), change = std::move(change)](plat::store::Database& db) {
            auto item = db.objectForPrimaryKey<VBBackupFIleItem>(itemID);
            // Storing nothing here keeps a late change from bringing a deleted record back.
            if (!item) {
                return;  // deleted meanwhile
            }
            change(*item);
            db.addOrUpdate(*item);
        },
        std::move(written));
}

void VBBackupRecordWriter::flush() {
    queue_.flush();
}
