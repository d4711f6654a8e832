/*
 * Deletes the chosen rows with one request per row and sums up the answers. start() turns row
 * numbers into row objects before it sends anything, and the reply handlers of one call share a
 * State that counts outcomes. The lists and the model change only on a reply with code 0, so a row
 * stays until its own answer confirms it.
 */
#include "browser/VBDeleteBatch.h"

#include <algorithm>
#include <vector>

#include "browser/VBSpaceControlModel.h"
#include "session/VBFileParams.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestResult.h"

// One per start() call and held by its reply lambdas, so batches running at once don't mix their
// counts.
struct VBDeleteBatch::State {
    Handler handler;
    std::string folder;
    size_t sent = 0;
    int64_t succeeded = 0;
    int64_t failed = 0;
};

VBDeleteBatch::VBDeleteBatch(VBSpaceControlModel& model, VBRowList& shown, VBRowList& cached)
    : model_(model), shown_(shown), cached_(cached) {}

VBDeleteBatch::~VBDeleteBatch() = default;

std::string VBDeleteBatch::resultMessage(int64_t succeeded, int64_t failed) {
    return "删除成功" + std::to_string(succeeded) + "个，失败" + std::to_string(failed) + "个";
}

size_t VBDeleteBatch::start(const std::set<size_t>& rows, const std::string& folderBoxPath,
                            Handler handler) {
    // Keeping the row objects, not their numbers, ties each answer to its row even after earlier
    // answers have shortened the list.
    std::vector<VBFileRow> targets;
    for (size_t i : rows) {
        if (i < shown_.size()) {
            if (auto row = asFileRow(shown_[i])) {
                targets.push_back(std::move(row));
            }
        }
    }
    if (targets.empty()) {
        return 0;
    }
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->folder = folderBoxPath;
    // Set before the first request goes out because done() compares against it: with 3 sent, 2
    // succeeded and 1 failed end the batch.
    state->sent = targets.size();
    std::weak_ptr<int> alive = alive_;

    auto done = [](const std::shared_ptr<State>& s) {
        if (size_t(s->succeeded + s->failed) == s->sent && s->handler.finished) {
            s->handler.finished(s->succeeded, s->failed);
        }
    };
    for (const auto& row : targets) {
        const std::string path = folderBoxPath + "/" + row->fileName;
        VBCreateFinderParam param;
        param.action = "delete";
        param.urlVersion = "1.0";
        param.path = path;
        VBHttpRequest::deleteFileWithParam(
            param,
            [this, alive, s = state, row, path, done](std::shared_ptr<VBRequestResult> reply) {
                // Must precede any use of a member, as the captured this may be gone; such an
                // answer is not counted and calls no handler.
                if (!alive.lock()) {
                    return;
                }
                // A missing reply or code counts as failed; these refusals don't reach
                // requestFailed.
                if (reply && reply->code && reply->code->toInt64() == 0) {
                    ++s->succeeded;
                    // Comparing pointers works for both lists because they share the row objects.
                    auto same = [&](const VBRow& r) { return r.get() == row.get(); };
                    if (std::erase_if(shown_, same) > 0) {
                        std::erase_if(cached_, same);
                        model_.cacheFileListWithFileList(
                            VBSpaceControlModel::folderRowsToStore(shown_, cached_), s->folder);
                    } else if (auto list = model_.fileListFromSuperPath(s->folder)) {
                        // Another folder is shown by now: only the folder's cached list
                        // loses the row.
                        std::erase_if(*list, same);
                        model_.cacheFileListWithFileList(*list, s->folder);
                    }
                    model_.clearSubPathsWithPath(path);
                    if (s->handler.deleted) {
                        s->handler.deleted(row, path);
                    }
                } else {
                    ++s->failed;
                }
                done(s);
            },
            [alive, s = state, done](const plat::Error& error) {
                if (!alive.lock()) {
                    return;
                }
                // Reported before counting, so for the last answer requestFailed runs ahead of
                // finished.
                if (s->handler.requestFailed) {
                    s->handler.requestFailed(error);
                }
                ++s->failed;
                done(s);
            });
    }
    return targets.size();
}
