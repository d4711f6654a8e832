/*
 * Asks the box to make a folder and folds the answer into the two row lists and the list model.
 * The reply becomes a row or null; null ends at `refused`. If the folder is no longer shown, only
 * the model's stored list changes; otherwise both lists and the model are updated before `created`
 * runs.
 */
#include "browser/VBNewFolderRequest.h"

#include "browser/VBSpaceControlModel.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"

VBNewFolderRequest::VBNewFolderRequest(VBSpaceControlModel& model, VBRowList& shown,
                                       VBRowList& cached)
    : model_(model), shown_(shown), cached_(cached) {}

void VBNewFolderRequest::start(const std::string& folderBoxPath, Handler handler) {
    VBCreateFinderParam param;
    param.action = "mkdir";
    param.urlVersion = "1.0";
    param.path = folderBoxPath + "/新建文件夹";
    // The weak token expires with this object, so each callback tests it before it touches `this`
    // or the lists, which are held by reference.
    std::weak_ptr<int> alive = alive_;
    auto h = std::make_shared<Handler>(std::move(handler));
    VBHttpRequest::createFinderWithParam(
        param,
        [this, alive, h, folderBoxPath](std::shared_ptr<VBCreateFinderResult> reply) {
            if (!alive.lock()) {
                return;
            }
            VBFileRow row = reply ? VBSpaceControlModel::beanTransformFromResult(*reply) : nullptr;
            if (!row) {
                if (h->refused) {
                    h->refused();
                }
                return;
            }
            if (h->stillShown && !h->stillShown()) {
                // The model hands out a copy of its list, so the copy with the new row must be
                // stored back.
                if (auto cached = model_.fileListFromSuperPath(folderBoxPath)) {
                    cached->insert(cached->begin(), row);
                    model_.cacheFileListWithFileList(*cached, folderBoxPath);
                }
                if (h->createdElsewhere) {
                    h->createdElsewhere(row);
                }
                return;
            }
            shown_.insert(shown_.begin(), row);
            cached_.insert(cached_.begin(), row);
            // The row is now in both lists as the same object, and folderRowsToStore matches by
            // pointer, so it is stored once.
            model_.cacheFileListWithFileList(
                VBSpaceControlModel::folderRowsToStore(shown_, cached_), folderBoxPath);
            if (h->created) {
                h->created(row);
            }
        },
        [alive, h](const plat::Error& error) {
            if (!alive.lock()) {
                return;
            }
            if (h->failed) {
                h->failed(error);
            }
        });
}
