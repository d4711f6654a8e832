/*
 * Runs batches of box-side copies and moves one after another, with a semaphore of one permit as
 * the gate between them. A started batch is appended to the list and a loop run is queued; the
 * loop takes the permit, submits the head batch and then blocks on the semaphore. The add reply
 * leads to polling on the main queue, which writes byte counts into the shared records and posts
 * notifications. When the batch ends, by completion or failure, its entry is erased and the permit
 * returned, which wakes the loop for the next head. Once the list is empty the loop ends and the
 * permit is put back for later runs.
 */
#include "transfer/VBTaskControlManager.h"

#include "platform/foundation/AppContext.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/json/Text.h"
#include "session/VBHttpRequest.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBTaskRecords.h"

namespace {

constexpr const char* kTaskVersion = "1.1";
constexpr int64_t kDoneCount = 10;
// Polls in a row that may find nothing running while a task of the batch has not shown up in
// either list yet (the box may start queued tasks a while after it took them).
constexpr int kUnseenPolls = 5;

// The "list_cm" entries of one list of a poll reply; null when there are none.
const Json::Value* entriesOf(const Json::Value& reply, const char* list) {
    // Both levels are checked for being objects first, because JsonCpp does not allow a string key
    // lookup on an array or a scalar. The returned pointer points into `reply`, so it must not be
    // kept beyond the reply's lifetime.
    if (!reply.isObject()) {
        return nullptr;
    }
    const Json::Value& l = reply[list];
    if (!l.isObject()) {
        return nullptr;
    }
    const Json::Value& e = l["list_cm"];
    return e.isArray() ? &e : nullptr;
}

// A byte count of an entry; nothing when it is missing or not a number.
std::optional<uint64_t> sizeOf(const Json::Value& entry, const char* key) {
    auto n = plat::json::Number::fromJson(entry[key]);
    if (!n) {
        return std::nullopt;
    }
    int64_t v = n->toInt64();
    // A negative count becomes 0 instead of wrapping to a huge unsigned value: -1 gives 0, 500
    // gives 500.
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

bool namesTask(const Json::Value& entry, const std::string& appTaskId) {
    return entry.isObject() && entry["atid"].isString() && entry["atid"].asString() == appTaskId;
}

}  // namespace

VBTaskControlManager& VBTaskControlManager::sharedInstance() {
    return plat::AppContext::current().singleton<VBTaskControlManager>();
}

VBTaskControlManager::VBTaskControlManager() = default;

VBTaskControlManager::~VBTaskControlManager() {
    // The order matters: `alive_` turns late main-queue callbacks into no-ops, and `stopping_`
    // must be set before the signal so that the woken loop sees it and returns. The empty sync
    // block then waits behind the queued runs, which still use the members.
    alive_->store(false);
    stopping_ = true;
    taskSemaphore.signal();
    taskDispathQueue.sync([] {});
}

void VBTaskControlManager::startTaskWithTaskDict(const VBTaskDict& taskDict) {
    {
        // The batch must be in the list before its run is queued, or the run could find the list
        // empty and end without submitting it. The lock is released before the post.
        std::lock_guard lock(mutex_);
        list_.push_back(taskDict);
    }
    plat::NotificationCenter::defaultCenter().post(kVBTaskHasStartedNoti);
    taskDispathQueue.async([this] { runBatchLoop(); });
}

std::vector<VBTaskDict> VBTaskControlManager::taskProcessList() const {
    std::lock_guard lock(mutex_);
    return list_;
}

// Blocks the task queue while a batch is in progress; the signal that frees it comes from the main
// queue. One run may serve several batches: with two queued, the first run submits both, and the
// second later finds the list empty and ends.
void VBTaskControlManager::runBatchLoop() {
    for (;;) {
        taskSemaphore.wait();
        if (stopping_) {
            taskSemaphore.signal();  // lets the next queued run out too
            return;
        }
        VBTaskDict head;
        {
            std::lock_guard lock(mutex_);
            if (list_.empty()) {
                break;
            }
            // The head is copied, not removed: it stays listed while it runs, and
            // finishHeadBatch() erases it.
            head = list_.front();
        }
        startTasksWithTaskArray(head);
    }
    restoreStateWithAllTaskFinish();
}

// The loop's last wait() used up the permit without submitting anything, so it is given back here
// after half a second. Without this the next run would block for good.
void VBTaskControlManager::restoreStateWithAllTaskFinish() {
    auto alive = alive_;
    plat::mainQueue().after(0.5, [this, alive] {
        if (*alive) {
            taskSemaphore.signal();
        }
    });
}

bool VBTaskControlManager::firmwareTakesMode() {
    auto level = VBM5DeviceEntity::featureLevel(VBM5DeviceEntity::sharedEntity().deviceVersion());
    // An unknown feature level counts as too old: no level or 24 gives false, 25 gives true.
    return level && *level >= 25;
}

Json::Value VBTaskControlManager::taskDictFromTaskInfo(const VBTaskInfoBean& task, bool withMode) {
    Json::Value e(Json::objectValue);
    // Empty texts are left out, so a record without `toPath` yields an entry with no "to" key at
    // all.
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) {
            e[key] = v;
        }
    };
    text("atid", task.appTaskId);
    text("action", task.taskAction);
    text("from", task.fromPath);
    text("to", task.toPath);
    if (withMode) {
        e["mode"] = Json::Int64(task.mode);
        e["type"] = Json::Int64(task.type);
    }
    return e;
}

