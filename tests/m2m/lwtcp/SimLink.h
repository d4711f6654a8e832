#pragma once
// Two user-space TCP engines joined by an in-memory link on virtual time. Every segment one side
// emits becomes a datagram that the link delivers to the other side after a delay, unless the
// seeded impairment drops, duplicates or delays it further (reordering). Time advances only in
// `step`: each virtual millisecond delivers the datagrams that are due and runs both timers.

#include "lwip/src/core/tcp.h"

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace lwtcp_test {

struct Impairment {
    double loss = 0;          // probability a datagram is dropped
    double duplicate = 0;     // probability a datagram is delivered twice
    double reorder = 0;       // probability a datagram gets an extra delay
    uint32_t delay_ms = 1;    // one-way delay (at least 1)
    uint32_t reorder_ms = 4;  // largest extra delay of a reordered datagram
    // A rate limit per direction (bytes per ms; 0: none) behind a drop-tail queue of
    // queue_bytes, as at the bottleneck of a path.
    uint32_t rate_bytes_per_ms = 0;
    uint32_t queue_bytes = 0;
};

class SimLink {
  public:
    // One end: its connection and what it saw.
    struct Side {
        SimLink* link = nullptr;
        int index = 0;
        lwtcp::tcp_pcb* pcb = nullptr;

        bool connected = false;
        bool accepted = false;
        std::vector<lwtcp::err_t> errors;
        int fins = 0;
        uint64_t received = 0;  // data bytes delivered
        uint64_t acked = 0;     // bytes reported by the sent callback
        uint64_t segmentsOut = 0;

        bool tuned = false;        // tuned for wide-area paths (tcp_tune) by open()
        lwtcp::tcp_tuning tuning;  // with these settings
        bool autoRecved = true;    // give the window back as soon as data arrives
        bool refuse = false;       // refuse received data (ERR_MEM) instead of taking it
        bool cut = false;          // drop everything this side emits
        bool capture = false;      // keep a copy of every emitted segment
        // The datagrams due in one millisecond are one read: acknowledgements are held over
        // them (tcp_hold_acks), as LWTCPClient does over a batch its socket read at once.
        bool readsInBatches = false;
        // Return true to lose this emitted segment (seen after capture).
        std::function<bool(const std::vector<uint8_t>&)> dropIf;
        std::vector<std::vector<uint8_t>> captured;
        std::vector<uint64_t> capturedAt;  // virtual ms of each captured segment

        std::function<void(const uint8_t*, size_t)> onData;  // after counting
        std::function<void()> onSent;
        std::function<void()> onFin;
        std::function<void()> onConnected;
        std::function<void(lwtcp::err_t)> onError;
        std::function<lwtcp::err_t()> onAccept;  // result of the accept callback
    };

    SimLink(uint64_t seed, Impairment impairment);
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    Side a;  // connects
    Side b;  // listens

    // Creates both connections (b in LISTEN) and sends a's SYN.
    void open();
    // Advances virtual time by `ms` milliseconds.
    void step(uint32_t ms = 1);
    // Steps until `done` holds or `max_ms` virtual milliseconds have passed; true when it held.
    bool runUntil(const std::function<bool()>& done, uint32_t max_ms);
    uint64_t now() const { return now_; }
    // The one-way delay from now on (a route that changed); datagrams on their way keep theirs.
    void setDelay(uint32_t ms) { imp_.delay_ms = ms == 0 ? 1 : ms; }

    uint64_t datagramsSent() const { return sent_; }
    uint64_t datagramsDropped() const { return dropped_; }
    uint64_t datagramsDuplicated() const { return duplicated_; }
    uint64_t datagramsQueueDropped() const { return queueDropped_; }

    // Ends a side's connection the way a user does (remove, then close which frees it).
    static void release(Side& side);
    // Registers the callbacks of `side` on its connection (done by open()).
    static void attach(Side& side);

  private:
    static lwtcp::err_t output(lwtcp::tcp_pcb* pcb, pbuf* p);
    static lwtcp::err_t recv(void* arg, lwtcp::tcp_pcb* pcb, pbuf* p, lwtcp::err_t err);
    static lwtcp::err_t sent(void* arg, lwtcp::tcp_pcb* pcb, uint16_t len);
    static void error(void* arg, lwtcp::err_t err);
    static lwtcp::err_t accept(void* arg, lwtcp::tcp_pcb* pcb, lwtcp::err_t err);
    static lwtcp::err_t connectedCb(void* arg, lwtcp::tcp_pcb* pcb, lwtcp::err_t err);

    void transmit(int from, std::vector<uint8_t> bytes);
    void schedule(int to, uint64_t at, std::vector<uint8_t> bytes);

    Impairment imp_;
    std::mt19937_64 rng_;
    uint64_t now_ = 0;
    uint64_t order_ = 0;
    uint64_t sent_ = 0, dropped_ = 0, duplicated_ = 0, queueDropped_ = 0;
    uint64_t busyUntilUs_[2] = {0, 0};  // the rate limit of each direction (from a, from b)
    // (delivery time, order) -> (destination side, datagram)
    std::map<std::pair<uint64_t, uint64_t>, std::pair<int, std::vector<uint8_t>>> inFlight_;
};

// Bytes of a segment pbuf chain.
std::vector<uint8_t> segmentBytes(const pbuf* p);

}  // namespace lwtcp_test
