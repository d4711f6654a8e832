#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

// The M2M kit's servers, simulated: the HTTPS rendezvous ("/api/device/connection", "/api/
// device/set/deviceinfo", "/api/device/get/deviceinfo"), the TaT control server (host and
// client registration, NIC swap, connect request and answer, keep-alive echo) with the direct
// path's address registry (200-207) on the same port, and the relay (300-306, then splicing).
// Records are read and written with this file's own codec, from the wire layouts, so the kit's
// structures are checked against an independent reading.
//
// Every received control and relay frame is kept in a journal (before splicing) that tests
// read. Faults are switched per session ID.
//
// Threads: one thread runs every TCP connection (poll), httplib runs the rendezvous. All public
// operations are thread-safe.
class M2MCloud {
  public:
    struct Options {
        std::string host = "127.0.0.1";  // listen address
        uint16_t rendezvousPort = 0;     // 0: ephemeral
        uint16_t tatPort = 0;
        uint16_t relayPort = 0;
        std::string tatAddress;    // advertised in the rendezvous reply (default: host)
        std::string relayAddress;  // likewise
        std::string slots[5];      // server list of 104 (default: host)
    };

    // One frame the servers received.
    struct Record {
        std::string link;    // "tat" or "relay"
        int connection = 0;  // connection number (1, 2, ... in accept order)
        int command = 0;
        std::string payload;  // unmasked
        std::chrono::steady_clock::time_point at;
    };

    struct Faults {
        std::string rendezvousErrno;      // set: the "errno" of every reply for the SID ("" unused)
        bool rendezvousUnusable = false;  // a reply the kit cannot use (HTTP 500)
        bool refuseHost = false;          // 100 -> 102
        bool refuseClient = false;        // 103 -> 105
        bool refuseNic = false;           // 119 -> 123
        bool refuseStunOnlyNic = false;   // 119 -> 123 for a mask without bits 1 and 8
        bool refuseConnect = false;       // 106 -> 109
        bool silent = false;              // nothing of the SID is answered or forwarded
        bool noEcho = false;              // 118 is not echoed
        bool closeClientAfterConnect = false;  // the client gets 117 behind the host's 108
    };

    static std::unique_ptr<M2MCloud> start(const Options& options, std::string* error);
    ~M2MCloud();
    M2MCloud(const M2MCloud&) = delete;
    M2MCloud& operator=(const M2MCloud&) = delete;

    uint16_t rendezvousPort() const { return rendezvousPort_; }
    uint16_t tatPort() const { return tatPort_; }
    uint16_t relayPort() const { return relayPort_; }
    const Options& options() const { return options_; }

    void setFaults(const std::string& sessionId, const Faults& faults);
    // The next n direct-connect requests (203) are answered 206.
    void refuseDirectRequests(int n);
    // The next n direct registrations (200) are answered 202 and not kept.
    void refuseDirectRegistrations(int n);
    // Sends one frame on the TaT link of the host registered under id (a SID) or of the client
    // registered under id (a ConnClientID), unasked; false when there is no such link.
    bool sendOnTatLink(const std::string& id, int command, const std::string& payload);
    // Whether the connection of that number (as in Record) is still open.
    bool connectionOpen(int connection) const;
    // The relay holds its answer to the listening side (301) and writes it in one write with
    // the first bytes the peer sends.
    void setRelayOneWrite(bool on);
    // Closes the TaT link of the host registered under the SID; false when there is none.
    bool cutHostLink(const std::string& sessionId);
    // Cuts both sides of every relay pair spliced for the SID (the listening side's ID begins
    // with it; "" cuts every pair); the number of pairs cut.
    int cutRelays(const std::string& sessionId);
    // Each relay pair is cut this long after it was spliced (0: never, the default).
    void setRelayCutAfter(std::chrono::milliseconds after);

    bool hostRegistered(const std::string& sessionId) const;
    // Whether a direct registration (200) or a relay listener (300) is kept under the ID.
    bool directRegistered(const std::string& id) const;
    bool relayListening(const std::string& id) const;
    std::vector<Record> records() const;
    std::vector<Record> records(int command) const;
    void clearRecords();
    // Waits until pred(records) holds or limitMs passed; the result of pred.
    bool waitForRecords(const std::function<bool(const std::vector<Record>&)>& pred,
                        int limitMs) const;
    // Pairs the relay spliced so far.
    int splicedPairs() const;

    // Its own codec (the payload masking and the frame header).
    static void mask(char* data, size_t length);
    static std::string frame(int command, const std::string& payload);

  private:
    struct Conn;
    M2MCloud() = default;
    bool listenOn(const std::string& host, uint16_t port, int* fd, uint16_t* bound,
                  std::string* error);
    void run();
    void acceptFrom(int listener, bool relay);
    void readFrom(Conn& conn);
    void flush(Conn& conn);
    void spliceToPeer(Conn& conn, Conn& peer);
    bool drainPipe(Conn& from, Conn& to);
    void send(Conn& conn, int command, const std::string& payload);
    void handleTat(Conn& conn, int command, const std::string& payload);
    void handleRelay(Conn& conn, int command, const std::string& payload);
    void closeConn(int id);
    int cutRelaysLocked(const std::function<bool(const Conn&)>& which);
    Conn* byId(int id);
    Faults faultsOf(const std::string& sessionId) const;
    std::string replyFor(const std::string& id, const std::string& role);

    Options options_;
    uint16_t rendezvousPort_ = 0, tatPort_ = 0, relayPort_ = 0;
    int tatListener_ = -1, relayListener_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    struct Https;
    std::unique_ptr<Https> https_;
    std::thread httpsThread_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::map<int, std::unique_ptr<Conn>> conns_;
    int nextConnId_ = 1;
    std::map<std::string, int> hosts_;                               // SID -> connection
    std::map<std::string, int> clients_;                             // ConnClientID -> connection
    std::map<std::string, std::pair<int, std::string>> directRegs_;  // ID -> (conn, text)
    std::map<std::string, int> relayWaiting_;                        // ID -> connection
    std::map<std::string, Faults> faults_;
    int directRefusals_ = 0;
    int directRegRefusals_ = 0;
    bool relayOneWrite_ = false;
    std::chrono::milliseconds relayCutAfter_{0};
    int splicedPairs_ = 0;
    std::vector<Record> records_;
};

}  // namespace cloudsim
