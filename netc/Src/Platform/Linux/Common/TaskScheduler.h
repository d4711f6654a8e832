#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>

#include "netc/Include/rado_taskmng.h"

namespace netc {

// The periodic tasks of the task manager, without threads, locks or clocks: the caller guards
// every call with one lock and passes the current time (ms, monotonic, 32 bits), so the rules run
// on virtual time in tests. A walk may be run step by step (beginWalk, nextDue, finish, endWalk)
// so that the caller can let that lock go while a callback runs.
//
// A task is due at the first walk after its creation and then whenever period ms have passed
// since its last run. Its time-out counts from its first run: the first walk at or after
// first run + time-out calls it once with expired = 1 and deletes it. Deleting only marks a
// task; its memory is freed by the next purge outside a walk, so tasks may delete themselves
// (and others) from their callbacks, and a second delete is harmless.
class TaskScheduler {
  public:
    TaskScheduler() = default;
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // A new task with the smallest free id; null when out of memory or without a callback.
    TaskMngTask* create(uint32_t period, uint32_t timeout, uint16_t argument,
                        TaskMngCallback callback, void* user);
    // Marks a live task deleted (1) then purges; 0 for a task already deleted or unknown.
    int32_t remove(TaskMngTask* task);
    // Frees the deleted tasks unless a walk is running; the number freed.
    int32_t purge();
    // Makes a task due at the next walk; 1, or 0 for an unknown task.
    int32_t resetTimeCounter(TaskMngTask* task);
    // Smallest id from 1 upwards that no task holds.
    int32_t nextId() const;
    // Runs the due tasks in id order at time now; the number that ran. Tasks created during the
    // walk first run at the next one.
    int32_t runDue(uint32_t now);

    // A due task picked by nextDue: the callback to make and its arguments.
    struct Due {
        int32_t id = 0;
        TaskMngTask* task = nullptr;
        TaskMngCallback callback = nullptr;
        uint32_t period = 0;
        uint16_t argument = 0;
        void* user = nullptr;
        bool expired = false;
    };
    // runDue in steps: beginWalk; while nextDue(now, cursor, due) { call due; finish(due); };
    // endWalk. nextDue marks the run (last and first run times) and moves the cursor past the
    // task; finish deletes a task whose time-out ran out. Between the steps the tasks may be
    // created, deleted and reset: nothing is freed while a walk is open.
    void beginWalk();
    bool nextDue(uint32_t now, int32_t& cursor, Due& due);
    void finish(const Due& due);
    void endWalk();
    // Greatest common divisor of the live tasks' non-zero periods; 0 when there is none.
    uint32_t periodGcd() const;
    // How many ms from now until a walk would first run a task (0: the next walk would); kNoneDue
    // when no task is live.
    static constexpr uint32_t kNoneDue = UINT32_MAX;
    uint32_t msUntilDue(uint32_t now) const;
    // Deletes and frees every task.
    void clear();
    size_t size() const { return tasks_.size(); }

  private:
    struct Entry {
        TaskMngTask task;  // first: the public pointer is the entry's address
        bool everRun = false;
        bool fresh = false;
        bool deleted = false;
    };
    static Entry* entryOf(TaskMngTask* task) { return reinterpret_cast<Entry*>(task); }
    bool known(const TaskMngTask* task) const { return live_.count(task) != 0; }

    std::map<int32_t, Entry*> tasks_;
    std::unordered_set<const TaskMngTask*> live_;
    int walkDepth_ = 0;
    int deleted_ = 0;
};

// How long the task thread sleeps before its next walk. Its walks come firstStep ms from now and
// then every period ms; one that would run no task is left out, so it sleeps to the first of those
// times at or after untilDue (TaskScheduler::msUntilDue): the tasks run at the walks they ran at
// before, without the wakes between them. kSleepUntilWoken when no task is live.
constexpr uint32_t kSleepUntilWoken = UINT32_MAX;
uint32_t walkWaitMs(uint32_t firstStep, uint32_t period, uint32_t untilDue);

}  // namespace netc
