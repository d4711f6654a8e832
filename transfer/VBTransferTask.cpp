/*
 * Builds a transfer task, carries it through the notification center and turns it into a row model
 * and a stored record. A sender makes the task with upload() or download() and calls post(), which
 * puts the whole task into the notification's dictionary; the receiver gets it back with in(),
 * uploadIn() or downloadIn(). modelOf() then makes the model and fillRecord() copies that into a
 * record. Keyed::prepare() does the same two steps ahead of time for an upload, through the same
 * helpers.
 */
#include "transfer/VBTransferTask.h"

#include "platform/foundation/NotificationCenter.h"
#include "transfer/VBM5TransmitModel.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransmittingItem.h"

VBTransferTask VBTransferTask::upload(VBUploadFileParam param, int64_t localSize) {
    VBTransferTask t;
    t.param = std::move(param);
    t.localSize = localSize;
    return t;
}

VBTransferTask VBTransferTask::download(VBDownloadFileParam param) {
    VBTransferTask t;
    t.param = std::move(param);
    return t;
}

const std::string& VBTransferTask::path() const {
    if (const auto* up = uploadParam()) {
        return up->path;
    }
    // std::get would throw on an upload, which the return above has ruled out.
    return std::get<VBDownloadFileParam>(param).path;
}

void VBTransferTask::post() const& {
    // The copy is what gets moved away, so the caller's task stays usable; both share the same
    // keyed data.
    VBTransferTask(*this).post();
}

void VBTransferTask::post() && {
    plat::Dict info;
    info.set(vbnote::kTransferTaskKey, std::any(std::move(*this)));
    plat::NotificationCenter::defaultCenter().post(vbnote::kAddTransmitTask, {}, std::move(info));
}

const VBTransferTask* VBTransferTask::in(const plat::Notification& n) {
    return n.userInfo.get<VBTransferTask>(vbnote::kTransferTaskKey);
}

const VBUploadFileParam* VBTransferTask::uploadIn(const plat::Notification& n) {
    const auto* t = in(n);
    return t ? t->uploadParam() : nullptr;
}

const VBDownloadFileParam* VBTransferTask::downloadIn(const plat::Notification& n) {
    const auto* t = in(n);
    return t ? t->downloadParam() : nullptr;
}

void VBTransferTask::Keyed::prepare(VBUploadFileParam upload, int64_t localSize) {
    // encodedPath is passed as a copy because the field must keep its value for the list; upload
    // is moved, as nothing below reads it.
    model = vbtransfer::uploadModelOf(std::move(upload), localSize, encodedPath);
    // Room for the time stamp the list copies in as it takes it: no allocation then.
    constexpr size_t kStampRoom = 32;
    model->uploadParam.mtime.reserve(kStampRoom);
    model->uploadParam.temp_suffix.reserve(kStampRoom);
    // The owner named here, not the settings of the live session (which this thread may not
    // read).
    const VBTransmittingItem::OwnerReading owner(VBTransmittingItem::Owner{serial, userName});
    // Made while owner lives, since the constructor takes serial and user from that reading and
    // fillRecord() does not set them.
    record = std::make_shared<VBTransmittingItem>();
    vbtransfer::fillRecord(*record, *model);
    record->itemID = itemID;
    // Reserved again for the record: fillRecord() copies the model's strings, and a copy need not
    // take over their spare capacity.
    record->mtime.reserve(kStampRoom);
    record->temp_suffix.reserve(kStampRoom);
}

namespace vbtransfer {

namespace {
std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/a/b.txt" gives "b.txt", a path without a slash is returned whole, and one that ends in a
    // slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::shared_ptr<VBM5TransmitModel> uploadModelOf(VBUploadFileParam upload, int64_t localSize,
                                                 std::string encodedPath) {
    auto m = std::make_shared<VBM5TransmitModel>();
    m->isUpload = true;
    // Must come before the move of upload, which takes its path along; the encoded path set below
    // would give an encoded name.
    m->docName = lastComponent(upload.path);
    m->uploadParam = std::move(upload);
    m->uploadParam.path = std::move(encodedPath);
    m->localSize = localSize;
    return m;
}

std::shared_ptr<VBM5TransmitModel> modelOf(const VBTransferTask& task, std::string encodedPath) {
    if (const auto* up = task.uploadParam()) {
        return uploadModelOf(*up, task.localSize, std::move(encodedPath));
    }
    auto m = std::make_shared<VBM5TransmitModel>();
    m->docName = lastComponent(task.path());
    m->downloadParam = *task.downloadParam();
    m->downloadParam.path = std::move(encodedPath);
    return m;
}

// Fields that belong to the other direction are left as they were, so the record should be a new
// one. An upload's localSize is not copied: fileSize is set for downloads only.
void fillRecord(VBTransmittingItem& record, const VBM5TransmitModel& m) {
    record.isUpload = m.isUpload;
    record.docName = m.docName;
    if (m.isUpload) {
        const auto& up = m.uploadParam;
        record.path = up.path;
        record.append = up.append;
        record.mtime = up.mtime;
        record.enable_md5 = up.enable_md5;
        record.temp_suffix = up.temp_suffix;
        record.localPath = up.localPath;
        record.originPath = up.originPath;
        record.offset = up.offset;
    } else {
        const auto& down = m.downloadParam;
        record.path = down.path;
        record.offset = down.offset;
        record.relativePath = down.relativePath;
        record.fileSize = down.fileSize;
    }
}

bool sameUploadButStamp(const VBUploadFileParam& a, const VBUploadFileParam& b) {
    return a.localPath == b.localPath && a.originPath == b.originPath && a.append == b.append &&
           a.enable_md5 == b.enable_md5 && a.offset == b.offset && a.action == b.action &&
           a.urlVersion == b.urlVersion;
}

}  // namespace vbtransfer
