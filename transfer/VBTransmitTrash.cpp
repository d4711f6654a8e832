/*
 * Works through the stored VBTrashTransmitTask records that fit the current box and starts a chain
 * of requests for each. A rename-back record needs one rename; a delete record needs its partial
 * file deleted first, and the reply to that starts the rename. The stored record is removed last,
 * on the reply to the rename, so a chain that breaks off can start again from it.
 */
#include "transfer/VBTransmitTrash.h"

#include "platform/foundation/Log.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransmittingItem.h"

namespace vbtransfer {
namespace {

void removeRecord(const VBTrashTransmitTask& record) {
    auto db = defaultDatabase();
    if (!db) {
        return;
    }
    auto st = writeAhead(*db, [&] {
        // Checked inside the transaction, because the record may have gone between the request and
        // its reply, for instance through an overlapping run of the same clean-up.
        if (db->exists(record)) {
            db->remove(record);
        }
    });
    if (!st) {
        plat::log("trash record: " + st.error().describe());
    }
}

// Renames "<originPath>_temp" back to originPath; `done` learns whether the record may go.
void renameBack(const VBTrashTransmitTask& record, bool anyReplyRemoves) {
    VBRenameParam p;
    p.action = "rename";
    p.urlVersion = "1.0";
    p.oldName = record.originPath + "_temp";
    p.neoName = record.originPath;
    const std::string oldName = *p.oldName;
    VBHttpRequest::renameFileWithParam(
        p,
        [record, anyReplyRemoves, oldName](std::shared_ptr<VBRenameResult> r) {
            // A missing reply or code reads as -1. That keeps the record when anyReplyRemoves is
            // false; when it is true, the record goes whatever the reply says.
            const int64_t code = r ? r->codeValue(-1) : -1;
            if (anyReplyRemoves || code == 0 || isNoSuchPath(code)) {
                plat::log("更名成功-----" + oldName);
                removeRecord(record);
            } else {
                plat::log("更名失败-----" + oldName);
            }
        },
        [oldName](const plat::Error&) { plat::log("更名失败-----" + oldName); });
}

}  // namespace

void handleTransmitTrash() {
    auto db = defaultDatabase();
    if (!db) {
        return;
    }
    const auto records = db->objects<VBTrashTransmitTask>().all();
    const std::string box = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    for (const auto& record : records) {
        if (!record.deviceSerialNum.empty() && record.deviceSerialNum != box) {
            continue;  // left on another box: it waits for a login to that one
        }
        if (record.type == VBTrashTransmitTypeRenameBack) {
            renameBack(record, false);
            continue;
        }
        if (record.type != VBTrashTransmitTypeDeleteTemp) {
            continue;
        }
        VBDeleteFileParam d;
        d.action = "delete";
        d.urlVersion = "1.0";
        d.path = partialPath(record.originPath, record.tempSuffix);
        VBHttpRequest::deleteFileOrFolderWithParam(
            d,
            [record](std::shared_ptr<VBRequestResult> r) {
                const int64_t code = r ? r->codeValue(-1) : -1;
                if (code != 0 && !isNoSuchPath(code)) {
                    plat::log("删除失败");
                    return;
                }
                plat::log("删除成功");
                // If this rename gets no reply, the record still says "delete": the next run
                // deletes again, takes "no such path" as deleted and comes back here.
                renameBack(record, true);
            },
            [](const plat::Error&) { plat::log("删除错误"); });
    }
}

}  // namespace vbtransfer