void VBTaskControlManager::startTasksWithTaskArray(const VBTaskDict& batch) {
    const bool withMode = firmwareTakesMode();
    VBAddTaskParam param;
    param.action = "add_multi_task";
    param.urlVersion = kTaskVersion;
    param.taskList = Json::Value(Json::arrayValue);
    for (const auto& [id, task] : batch) {
        if (task) {
            param.taskList.append(taskDictFromTaskInfo(*task, withMode));
        }
    }
    auto alive = alive_;
    // The callbacks capture `batch` by value; the copied map shares its records, so counts written
    // later reach the holders of the list's copy too. Each path through them must end in one
    // finishHeadBatch(), directly or through the polls, since the loop is waiting for its signal.
    VBHttpRequest::addMultipleTasksWithParam(
        param,
        [this, alive, batch](std::shared_ptr<VBAddTaskListResult> reply) {
            if (!*alive) {
                return;
            }
            if (!reply || !reply->taskList || reply->taskList->empty()) {
                plat::log("当前无添加后的任务信息");
                finishHeadBatch();
                return;
            }
            plat::mainQueue().after(1.0, [this, alive, batch] {
                if (*alive) {
                    getTaskProcessWithCurrent(batch);
                }
            });
        },
        [this, alive](const plat::Error& error) {
            if (!*alive) {
                return;
            }
            plat::logf("移动、复制请求失败 %s", error.message.c_str());
            finishHeadBatch();
        });
}

void VBTaskControlManager::getTaskProcessWithCurrent(const VBTaskDict& batch) {
    plat::log("开始获取任务进度");
    auto param = std::make_shared<VBGetTaskListAndProgressParam>();
    param->urlVersion = kTaskVersion;
    param->action = "get_multi_task_list";
    param->done_count = kDoneCount;
    // A fresh PollState for each batch keeps ids seen and idle polls of an earlier batch from
    // affecting this one.
    fetchProgressWithParam(param, batch, std::make_shared<PollState>());
}

