#pragma once

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/DispatchSemaphore.h"
#include "transfer/VBTaskInfoBean.h"

namespace plat {
class AppContext;
struct Error;
}  // namespace plat
class VBGetTaskListAndProgressParam;

// Notifications of the device-task manager (no object, no user info).
inline constexpr const char* kVBTaskHasStartedNoti = "VBTaskHasStartedNoti";
inline constexpr const char* kVBTaskInfoNotification = "VBTaskInfoNotification";
inline constexpr const char* kVBTaskCompleteNoti = "VBTaskCompleteNoti";

// Runs device-side copies and moves, one batch at a time: submits a batch with
// "add_multi_task", then polls "get_multi_task_list" once a second until the box lists no
// running task, copying the byte counts into the batch's task records. A box may take a batch
// and start its tasks only later (a waiting task is in neither list): while a task of the batch
// has shown up in no list yet, up to 5 polls in a row that find nothing running go on polling.
//
// Threads: startTaskWithTaskDict() is called on the main thread and posts
// "VBTaskHasStartedNoti" there; the batch loop waits on `taskSemaphore` and submits on the
// serial queue "com.corvina.gcd.taskDispathQueue"; replies, polls, the record updates and the
// posts of "VBTaskInfoNotification" and "VBTaskCompleteNoti" run on the main queue. The batch
// list is guarded by `mutex_`. A task record's texts are read on the task queue, its counts
// are written on the main queue only.
//
// Every batch ends with "VBTaskCompleteNoti", its removal from the list and one signal of the
// semaphore, also when the add request fails, its reply lists no task or a poll fails, so the
// batches behind it still run.
class VBTaskControlManager {
  public:
    static VBTaskControlManager& sharedInstance();
    ~VBTaskControlManager();  // releases a waiting batch loop and waits for the task queue

    // Appends a copy of the map (the records stay shared) and queues one run of the loop.
    void startTaskWithTaskDict(const VBTaskDict& taskDict);
    // The batches not yet ended, head first (a copy; the records are shared).
    std::vector<VBTaskDict> taskProcessList() const;

    // The JSON entry of one task on the wire; "mode" and "type" only with `withMode`.
    static Json::Value taskDictFromTaskInfo(const VBTaskInfoBean& task, bool withMode);
    // The firmware rule: the current box's firmware takes "mode" and "type".
    static bool firmwareTakesMode();

  private:
    friend class plat::AppContext;
    VBTaskControlManager();

    void runBatchLoop();
    void startTasksWithTaskArray(const VBTaskDict& batch);
    void getTaskProcessWithCurrent(const VBTaskDict& batch);
    // What the polls of one batch have learnt: the task ids the box has listed (running or
    // done) and how many polls in a row found nothing running.
    struct PollState {
        std::set<std::string> seen;
        int idlePolls = 0;
    };
    void fetchProgressWithParam(const std::shared_ptr<VBGetTaskListAndProgressParam>& param,
                                const VBTaskDict& batch, const std::shared_ptr<PollState>& state);
    void reloadTaskProcessListWithTaskInfo(const VBTaskInfoBean& task);
    void finishHeadBatch();
    void restoreStateWithAllTaskFinish();

    plat::DispatchQueue taskDispathQueue{"com.corvina.gcd.taskDispathQueue"};
    plat::DispatchSemaphore taskSemaphore{1};
    mutable std::mutex mutex_;
    std::vector<VBTaskDict> list_;  // guarded by mutex_
    std::atomic<bool> stopping_{false};
    // False once the manager is being destroyed: late main-queue callbacks do nothing.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
