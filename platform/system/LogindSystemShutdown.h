#pragma once

#include <string>

#include "platform/system/SystemShutdown.h"

namespace plat {

// The real shut-down: logind's PowerOff (not interactive) on the system bus. Only the program's
// main() makes one (its library is linked into the program alone, and a guard test fails when a
// test program contains it); in a virtual-time (test) context it refuses without touching the
// bus.
//
// powerOff() returns at once: the call to logind runs on its own serial queue; logind's answer
// (or the failure to reach it) is written to the console and handed to the caller's answer on
// the main queue of the context that asked.
class LogindSystemShutdown : public SystemShutdown {
  public:
    // `busAddress`: a D-Bus address; empty means the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
    // the system's default socket).
    explicit LogindSystemShutdown(std::string busAddress = {});
    void powerOff(Answer answered) override;

    // The call itself: connects, sends org.freedesktop.login1.Manager.PowerOff(false) to
    // /org/freedesktop/login1 and waits up to `timeoutMs` for the answer. Success when logind
    // accepted; an error naming the D-Bus error otherwise. Blocks the calling thread; any
    // thread.
    static Status callPowerOff(const std::string& busAddress, int timeoutMs);

  private:
    std::string busAddress_;
};

}  // namespace plat
