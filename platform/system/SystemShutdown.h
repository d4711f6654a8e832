#pragma once

#include <atomic>
#include <memory>

#include "platform/foundation/Result.h"

namespace plat {

// Powers the computer off (the transfer list's "shut down after the transfers"). An interface:
// the application shell installs the real one (logind over D-Bus); every test context uses a
// fake. current() gives the one installed in this application context; when none is, a
// refusing one that only logs, so nothing ever shuts the computer down by accident.
class SystemShutdown {
  public:
    virtual ~SystemShutdown() = default;
    // Asks the system to power off. Returns at once; an error when the request was refused.
    virtual Status powerOff() = 0;

    static std::shared_ptr<SystemShutdown> current();
    static void install(std::shared_ptr<SystemShutdown> shutdown);
};

// Counts the requests and powers nothing off.
class FakeSystemShutdown : public SystemShutdown {
  public:
    Status powerOff() override {
        ++calls_;
        return Status::success();
    }
    int calls() const { return calls_.load(); }

  private:
    std::atomic<int> calls_{0};
};

}  // namespace plat