void VBTaskControlManager::fetchProgressWithParam(
    const std::shared_ptr<VBGetTaskListAndProgressParam>& param, const VBTaskDict& batch,
    const std::shared_ptr<PollState>& state) {
    auto alive = alive_;
    VBHttpRequest::getTaskListAndProgressWithParam(
        *param,
        [this, alive, param, batch, state](const Json::Value& reply) {
            if (!*alive) {
                return;
            }
            const Json::Value* run = entriesOf(reply, "run_list");
            const Json::Value* done = entriesOf(reply, "done_list");
            for (const auto* list : {run, done}) {
                for (size_t i = 0; list && i < list->size(); ++i) {
                    const Json::Value& entry = (*list)[Json::ArrayIndex(i)];
                    if (entry.isObject() && entry["atid"].isString()) {
                        // Ids are collected over all polls, so a task that was listed once counts
                        // as seen even if it later drops out of both lists.
                        state->seen.insert(entry["atid"].asString());
                    }
                }
            }
            if (run) {
                for (const auto& [id, task] : batch) {
                    for (const auto& entry : *run) {
                        if (task && namesTask(entry, task->appTaskId)) {
                            // A missing or non-numeric count leaves the record's previous value in
                            // place.
                            if (auto v = sizeOf(entry, "total_size")) {
                                task->totalSize = *v;
                            }
                            if (auto v = sizeOf(entry, "complete_size")) {
                                task->completeSize = *v;
                            }
                            reloadTaskProcessListWithTaskInfo(*task);
                        }
                    }
                }
            }
            if (done) {
                for (const auto& [id, task] : batch) {
                    for (const auto& entry : *done) {
                        if (task && namesTask(entry, task->appTaskId)) {
                            if (auto v = sizeOf(entry, "total_size")) {
                                // A finished task takes the box's "total_size" as its completed
                                // count, so an entry with total_size 500 sets completeSize to 500
                                // whatever the last running poll reported.
                                task->completeSize = *v;
                            }
                            reloadTaskProcessListWithTaskInfo(*task);
                        }
                    }
                }
            }
            plat::log("done_list: " + (done ? plat::json::write(*done) : std::string("(null)")));
            plat::log("run_list: " + (run ? plat::json::write(*run) : std::string("(null)")));
            // Poll on while the box runs a task, and for a few polls more while a task of the
            // batch has shown up in neither list: the box may not have started it yet.
            bool unseen = false;
            for (const auto& [id, task] : batch) {
                unseen = unseen || (task && !state->seen.count(task->appTaskId));
            }
            const bool running = run && !run->empty();
            // Only polls without a running task count, and a running one resets the count. With a
            // task still unseen, idle polls 1 to 5 each schedule another and the sixth ends the
            // batch; with all tasks seen, the first idle poll ends it.
            state->idlePolls = running ? 0 : state->idlePolls + 1;
            if (running || (unseen && state->idlePolls <= kUnseenPolls)) {
                plat::mainQueue().after(1.0, [this, alive, param, batch, state] {
                    if (*alive) {
                        fetchProgressWithParam(param, batch, state);
                    }
                });
                return;
            }
            finishHeadBatch();
        },
        [this, alive](const plat::Error& error) {
            if (!*alive) {
                return;
            }
            plat::logf("获取任务进度失败----%s", error.message.c_str());
            finishHeadBatch();
        });
}

// Passes the completed count to the records filed under the same id in the listed batches. The
// records are gathered under the lock but the posts follow after it, because `mutex_` is not
// recursive and an observer calling taskProcessList() within the post would lock it again. One
// notification goes out per match.
void VBTaskControlManager::reloadTaskProcessListWithTaskInfo(const VBTaskInfoBean& task) {
    std::vector<std::shared_ptr<VBTaskInfoBean>> holders;
    {
        std::lock_guard lock(mutex_);
        for (const auto& b : list_) {
            auto it = b.find(task.appTaskId);
            if (it != b.end()) {
                holders.push_back(it->second);
            }
        }
    }
    for (const auto& h : holders) {
        if (h) {
            h->completeSize = task.completeSize;
        }
        plat::NotificationCenter::defaultCenter().post(kVBTaskInfoNotification);
    }
}

// The erase must come before the signal: the woken loop reads the front of the list and would
// otherwise submit the same batch again. The front is the finished batch because new ones are
// appended at the back and only one is in progress.
void VBTaskControlManager::finishHeadBatch() {
    plat::NotificationCenter::defaultCenter().post(kVBTaskCompleteNoti);
    {
        std::lock_guard lock(mutex_);
        if (!list_.empty()) {
            list_.erase(list_.begin());
        }
    }
    taskSemaphore.signal();
}
