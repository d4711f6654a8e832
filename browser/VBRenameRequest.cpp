/*
 * Sends a rename as two full paths in the same folder and, on success, writes the resulting name
 * into the row objects themselves. The reply handler first checks that the request object still
 * exists, then settles the name, then updates the model's row and the caller's row, and calls
 * `done` last so that a reload sees the new name.
 */
#include "browser/VBRenameRequest.h"

#include "browser/VBSpaceControlModel.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"

VBRenameRequest::VBRenameRequest(VBSpaceControlModel& model) : model_(model) {}

bool VBRenameRequest::start(const VBFileRow& row, const std::string& newName,
                            const std::string& folderBoxPath, Handler handler) {
    if (!row || newName == row->fileName || !VBSpaceControlModel::isUsableName(newName)) {
        return false;
    }
    // Copied now because the row object is shared and its name may have changed by the time the
    // answer comes.
    const std::string oldName = row->fileName;
    VBRenameParam param;
    param.action = "rename";
    param.urlVersion = "1.0";
    param.oldName = folderBoxPath + "/" + oldName;
    param.neoName = folderBoxPath + "/" + newName;
    std::weak_ptr<int> alive = alive_;
    auto h = std::make_shared<Handler>(std::move(handler));
    VBHttpRequest::renameFileWithParam(
        param,
        [this, alive, h, row, oldName, newName,
         folderBoxPath](std::shared_ptr<VBRenameResult> reply) {
            if (!alive.lock()) {
                return;
            }
            if (!reply || !reply->path) {
                if (h->done) {
                    h->done();
                }
                if (h->refused) {
                    h->refused();
                }
                return;
            }
            // "/a/b.txt" gives "b.txt". Without a slash, rfind gives npos and npos + 1 is 0, so
            // the whole text is taken; "/a/b/" gives an empty name and falls back to the requested
            // one.
            std::string name = reply->path->substr(reply->path->rfind('/') + 1);
            if (!VBSpaceControlModel::isUsableName(name)) {
                name = newName;
            }
            // The list is a copy but its rows are shared pointers, so the rename reaches the model
            // without storing the list back.
            if (auto cached = model_.fileListFromSuperPath(folderBoxPath)) {
                for (const auto& r : fileRowsOf(*cached)) {
                    if (r->fileName == oldName) {
                        r->fileName = name;
                        break;
                    }
                }
            }
            row->fileName = name;
            if (h->done) {
                h->done();
            }
        },
        [alive, h](const plat::Error& error) {
            if (!alive.lock()) {
                return;
            }
            if (h->done) {
                h->done();
            }
            if (h->failed) {
                h->failed(error);
            }
        });
    return true;
}
