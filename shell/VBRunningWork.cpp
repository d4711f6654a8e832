/*
 * Answers whether leaving now would interrupt a transfer or a folder backup, by counting matching
 * records in the default database at each call. Nothing is cached, so an answer holds just for the
 * moment it is asked. A database that cannot be opened is logged and counts as no work, so the
 * caller goes on as if nothing ran.
 */
#include "shell/VBRunningWork.h"

#include "backup/VBBackupModel.h"
#include "platform/foundation/Log.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransmittingItem.h"

using plat::store::field;

// The backup query is skipped once a transfer record is found.
bool VBRunningWork::hasRunningWork() {
    return hasTransferRecords() || hasRunningBackup();
}

bool VBRunningWork::hasTransferRecords() {
    auto& devices = VBDeviceRLMManager::defaultManager();
    // The box as remembered: without its device record no transfer record can be its.
    auto device = devices.deviceInfoWithSn(devices.currentSn());
    if (!device) {
        return false;
    }
    auto db = plat::store::Database::openDefault();
    if (!db) {
        plat::logf("realm error : %s", db.error().describe().c_str());
        return false;
    }
    const std::string user = VBUserEntity::sharedEntity().userName();
    return (*db)
               ->objects<VBTransmittingItem>()
               .where(field("userName") == user && field("serialNum") == device->serialNum)
               .count() > 0;
}

// Takes the box's serial from VBM5DeviceEntity, where the transfer test takes it from the stored
// device record.
bool VBRunningWork::hasRunningBackup() {
    auto db = plat::store::Database::openDefault();
    if (!db) {
        plat::logf("realm error : %s", db.error().describe().c_str());
        return false;
    }
    const std::string user = VBUserEntity::sharedEntity().userName();
    const std::string serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    return (*db)
               ->objects<VBBackupModel>()
               .where(field("userName") == user && field("deviceSerialNum") == serial &&
                      field("backStatus") == int64_t(VBBackupStatusRunning))
               .count() > 0;
}
