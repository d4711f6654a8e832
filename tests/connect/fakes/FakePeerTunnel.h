#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/VBTunnelSdk.h"

namespace vbfake {

// A stand-in for the NETC SDK's tunnel agent with the SDK's functions and result codes
// (sdk() gives the table). Process-wide, like the SDK. Behaviour is scripted per connect:
// a result (a session id or an error), a session mode, or a connect that blocks until
// PeerTunnelAgent_Connect_Stop for its UID (or release()). Port mappings listen on 127.0.0.1 and
// forward each accepted connection to the target set for the device port (a boxsim), or close
// it when none is set. The status callback runs on a thread of its own ("tnl_sessionstat").
//
// Thread-safe; every blocking wait is bounded by the script or by Connect_Stop.
class FakePeerTunnel {
  public:
    struct ConnectPlan {
        int32_t result = 0;        // >= 0: the session id given; < 0: the error returned
        uint8_t mode = 0;          // NETC session mode: 0 P2P, 1 relay, 2 LAN
        bool hang = false;         // block until Connect_Stop or release()
        int32_t deviceResult = 0;  // the device's own result written out
        bool ignoreStop = false;   // with hang: Connect_Stop does not end it (only release())
    };

    static FakePeerTunnel& instance();
    static VBTunnelSdk sdk();

    // Back to the first state (initialised flag, scripts, mappings, counters, callback).
    void reset();

    // Plans for the next connects, in order; without one a connect succeeds in P2P mode.
    void pushConnect(ConnectPlan plan);
    // Where mappings of a device port forward to (127.0.0.1 and a port of a boxsim).
    void setForwardTarget(uint16_t devicePort, uint16_t targetPort);
    // Mappings of this device port fail (-30002) whatever the local port.
    void failMappingsOf(uint16_t devicePort);
    // Ends a blocked connect of the UID with `result` (as the SDK would when it connects).
    bool release(const std::string& uid, int32_t result);
    // Calls the status callback with (code, session id) on a thread of its own and waits for it.
    void emitStatus(int32_t code, int32_t sessionId);

    // What happened so far.
    struct Stats {
        int initCalls = 0;
        int connectCalls = 0;
        int connectStopCalls = 0;
        int abortCalls = 0;
        int mappingCalls = 0;
        int stopMappingCalls = 0;
        std::vector<std::string> uids;  // UIDs connected to, in order
        std::string lastLogin;          // the login record's user name and password, "user:pw"
        std::vector<int32_t> aborted;   // session ids
    };
    Stats stats();
    // Connects blocked right now.
    int blockedConnects();
    // Local ports listening now, by mapping index.
    std::map<int32_t, uint16_t> activeMappings();
    bool waitUntilBlocked(int n, double seconds);

    // The SDK functions.
    int32_t initialize(int32_t maxSessions);
    int32_t connect(const char* uid, const void* login, int32_t length, int32_t* deviceResult);
    int32_t check(int32_t sid, NETCSessionInfo* info);
    int32_t getStatus(PeerTunnelStatusCallback cb, void* user);
    int32_t portMapping(int32_t sid, uint16_t localPort, uint16_t devicePort);
    int32_t stopPortMapping(int32_t index);
    int32_t connectStop(const char* uid);
    int32_t abort(int32_t sid);

    struct Mapping;

  private:
    FakePeerTunnel() = default;

    std::mutex mu_;
    std::condition_variable cv_;
    bool initialised_ = false;
    std::vector<ConnectPlan> plans_;
    std::map<uint16_t, uint16_t> targets_;
    std::vector<uint16_t> failing_;
    struct Blocked {
        bool done = false;
        bool ignoreStop = false;
        int32_t result = 0;
    };
    std::map<std::string, std::shared_ptr<Blocked>> blocked_;
    std::map<int32_t, uint8_t> sessions_;  // id -> mode
    int32_t nextSession_ = 0;
    std::map<int32_t, std::shared_ptr<Mapping>> mappings_;
    PeerTunnelStatusCallback callback_ = nullptr;
    void* callbackUser_ = nullptr;
    Stats stats_;
};

}  // namespace vbfake
