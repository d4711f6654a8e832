/*
 * Builds the keys and the storage schema of the backup records and changes stored records safely.
 * Both key functions hash the same string, so a record can be found again from user, box serial
 * and path alone. updateFileItem() opens the thread's default database, reads the record, lets the
 * caller change it and writes it back within one transaction.
 */
#include "transfer/VBBackupFIleItem.h"

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransmittingItem.h"

VBBackupFIleItem::VBBackupFIleItem()
    : userName(VBUserEntity::sharedEntity().userName()),
      deviceSerialNum(VBM5DeviceEntity::sharedEntity().deviceSerialNum()) {}

std::string VBBackupFIleItem::itemIDFor(const std::string& userName, const std::string& serial,
                                        const std::string& filePath) {
    // For user "u", serial "s" and path "/a" the hashed text is "u_s_/a". A change to this format
    // would leave stored records and partial uploads under keys nobody looks up.
    return plat::md5Hex(userName + "_" + serial + "_" + filePath);
}

std::string VBBackupFIleItem::currentItemID(const std::string& filePath) {
    return itemIDFor(VBUserEntity::sharedEntity().userName(),
                     VBM5DeviceEntity::sharedEntity().deviceSerialNum(), filePath);
}

const plat::store::Schema& VBBackupFIleItem::schema() {
    using namespace plat::store;
    using T = VBBackupFIleItem;
    static const Schema s = SchemaBuilder<T>("VBBackupFIleItem")
                                .field("itemID", &T::itemID, kPrimaryKey)
                                .field("filePath", &T::filePath)
                                .field("isDir", &T::isDir)
                                .field("modifiedDate", &T::modifiedDate)
                                .field("rootPath", &T::rootPath)
                                .field("fileSize", &T::fileSize)
                                .field("currentOffset", &T::currentOffset)
                                .field("userName", &T::userName)
                                .field("deviceSerialNum", &T::deviceSerialNum)
                                .field("mtime", &T::mtime)
                                .field("isCurrent", &T::isCurrent)
                                .build();
    return s;
}

namespace vbbackup {

std::shared_ptr<plat::store::Database> defaultDatabase() {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        plat::log("备份记录: " + opened.error().describe());
        return nullptr;
    }
    return *opened;
}

bool updateFileItem(const std::string& itemID,
                    const std::function<void(VBBackupFIleItem&)>& change) {
    auto db = defaultDatabase();
    if (!db) {
        return false;
    }
    bool written = false;
    // The record is read inside the transaction, so `change` works on its present state and not on
    // an older copy.
    auto st = vbtransfer::writeAhead(*db, [&] {
        auto item = db->objectForPrimaryKey<VBBackupFIleItem>(itemID);
        if (!item) {
            return;  // deleted meanwhile: nothing to write
        }
        change(*item);
        // A transaction can succeed without a write, so the result comes from this flag and not
        // from `st` alone.
        written = static_cast<bool>(db->addOrUpdate(*item));
    });
    if (!st) {
        plat::log("备份记录: " + st.error().describe());
        return false;
    }
    return written;
}

}  // namespace vbbackup
