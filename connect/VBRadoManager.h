#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connect/VBTunnelSdk.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/OperationQueue.h"

namespace plat {
class AppContext;
}
class XTimer;
struct VBRadoManagerWorkers;

// Posted (main queue, no object) when the NETC tunnel reports a negative status.
inline constexpr const char* kReconnectNotification = "reconnectNotification";

// A task's tunnel session number, packed as the SDK's connect returns it: kConnecting while
// the connect runs, the session id (0 or more) once connected, the connect's negative result
// after a failure. A failed connect that returned exactly kConnecting reads as still
// connecting, so its stop cancels the connect by UID.
struct VBRadoSid {
    enum class State { Connecting, Connected, Failed };
    static constexpr int64_t kConnecting = -1;

    int64_t value = kConnecting;

    // What PeerTunnelAgent_Connect returned.
    static VBRadoSid fromConnect(int32_t result) { return VBRadoSid{result}; }
    State state() const {
        if (value == kConnecting) {
            return State::Connecting;
        }
        return value >= 0 ? State::Connected : State::Failed;
    }
    // The session to abort (meaningful when Connected).
    int32_t sessionId() const { return static_cast<int32_t>(value); }
};

// One NETC tunnel task. Written by its start worker and by the main thread; guarded by the
// manager's lock.
class VBRadoModel {
  public:
    int64_t taskId = 0;
    VBRadoSid gSID;
    int64_t gPortMappingIndex = -1;
    int64_t gHttpsMappingIndex = -1;
    int64_t gVideoMappingIndex = -1;
    int64_t gBTMappingIndex = -1;
    int64_t httpPort = 0;
    int64_t httpsPort = 0;
    int64_t videoPort = 0;
    int64_t btPort = 0;
    std::string guidStr;
    std::shared_ptr<XTimer> radoCloseTimer;
    std::function<void(bool success, bool cancelled)> block;
    bool stopped = false;  // stopped while its connect ran: undo whatever the start makes
};

// The NETC route: connects a tunnel session to the current box by its UID (from the stored
// uid), maps local ports 10080-10083 (+4 per busy port, 25 tries) to the box's 80, 20443,
// 46736 and 6800, writes the HTTP/HTTPS port and connect type (4 LAN mode, 3 otherwise) into
// the connection settings and reports on the main queue. At most one task lives at a time.
//
// Sound behaviour beyond the letter of the route: a uid under 21 characters fails at once; an
// HTTP or HTTPS port that cannot be mapped fails the start (everything undone); a task stopped
// while its connect returns is undone and reports (NO, NO); the task table is guarded;
// "reconnectNotification" is posted on the main queue.
//
// Threads: starts run on the global queue (the blocking connect holds that worker); completion
// and connect type on the main queue; stops on the caller's thread, their blocking SDK calls on
// the operation queue "rado串行队列". One instance per application context (shareManager()).
class VBRadoManager {
  public:
    using CompleteBlock = std::function<void(bool success, bool cancelled)>;

    static VBRadoManager& shareManager();
    ~VBRadoManager();

    // `time` is ignored: the connect guard is always kGuardSeconds.
    void StartTunnelWithTime(int64_t time, CompleteBlock complete);
    void StopTunnel(const std::string& taskId);
    std::string currentConnectTaskId();

    // Forms nothing in the program calls.
    void cancelTunnel(const std::string& taskId);
    static void clean() {}
    int64_t GetTunnelStatus() const { return tunnelStatus_.load(); }
    int64_t GetHttpPort() const { return httpBase_.load(); }
    int64_t GetHttpsPort() const { return httpsBase_.load(); }

    // A copy of a live task (tests); null when none.
    std::shared_ptr<VBRadoModel> taskWithId(const std::string& taskId);
    size_t liveTaskCount();
    // Waits until the stop calls queued so far ran (tests).
    void waitForStops();

    // The UID of a stored uid: characters 11-20 then 1-10; empty when shorter than 21.
    static std::string guidFromUid(const std::string& uid);
    // Account and password of the tunnel login (deployment settings).
    static constexpr const char* kTunnelUser = "tunnel.velbox.invalid";
    static constexpr const char* kTunnelPassword = "VbTnl2024Key";
    static constexpr double kGuardSeconds = 15;
    static constexpr int kMapTries = 25;
    // Each busy local port moves its mapping this many ports up.
    static constexpr int kMapStep = 4;
    // The local bases of the four mappings (HTTP, HTTPS, video, BT), and the box's ports.
    static constexpr uint16_t kHttpLocalBase = 10080;
    static constexpr uint16_t kHttpsLocalBase = 10081;
    static constexpr uint16_t kVideoLocalBase = 10082;
    static constexpr uint16_t kBTLocalBase = 10083;
    static constexpr uint16_t kBoxHttpPort = 80;
    static constexpr uint16_t kBoxHttpsPort = 20443;
    static constexpr uint16_t kBoxVideoPort = 46736;
    static constexpr uint16_t kBoxBTPort = 6800;
    // GetTunnelStatus() once a start's connect returned, whatever it returned (0 before).
    static constexpr int64_t kTunnelStatusStarted = -40000;

  private:
    friend class plat::AppContext;
    VBRadoManager();

    void runStart(std::shared_ptr<VBRadoModel> task);
    void finish(const std::shared_ptr<VBRadoModel>& task, bool success);
    static void statusCallback(int32_t errorCode, int32_t sessionId, void* user);

    VBTunnelSdk sdk_;
    std::mutex mu_;  // guards taskQueue_, currentConnectTaskId_ and every VBRadoModel field
    std::map<std::string, std::shared_ptr<VBRadoModel>> taskQueue_;
    std::string currentConnectTaskId_;
    std::unique_ptr<plat::OperationQueue> opQueue_;
    plat::DispatchQueue main_;
    std::atomic<int64_t> tunnelStatus_{0};
    std::atomic<int64_t> httpBase_{0};
    std::atomic<int64_t> httpsBase_{0};
    std::shared_ptr<VBRadoManagerWorkers> workers_;  // made on first use
    std::shared_ptr<VBRadoManagerWorkers> workers();
};
