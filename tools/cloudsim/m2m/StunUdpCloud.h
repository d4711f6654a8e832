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

// The M2M kit's UDP NAT-probe servers and UDP shunt server, simulated:
//  - probe server 1 (ip1) basic port: a Client_Info with command 1 is answered with the record,
//    the public endpoint seen and nBehind 1 when it is not the record's local endpoint (0 and
//    nNATType 0 otherwise); command 0 (the query) is answered with nNATType -1 until all four
//    probes came, then 1 (one public endpoint), 2 (changed with the server address) or 3
//    (changed with the port). The probe ports of both servers take the probes silently;
//  - shunt (shuntIp): 500 without a peer ID registers (501); with a peer ID it is the
//    connecting side's query: 503 until that peer is registered, then 501 with the peer's
//    lists to the asker and -234 with the asker's lists to the peer.
// Records are read with this file's own codec; every datagram received is journaled.
class StunUdpCloud {
  public:
    struct Options {
        std::string ip1 = "127.0.0.1";
        std::string ip2 = "127.0.0.2";
        std::string shuntIp = "127.0.0.1";
        uint16_t basicPort = 10240;
        uint16_t probePort1 = 10241;
        uint16_t probePort2 = 10242;
        uint16_t shuntPort = 10243;
    };
    struct Faults {
        bool silent = false;          // nothing is answered
        bool alwaysBehind = false;    // the basic answer says nBehind 1
        bool typeNeverKnown = false;  // every query is answered -1
        bool refuseRegister = false;  // every 500 gets 502
        bool peerNeverThere = false;  // every query for a peer gets 503
        bool shortRecords = false;    // answers one byte short
        std::string silentTo;         // nothing from this IP is answered ("" none)
    };
    struct Record {
        std::string server;  // "basic", "probe", "shunt"
        std::string local;   // ip:port it arrived at
        std::string peer;    // ip:port it came from
        std::string bytes;
        std::chrono::steady_clock::time_point at;
        int64_t wireNs = 0;  // kernel receive time (orders datagrams across sockets)
    };

    static std::unique_ptr<StunUdpCloud> start(const Options& options, std::string* error);
    ~StunUdpCloud();
    StunUdpCloud(const StunUdpCloud&) = delete;
    StunUdpCloud& operator=(const StunUdpCloud&) = delete;

    void setFaults(const Faults& faults);
    std::vector<Record> records() const;
    int notifies() const;

  private:
    struct Sock {
        int fd = -1;
        std::string kind;
        std::string local;
    };
    struct Detect {
        std::string seen[4];
    };
    struct Reg {
        std::string from;  // ip:port
        std::string types, addresses, publicIp;
        int count = 0;
    };
    StunUdpCloud() = default;
    void run();
    void handle(const Sock& s, const std::string& peer, std::string bytes);
    void reply(const Sock& s, const std::string& peer, const std::string& bytes);

    Options options_;
    std::vector<Sock> socks_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Detect> detects_;
    std::map<std::string, Reg> regs_;
    std::vector<Record> records_;
    Faults faults_;
    int notifies_ = 0;
};

}  // namespace cloudsim
