#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "session/VBSessionHeartbeat.h"

namespace plat {
class HttpSession;
class Timer;
}  // namespace plat

// Notifications of the heartbeat (no object, no user info).
inline constexpr const char* kResumeNetworkNotification = "resumeNetwork";
inline constexpr const char* kHeartBeatAliveNotification = "heartBeatAlive";
inline constexpr const char* kNotiReconnectAndLogin = "kNotiReconnectAndLogin";
// Posted at the first beat that finds no box (no answer, or none in time) after good ones:
// the box went away (the user is told at once; the reconnect follows the third failure).
inline constexpr const char* kNotiConnectionLost = "connectionLost";

// The session's heartbeat and backup-folder request, installed into VBUserEntity at start-up
// (install()). Everything runs on the main thread.
//
// Heartbeat: every 30 seconds a "get_sys_info" GET goes to the stored address of the current
// box (its device record) at the HTTPS port of the connection settings, with the session's
// token, any certificate accepted; while the session rests on the proxy server alone
// (VBProxyRoute), it goes through the proxy server instead. A reply whose "code" is not -1004 is a
// good beat (a reply without "code" counts as 0): after failures it posts "resumeNetwork" once,
// else "heartBeatAlive". A failure (transport error, time-out of 30 s, a status outside 200-299, a
// body that is no JSON object, code -1004, no stored address) is counted; the first that finds
// no box posts "connectionLost", and the beats after a failure come every 3 seconds (so a lost box
// is known within seconds, not minutes, and a box back in the meantime resumes at once); the third
// in a row parks the timer and posts "kNotiReconnectAndLogin" 10 seconds later. A box that could
// not be reached and then answers -1004 has come back without this session (it restarted): the
// timer parks and "kNotiReconnectAndLogin" goes out at once. Replies of beats sent before the last
// startTimer()/stopTimer() are ignored.
class VBHeartbeat : public VBSessionHeartbeat, public std::enable_shared_from_this<VBHeartbeat> {
  public:
    // Makes a heartbeat and installs it into the current context's VBUserEntity.
    static std::shared_ptr<VBHeartbeat> install();
    ~VBHeartbeat() override;

    void startTimer() override;
    void stopTimer() override;
    void fetchBackupPath() override;

    // One heartbeat (the timer's action).
    void hearBeat();
    // The heartbeat timer (a repeating 30-second timer on the main queue), made on first use
    // (by startTimer() or stopTimer(), which set its fire date at once).
    plat::Timer& timer();
    int64_t exceptionCount() const { return exceptionCount_; }

    // The computer's name as shown to the user: the pretty host name (PRETTY_HOSTNAME of
    // /etc/machine-info, as hostnamectl keeps it) when set, else the host name. Read under the
    // system-information root of the gateway head (tests use a fake tree).
    static std::string computerName();

    static constexpr double kInterval = 30;
    static constexpr double kBeatTimeout = 30;
    static constexpr double kReconnectDelay = 10;
    static constexpr double kRecheckInterval = 3;  // next beat after a failed one

  private:
    VBHeartbeat();
    void countFailure(const std::string& why);
    // A beat found no box (no answer, or none in time): posts "connectionLost" the first time.
    void lost();
    void beatReplied(uint64_t generation, long status, bool transportError,
                     const std::string& body);

    std::unique_ptr<plat::Timer> timer_;
    int64_t exceptionCount_ = 0;
    bool unreachable_ = false;    // a beat found no box since the last good one
    uint64_t generation_ = 0;     // advanced by every start and stop
    uint64_t beatSerial_ = 0;     // numbers the beats
    std::set<uint64_t> pending_;  // beats waiting for their reply or time-out
};
