#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

// The NETC SDK's cloud: a group of servers, each one address (127.0.0.x, or an address inside a
// test's network namespace) with the same UDP and TCP port, each acting as master and relay.
//
// Master: a device query 0x1007 is answered 0x1008 (the group's key and every server address)
// when the UID is known (a device logged in with it, or the query is the device's own, marked
// by body byte 37 = 1), else 0x0008. A hello 0x8003 / 0x0a01 gets 0x8004 / 0x0a02 with the
// sender's address as seen. A pre-check 0x0211 gets 0x0212 carrying the device's NAT type and
// version word from its register. A register 0x0105 records the device at that server and is
// answered 0x0106. A punch request 0x0203 makes the server send punch-to 0x0301 to both ends.
//
// Relay: a relay connect 0x0205 first asks the device for a session (0x0103, sent by the server
// the device registered with) and answers the client 0x0206 with the device's status; a
// session-information request 0x0209 then opens a relay session and sends 0x0303 to both ends.
// Session data, closes and keep-alives are forwarded between the two ends (0x0504 / 0x0502 in,
// 0x0503 / 0x0501 out), across UDP and TCP.
//
// Switches change answers for tests (setSwitches): the 0x0206 status, the 0x0227 / 0x0229
// verdicts instead of 0x0212, silence or delay per message type, the server protocol version,
// address counts beyond 32 and counts past the body, and the rarer forms a real server may send
// (relays of before protocol version 10, punch-tos of form 3, the peer's LAN address in a
// punch-to). Every received message is journaled, the ones no server answers too (the error
// upload 0x0805, the wake-up 0x0228, the connect reports 0x0801 / 0x0804).
//
// Threads: one thread serves every socket; public operations may be called from any thread.
class NetcCloud {
  public:
    struct Config {
        std::vector<std::string> hosts = {"127.0.0.1", "127.0.0.2"};
        uint16_t port = 0;  // 0: the first free port that every host can bind (UDP and TCP)
        uint16_t groupKey[3] = {7, 8, 9};
    };

    struct Switches {
        int32_t relayStatus = 0;                           // 0x0206 status; 0: ask the device
        std::map<std::string, int32_t> relayStatusByHost;  // the same, per server
        bool answerPreCheck = true;                        // 0x0212 to pre-checks
        int32_t verdict = 0;                // 0x0227 (237) or 0x0229 (192) instead of 0x0212
        int32_t verdictValue = 0;           // 0x0229's value
        int32_t preCheckRefusal = 0;        // non-zero: 0x0213 with this status
        uint8_t protocolVersion = 18;       // header byte 2 of every answer
        int32_t extraAddresses = 0;         // more (fake, documentation-range) server addresses
        bool countPastBody = false;         // 0x1008 item and address counts larger than the body
        bool uidNotice = false;             // 0x000a instead of an answer to client queries
        std::set<uint16_t> silent;          // types never answered
        std::set<uint16_t> silentUdp;       // types not answered over UDP
        std::map<uint16_t, int> delayMs;    // answers to these types go out late
        std::set<std::string> silentHosts;  // servers that answer nothing
        // Non-empty: device queries name these addresses (the cloud's port) as the servers.
        std::vector<std::string> advertisedServers;
        // A relay of before protocol version 10 (set protocolVersion below 10 with it): its
        // relay connect answer 0x0206 carries no random id (24 bytes) and its session ready
        // 0x0303 has the older form (24 bytes: UID and relay session id).
        bool olderRelay = false;
        // Punch-tos of form 3 (292 bytes): after form 2's fields, these addresses (at most
        // eight, the cloud's port) as the peer's further addresses [116..243] and the two
        // further records [244..275] (the first two of them, ports + 1).
        std::vector<std::string> punchToFurther;
        // The client's punch-to carries the device's own address record of its register
        // (0x0105 [20..35]) in its first LAN slot [36..51], as a master that knows the device's
        // LAN address does.
        bool punchToDeviceLan = false;
        // Non-zero: the device's punch-to leaves this many milliseconds after the client's (no
        // delayMs then applies to it), so that the client has its punch-to before the device's
        // punches can reach it.
        int32_t devicePunchToLateMs = 0;
    };

    // One message a server received.
    struct Received {
        std::string server;  // the server's host
        std::string from;    // sender address
        uint16_t fromPort;   // host order
        bool tcp;
        uint16_t type;
        uint8_t route;  // header byte 10, as the sender set it
        std::vector<uint8_t> body;
    };

    explicit NetcCloud(Config config);
    ~NetcCloud();
    NetcCloud(const NetcCloud&) = delete;
    NetcCloud& operator=(const NetcCloud&) = delete;

    bool start(std::string* error);
    void stop();
    uint16_t port() const { return port_; }
    const std::vector<std::string>& hosts() const { return config_.hosts; }

    void setSwitches(const Switches& s);
    Switches switches() const;

    std::vector<Received> journal() const;
    int count(uint16_t type) const;
    void clearJournal();
    // The NAT type a device gave in its last register (-1: not registered).
    int deviceNatType(const std::string& uid) const;
    // The UIDs registered (0x0105) at some server.
    std::vector<std::string> registeredDevices() const;
    // Closes the servers' TCP listeners (connects are refused) or opens them again; returns once
    // done.
    void setTcpListening(bool on);
    // Closes every accepted TCP connection (the servers' side of a lost connection).
    void dropTcpConnections();
    // Relay sessions opened so far.
    int relaySessions() const;
    // Datagrams that were no NETC message, as received (the devices' NAT keep-alives).
    std::vector<std::vector<uint8_t>> otherDatagrams() const;

    struct Impl;

  private:
    Config config_;
    uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cloudsim
