#pragma once

#include <future>
#include <memory>
#include <string>

#include "P2PResultValue.h"
#include "SessionLoop.h"

class CBonjour;
class CUDPClient;
class Timer;

// A LAN discovery host: a thread with a loop of its own that answers every discovery request
// on the LAN port (LanSettings, 5004) with this host's SID.
//
// Start and Stop may be called from any thread; Stop reaches the loop at once (async handle).
// The destructor stops the loop when it still runs and waits for the thread.
class CLanHost {
  public:
    using Notification = void (*)(const std::string&, const std::string&);

    explicit CLanHost(const std::string& sid);
    virtual ~CLanHost();
    CLanHost(const CLanHost&) = delete;
    CLanHost& operator=(const CLanHost&) = delete;

    // Starts the host thread and waits until it answers: code 0; 2006 when the LAN port
    // cannot be bound (the thread has ended then); 4002 on a second call.
    P2PResultValue Start(Notification notification);
    void Stop();

  private:
    void bgStart(int);

    std::string sid;
    std::promise<P2PResultValue> started;
    bool startCalled = false;
    SessionLoop loop;
    // Loop thread only.
    std::unique_ptr<CUDPClient> socket;
    std::unique_ptr<Timer> wakeTimer;
    std::unique_ptr<CBonjour> bonjour;
};
