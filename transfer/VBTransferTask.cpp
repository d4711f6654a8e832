#include "transfer/VBTransferTask.h"

#include "platform/foundation/NotificationCenter.h"
#include "transfer/VBTransferNotifications.h"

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
    return std::get<VBDownloadFileParam>(param).path;
}

void VBTransferTask::post() const& {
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
