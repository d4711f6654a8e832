#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace boxsim {

class BoxFiles;

// The "task" module: device-side copies and moves, run one after another on a worker thread at
// a bounded speed so that clients see them running. "add_multi_task" queues a batch and answers
// at once; "get_multi_task_list" lists the task that runs ("run_list") and the last finished
// ones ("done_list"); a task still waiting for its turn is in neither list. With a start delay
// a queued task starts only that long after it was queued or after the task before it ended,
// so there are moments where tasks wait and none runs. Guarded by one mutex; the worker copies
// without holding it.
class BoxTasks {
  public:
    BoxTasks(BoxFiles& files, int64_t bytesPerSecond);
    ~BoxTasks();  // stop()

    void start();
    void stop();  // abandons the running copy (its target stays as far as it got)

    Json::Value add(const Json::Value& taskList);
    Json::Value list(int doneCount) const;
    void setStartDelay(std::chrono::milliseconds delay);

  private:
    enum Status { kWaiting = 0, kRunning = 1, kDone = 2, kFailed = 3 };
    struct Task {
        int64_t id = 0;
        std::string atid;
        std::string action;
        std::string from;
        std::string to;
        int mode = 0;
        int64_t total = 0;
        int64_t complete = 0;
        Status status = kWaiting;
        int code = 0;
        std::chrono::steady_clock::time_point queued{};
    };
    static Json::Value entry(const Task& t);
    void run();

    BoxFiles& files_;
    const int64_t bytesPerSecond_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> waiting_;
    std::optional<Task> running_;
    std::deque<Task> done_;
    int64_t nextId_ = 1;
    std::chrono::milliseconds startDelay_{0};
    std::chrono::steady_clock::time_point lastEnded_{};
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace boxsim
