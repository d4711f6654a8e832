#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/foundation/Result.h"

namespace plat {

// Powers the computer off (the transfer list's "shut down after the transfers"). An interface:
// only the program's main() installs the real one (LogindSystemShutdown, a library that no
// test links); every other context keeps the default, which powers nothing off: it counts the
// requests, writes a console line and answers with a refusal. Tests that want a request to
// succeed install a fake of their own (tests/support/PlatformFakes.h).
class SystemShutdown {
  public:
    virtual ~SystemShutdown() = default;

    // The system's answer: success once it accepted to power off; else why not (the request
    // could not be made, was refused, or went unanswered).
    using Answer = std::function<void(Status)>;

    // Asks the system to power off. Returns at once, never blocking; `answered` (may be empty)
    // runs once, later, on the main queue of the context that asked (never inside this call),
    // with the system's answer.
    virtual void powerOff(Answer answered) = 0;

    // The one installed in the current application context, else the context's refusing
    // default.
    static std::shared_ptr<SystemShutdown> current();
    static void install(std::shared_ptr<SystemShutdown> shutdown);
    // Whether something other than the default was installed in the current context.
    static bool isInstalled();
};

// The default: counts the requests, logs and answers with a refusal.
class RefusingSystemShutdown : public SystemShutdown {
  public:
    void powerOff(Answer answered) override;
    int calls() const { return calls_.load(); }

  private:
    std::atomic<int> calls_{0};
};

}  // namespace plat
