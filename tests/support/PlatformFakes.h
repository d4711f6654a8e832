#pragma once
// Recording stand-ins for the system's services that succeed (the program's defaults refuse):
// for tests that install them in their context or hand them to the composition root. Header
// only; never linked into the program.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/system/SystemShutdown.h"
#include "platform/workspace/Workspace.h"

namespace plat {

// Counts the requests and powers nothing off; answers on the main queue with success, or with
// the refusal it was given.
class FakeSystemShutdown : public SystemShutdown {
  public:
    void powerOff(Answer answered) override {
        ++calls_;
        Status answer;
        {
            std::lock_guard lock(mu_);
            answer = answer_;
        }
        if (answered) {
            mainQueue().async([answered = std::move(answered), answer] { answered(answer); });
        }
    }
    int calls() const { return calls_.load(); }
    // The answer of the next requests (success unless told).
    void answerWith(Status answer) {
        std::lock_guard lock(mu_);
        answer_ = std::move(answer);
    }

  private:
    std::atomic<int> calls_{0};
    std::mutex mu_;
    Status answer_;
};

// Records the paths it was asked to open and opens nothing.
class FakeWorkspace : public Workspace {
  public:
    Status openPath(const std::string& path) override {
        std::lock_guard lock(mu_);
        opened_.push_back(path);
        return Status::success();
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> opened_;
};

}  // namespace plat
