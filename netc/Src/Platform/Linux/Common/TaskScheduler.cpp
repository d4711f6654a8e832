/*
 * Keeps periodic tasks in a map ordered by id, with a set of their addresses beside it against
 * which a pointer from outside is checked before it is followed. A walk goes through the map by an
 * id cursor, not an iterator, so callbacks may add and delete tasks between its steps. While the
 * walk depth is above zero, deleted tasks stay allocated and new ones are marked fresh and passed
 * over. The end of the outermost walk clears those marks and frees what was deleted.
 */
#include "TaskScheduler.h"

#include <algorithm>
#include <new>
#include <vector>

#include "netc/Include/pfm_platform.h"

namespace netc {

TaskScheduler::~TaskScheduler() {
    clear();
}

TaskMngTask* TaskScheduler::create(uint32_t period, uint32_t timeout, uint16_t argument,
                                   TaskMngCallback callback, void* user) {
    if (callback == nullptr) {
        return nullptr;
    }
    auto* e = new (std::nothrow) Entry();
    if (e == nullptr) {
        return nullptr;
    }
    e->task.id = nextId();
    e->task.period = period;
    e->task.timeout = timeout;
    e->task.argument = argument;
    e->task.callback = callback;
    e->task.user = user;
    e->fresh = walkDepth_ > 0;
    try {
        tasks_.emplace(e->task.id, e);
        live_.insert(&e->task);
    } catch (...) {
        // Undoes the map entry when the second insert throws; if the first one threw, there is
        // nothing under this id to erase.
        tasks_.erase(e->task.id);
        delete e;
        return nullptr;
    }
    return &e->task;
}

int32_t TaskScheduler::remove(TaskMngTask* task) {
    int32_t result = 0;
    // The address is looked up before the entry is read, as it may already have been freed. The
    // deleted flag is tested too, because a marked task stays in the set until the purge.
    if (task != nullptr && known(task) && !entryOf(task)->deleted) {
        Entry* e = entryOf(task);
        e->deleted = true;
        e->task.callback = nullptr;
        e->task.user = nullptr;
        ++deleted_;
        result = 1;
    }
    purge();
    return result;
}

int32_t TaskScheduler::purge() {
    if (walkDepth_ > 0 || deleted_ == 0) {
        return 0;
    }
    int32_t freed = 0;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second->deleted) {
            live_.erase(&it->second->task);
            delete it->second;
            it = tasks_.erase(it);
            ++freed;
        } else {
            ++it;
        }
    }
    deleted_ = 0;
    return freed;
}

// Clearing everRun also restarts the time-out, since the next run sets firstRun anew.
int32_t TaskScheduler::resetTimeCounter(TaskMngTask* task) {
    if (task == nullptr || !known(task)) {
        return 0;
    }
    entryOf(task)->everRun = false;
    entryOf(task)->task.lastRun = 0;
    return 1;
}

int32_t TaskScheduler::nextId() const {
    int32_t id = 1;
    // Ids 1, 2 and 4 give 3. A deleted task holds its id until it is purged.
    for (const auto& [taskId, entry] : tasks_) {
        (void)entry;
        if (taskId != id) {
            break;  // ids are ordered: the first gap is the smallest free id
        }
        ++id;
    }
    return id;
}

int32_t TaskScheduler::runDue(uint32_t now) {
    beginWalk();
    int32_t ran = 0;
    int32_t cursor = 0;
    Due due;
    while (nextDue(now, cursor, due)) {
        due.callback(due.task, due.period, due.argument, due.user, due.expired ? 1 : 0);
        finish(due);
        ++ran;
    }
    endWalk();
    return ran;
}

void TaskScheduler::beginWalk() {
    ++walkDepth_;
}

bool TaskScheduler::nextDue(uint32_t now, int32_t& cursor, Due& due) {
    for (auto it = tasks_.lower_bound(cursor); it != tasks_.end(); ++it) {
        Entry* e = it->second;
        cursor = it->first + 1;
        if (e->deleted || e->fresh) {
            continue;
        }
        TaskMngTask& t = e->task;
        // Unsigned differences stay right across the 32-bit wrap of the clock.
        if (e->everRun && now - t.lastRun < t.period) {
            continue;
        }
        // Counted from the actual run, so a late walk shifts the later runs and missed ones are
        // not made up.
        t.lastRun = now;
        if (!e->everRun) {
            e->everRun = true;
            t.firstRun = now;
        }
        due.id = it->first;
        due.task = &t;
        // Copied out because remove clears the callback and user pointer in the entry.
        due.callback = t.callback;
        due.period = t.period;
        due.argument = t.argument;
        due.user = t.user;
        // Tested only when the task is due: with period 100, time-out 250 and first run at 1000,
        // the run at 1300 is the expired one.
        due.expired = t.timeout != 0 && now - t.firstRun >= t.timeout;
        return true;
    }
    return false;
}

// Harmless if the callback already deleted the task: its memory lasts until the walk ends.
void TaskScheduler::finish(const Due& due) {
    if (due.expired) {
        remove(due.task);
    }
}

void TaskScheduler::endWalk() {
    --walkDepth_;
    if (walkDepth_ == 0) {
        for (auto& [id, e] : tasks_) {
            (void)id;
            e->fresh = false;
        }
    }
    purge();
}

uint32_t TaskScheduler::periodGcd() const {
    uint32_t value = 0;
    for (const auto& [id, e] : tasks_) {
        (void)id;
        if (!e->deleted && e->task.period != 0) {
            value = rado_gcd(e->task.period, value);
        }
    }
    return value;
}

uint32_t TaskScheduler::msUntilDue(uint32_t now) const {
    uint32_t soonest = kNoneDue;
    for (const auto& [id, e] : tasks_) {
        (void)id;
        if (e->deleted) {
            continue;
        }
        if (!e->everRun || e->fresh) {
            return 0;
        }
        // With period 100, last run at 1000 and now 1030, 70 ms are left.
        const uint32_t since = now - e->task.lastRun;  // right across the clock's wrap
        soonest = std::min(soonest, since >= e->task.period ? 0u : e->task.period - since);
    }
    return soonest;
}

uint32_t walkWaitMs(uint32_t firstStep, uint32_t period, uint32_t untilDue) {
    if (untilDue <= firstStep || period == 0) {
        return firstStep;
    }
    if (untilDue == TaskScheduler::kNoneDue) {
        return kSleepUntilWoken;
    }
    // Rounds up to whole periods: first step 10, period 20 and 45 ms until due give 2 steps, a
    // wait of 50. The sum is 64-bit so that it cannot wrap.
    const uint64_t steps = (static_cast<uint64_t>(untilDue - firstStep) + period - 1) / period;
    const uint64_t wait = firstStep + steps * period;
    return wait >= kSleepUntilWoken ? kSleepUntilWoken : static_cast<uint32_t>(wait);
}

// Frees at once, whatever the walk depth, so no walk may be open.
void TaskScheduler::clear() {
    for (auto& [id, e] : tasks_) {
        (void)id;
        delete e;
    }
    tasks_.clear();
    live_.clear();
    deleted_ = 0;
}

}  // namespace netc
