#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

// The M2M kit's TCP NAT-probe servers and TCP shunt server, simulated:
//  - probe server 1 (ip1): control port (600 -> 601, 615 -> 616) and probe ports 1 and 2
//    (603 -> 604, 606 -> 607); probe server 2 (ip2): probe ports 1 and 2 (609 -> 610,
//    612 -> 613). 601 says nBehind 1 when the address the server saw is not the one the record
//    names; 616 carries the mapping of the first probe and a NAT-type number: 1 when all four
//    probes came from one public endpoint, 2 when the endpoint changed only with the server
//    address, 3 when it changed with the port;
//  - shunt (shuntIp): 700 registrations; once a connecting side (1;own;peer;...) and the
//    listening side it names (0;own;...) are both registered, each gets one 701: the other's
//    NAT types, the other's and its own ID, then the other's endpoints as registered ("0"
//    kept), each followed by ";".
// Records are read with this file's own codec. Every frame received is journaled.
//
// Threads: one poll thread runs every connection; public operations are thread-safe.
class StunTcpCloud {
  public:
    struct Options {
        std::string ip1 = "127.0.0.1";
        std::string ip2 = "127.0.0.2";
        std::string shuntIp = "127.0.0.1";
        uint16_t controlPort = 10240;
        uint16_t probePort1 = 10241;
        uint16_t probePort2 = 10242;
        uint16_t shuntPort = 10243;
    };
    struct Faults {
        bool silent = false;        // nothing is answered
        bool answer602 = false;     // 600 is answered with 602
        bool shortRecords = false;  // 601 and 616 carry 339 bytes
        bool refuseShunt = false;   // every 700 gets 702
        bool alwaysBehind = false;  // 601 says nBehind 1 even when the addresses agree
    };
    struct Record {
        std::string server;  // "control", "probe", "shunt"
        std::string local;   // ip:port the frame arrived at
        std::string peer;    // ip:port it came from
        int command = 0;
        std::string payload;  // unmasked
        std::chrono::steady_clock::time_point at;
    };

    static std::unique_ptr<StunTcpCloud> start(const Options& options, std::string* error);
    ~StunTcpCloud();
    StunTcpCloud(const StunTcpCloud&) = delete;
    StunTcpCloud& operator=(const StunTcpCloud&) = delete;

    const Options& options() const { return options_; }
    void setFaults(const Faults& faults);
    std::vector<Record> records() const;
    bool waitForRecords(const std::function<bool(const std::vector<Record>&)>& pred,
                        int limitMs) const;
    int shuntPairs() const;

  private:
    struct Conn;
    struct Listener {
        int fd = -1;
        std::string kind;  // "control", "probe", "shunt"
        int probeServer = 0;
        int probePort = 0;
    };
    struct Detect {
        int control = 0;  // connection id
        std::string localIp;
        uint16_t localPort = 0;
        std::string seen[4];  // public ip:port of each probe
    };
    struct Registration {
        int conn = 0;
        bool connecting = false;
        std::string own, peer, types;
        std::vector<std::string> endpoints;
        bool answered = false;
    };

    StunTcpCloud() = default;
    void run();
    void accept(const Listener& l);
    void readFrom(Conn& c);
    void handle(Conn& c, int command, const std::string& payload);
    void handleShunt(Conn& c, const std::string& payload);
    void send(Conn& c, int command, const std::string& payload);
    std::string detectRecord(const std::string& id, const Detect& d, const std::string& publicIp,
                             uint16_t publicPort, int natType, int behind) const;

    Options options_;
    std::vector<Listener> listeners_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, std::unique_ptr<Conn>> conns_;
    int nextConn_ = 1;
    std::map<std::string, Detect> detects_;
    std::map<std::string, Registration> regs_;
    std::vector<Record> records_;
    Faults faults_;
    int pairs_ = 0;
};

}  // namespace cloudsim
