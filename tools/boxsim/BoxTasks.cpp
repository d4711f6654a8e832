/*
 * Queues copy and move requests and works them off one at a time on a single thread, pacing each
 * to the configured speed. A task moves from waiting_ through running_ to done_, and each step
 * happens under mu_, so list() sees a consistent picture. One condition variable serves new work,
 * a changed start delay, the pacing waits and shutdown, so each wait checks its own condition
 * again after waking. The file work itself runs unlocked and reports back through a progress
 * callback, which also carries the request to stop.
 */
#include "tools/boxsim/BoxTasks.h"

#include <algorithm>
#include <chrono>

#include "tools/boxsim/BoxFiles.h"
#include "tools/boxsim/BoxJson.h"

namespace boxsim {
namespace {
// Bounds on memory: the oldest finished tasks are dropped beyond the first limit, and new entries
// are refused once the queue holds the second.
constexpr size_t kDoneKept = 100;
constexpr size_t kMaxWaiting = 10000;
}  // namespace

// Zero or a negative speed becomes 2^40 bytes per second, practically unpaced, which also keeps
// the division in run() away from zero.
BoxTasks::BoxTasks(BoxFiles& files, int64_t bytesPerSecond)
    : files_(files), bytesPerSecond_(bytesPerSecond > 0 ? bytesPerSecond : (1LL << 40)) {}

BoxTasks::~BoxTasks() {
    stop();
}

// A second call while the worker exists does nothing. After stop() has joined it, a new call
// clears stopping_ and works on what is still queued.
void BoxTasks::start() {
    std::lock_guard lock(mu_);
    if (worker_.joinable()) {
        return;
    }
    stopping_ = false;
    worker_ = std::thread([this] { run(); });
}

void BoxTasks::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    // Joined outside the lock, because the worker needs mu_ to see stopping_ and leave.
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Judges each entry on its own: a bad one gets a failed status in its place while the others are
// queued, and the reply as a whole still carries kOk. With a good, a bad and a good entry on a
// fresh box, the task ids are 1, 0 and 2.
Json::Value BoxTasks::add(const Json::Value& taskList) {
    if (!taskList.isArray()) {
        // Qualified because the plain name would find the task status kFailed of this class, not
        // the reply code.
        return boxjson::reply(boxsim::kFailed, "task_list is missing");
    }
    Json::Value v = boxjson::reply(kOk);
    Json::Value& statuses = v["task_status"] = Json::Value(Json::arrayValue);
    std::lock_guard lock(mu_);
    for (const auto& e : taskList) {
        // Checked before reading: jsoncpp throws on a value of the wrong kind.
        const bool entry = e.isObject();
        auto text = [&](const char* key) {
            return entry && e[key].isString() ? e[key].asString() : std::string();
        };
        Json::Value s(Json::objectValue);
        s["atid"] = text("atid");
        const std::string action = text("action");
        if (!entry || (action != "copy" && action != "move") || !e["from"].isString() ||
            !e["to"].isString() || (e.isMember("mode") && !e["mode"].isInt()) ||
            waiting_.size() >= kMaxWaiting) {
            s["task_id"] = 0;
            s["task_status"] = kFailed;
            statuses.append(s);
            continue;
        }
        Task t;
        t.id = nextId_++;
        t.atid = s["atid"].asString();
        t.action = action;
        t.from = e["from"].asString();
        t.to = e["to"].asString();
        t.mode = e.get("mode", 0).asInt();
        t.queued = std::chrono::steady_clock::now();
        auto local = files_.paths().toLocal(t.from);
        // Measured at queue time with mu_ held, so a large tree delays list() and the worker. An
        // unknown path counts as 0 here and is still queued; its result comes from the copy.
        t.total = local ? BoxFiles::treeSize(*local) : 0;
        s["task_id"] = Json::Int64(t.id);
        s["task_status"] = kWaiting;
        statuses.append(s);
        waiting_.push_back(std::move(t));
    }
    cv_.notify_all();
    return v;
}

Json::Value BoxTasks::entry(const Task& t) {
    Json::Value e(Json::objectValue);
    e["atid"] = t.atid;
    e["task_id"] = Json::Int64(t.id);
    e["action"] = t.action;
    e["from"] = t.from;
    e["to"] = t.to;
    e["total_size"] = Json::Int64(t.total);
    e["complete_size"] = Json::Int64(t.complete);
    e["task_status"] = t.status;
    e["code"] = t.code;
    return e;
}

Json::Value BoxTasks::list(int doneCount) const {
    std::lock_guard lock(mu_);
    Json::Value v = boxjson::reply(kOk);
    Json::Value run(Json::arrayValue);
    Json::Value done(Json::arrayValue);
    if (running_) {
        run.append(entry(*running_));
    }
    const size_t n = static_cast<size_t>(std::max(0, doneCount));
    // Takes the newest entries, oldest first: with 5 finished and n = 2 it starts at index 3. A
    // negative doneCount gives none.
    for (size_t i = done_.size() > n ? done_.size() - n : 0; i < done_.size(); ++i) {
        done.append(entry(done_[i]));
    }
    v["run_list"]["list_cm"] = run;
    v["done_list"]["list_cm"] = done;
    return v;
}

void BoxTasks::setStartDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    startDelay_ = delay;
    // Wakes a worker that sleeps toward the old due time, so that it works out the new one.
    cv_.notify_all();
}

void BoxTasks::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        // The start delay, read anew after each wake-up (it may change meanwhile).
        while (!stopping_ && !waiting_.empty() && startDelay_.count() > 0) {
            // The later of the two times counts: queued at 10 s, previous task ended at 12 s and a
            // delay of 3 s give a start at 15 s.
            const auto due = std::max(waiting_.front().queued, lastEnded_) + startDelay_;
            if (std::chrono::steady_clock::now() >= due) {
                break;
            }
            cv_.wait_until(lock, due);
        }
        if (stopping_) {
            return;
        }
        if (waiting_.empty()) {
            continue;
        }
        running_ = std::move(waiting_.front());
        waiting_.pop_front();
        running_->status = kRunning;
        // A private copy for the unlocked stretch; running_ stays in place for list() and is
        // touched only under mu_.
        Task task = *running_;
        lock.unlock();

        const auto start = std::chrono::steady_clock::now();
        auto progress = [&](int64_t doneBytes) {
            // Hold the pace: wait until doneBytes fit the configured speed.
            auto due = start + std::chrono::microseconds(doneBytes * 1000000 / bytesPerSecond_);
            std::unique_lock inner(mu_);
            if (running_) {
                // Capped, since the source may have grown after it was measured.
                running_->complete = std::min(doneBytes, running_->total);
            }
            // Returns false only when stopping. Wake-ups for new tasks or a changed delay do not
            // cut the pause short.
            return !cv_.wait_until(inner, due, [&] { return stopping_; });
        };
        const int code =
            files_.copyOrMove(task.from, task.to, task.action == "move", task.mode, progress);

        lock.lock();
        if (stopping_) {
            return;
        }
        Task finished = *running_;
        running_.reset();
        finished.code = code;
        finished.status = code == kOk ? kDone : kFailed;
        if (code == kOk) {
            // A success shows as complete even if the last progress report fell short of the
            // total.
            finished.complete = finished.total;
        }
        done_.push_back(std::move(finished));
        lastEnded_ = std::chrono::steady_clock::now();
        while (done_.size() > kDoneKept) {
            done_.pop_front();
        }
    }
}

}  // namespace boxsim
