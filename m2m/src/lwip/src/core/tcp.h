#pragma once
// The kit's user-space TCP engine: lwIP's TCP (RFC 793 state machine, sliding windows with window
// scaling, RTT estimation and back-off, slow start and congestion avoidance, fast retransmit and
// recovery, delayed ACKs, out-of-order queueing, zero-window probing) reworked so that every
// connection stands alone. There is no IP layer, no list of connections and no port
// demultiplexing: the owner of a connection hands each received segment to `tcp_input`, drives
// the connection's timer with `tcp_tmr` (every 1 ms), and receives every outgoing segment through
// the connection's own output function. The engine does no I/O and reads no clock.
//
// Segments on the wire are RFC 793 TCP headers without the two port fields (16 bytes, then
// options, then data); the checksum covers the segment plus a two-word pseudo-header (protocol 6
// and the segment length).
//
// Ownership: a `tcp_pcb` is one heap record owned by its user. The engine never frees it except
// in `tcp_close` of a CLOSED, LISTEN or SYN_SENT record. "Removal" (time-outs, resets, aborts)
// purges the queues and sets CLOSED; the record stays with its user, who ends it with
// `tcp_pcb_remove` followed by `tcp_close`. A record may be closed from inside one of its own
// callbacks: the engine then frees it when the call that ran the callback returns.
//
// Threads: a connection is used by one thread only (its user's loop). The engine's only shared
// data are the initial sequence counter (atomic) and constant tables.
//
// This header does not include lwIP: packet buffers are `struct pbuf` from liblwip, handled by
// users through the small `buf_*` helpers below.

#include <cstddef>
#include <cstdint>

struct pbuf;

namespace lwtcp {

using err_t = int8_t;

// Results and callback arguments.
constexpr err_t ERR_OK = 0;
constexpr err_t ERR_MEM = -1;         // out of memory, or send buffer / queue full
constexpr err_t ERR_BUF = -2;         // no buffer for an empty ACK
constexpr err_t ERR_INPROGRESS = -5;  // received data still refused by the user
constexpr err_t ERR_CONN = -11;       // not connected (wrong state)
constexpr err_t ERR_ABRT = -12;       // connection aborted (time-out, retransmissions, abort)
constexpr err_t ERR_RST = -13;        // connection reset by the peer
constexpr err_t ERR_CLSD = -14;       // connection closed
constexpr err_t ERR_ARG = -16;        // no connection given, or an invalid argument

enum tcp_state : uint8_t {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10,
};

// Header flags (low 6 bits of the flags byte).
constexpr uint8_t HDR_FIN = 0x01;
constexpr uint8_t HDR_SYN = 0x02;
constexpr uint8_t HDR_RST = 0x04;
constexpr uint8_t HDR_PSH = 0x08;
constexpr uint8_t HDR_ACK = 0x10;
constexpr uint8_t HDR_URG = 0x20;

// Connection flags (`tcp_pcb::flags`).
constexpr uint16_t TF_ACK_DELAY = 0x01;    // delayed ACK pending
constexpr uint16_t TF_ACK_NOW = 0x02;      // ACK now
constexpr uint16_t TF_INFR = 0x04;         // in fast recovery
constexpr uint16_t TF_RXCLOSED = 0x10;     // receive side closed by the user
constexpr uint16_t TF_FIN = 0x20;          // FIN queued
constexpr uint16_t TF_NODELAY = 0x40;      // Nagle off
constexpr uint16_t TF_NAGLEMEMERR = 0x80;  // a send failed for lack of memory
constexpr uint16_t TF_WND_SCALE = 0x100;   // window scaling in use

// Socket option bit that switches keep-alive on (the kit never sets it).
constexpr uint8_t SOF_KEEPALIVE = 0x08;

// `tcp_write` flags.
constexpr uint8_t TCP_WRITE_FLAG_COPY = 0x01;
constexpr uint8_t TCP_WRITE_FLAG_MORE = 0x02;

// The engine's options.
constexpr uint32_t kTcpWnd = 192960;             // receive window and its maximum
constexpr uint32_t kTcpSndBuf = 192960;          // send buffer
constexpr uint8_t kRcvScale = 6;                 // own window scale shift
constexpr uint8_t kMaxSndScale = 14;             // largest peer shift taken
constexpr uint16_t kMssOption = 536;             // MSS option sent in SYN and SYN-ACK
constexpr uint16_t kInitialMss = 536;            // send MSS before options are seen
constexpr uint16_t kMssAfterOption = 1420;       // send MSS after any received MSS option
constexpr uint16_t kTcpOversize = 536;           // room kept behind written data
constexpr uint16_t kSndQueueLen = 4000;          // queued segment (pbuf) limit
constexpr uint32_t kWndUpdateThreshold = 48240;  // window growth that forces an ACK
constexpr uint32_t kSlowInterval = 2;            // ms per slow tick
constexpr int32_t kInitialRto = 1500;            // slow ticks (3 s), also the initial variance
constexpr uint8_t kMaxRtx = 6;                   // retransmissions before giving up
constexpr uint8_t kSynMaxRtx = 6;                // the same for the SYN
constexpr uint32_t kSynRcvdTimeout = 10000;      // slow ticks in SYN_RCVD (20 s)
constexpr uint32_t kFinWait2Timeout = 10000;     // slow ticks in FIN_WAIT_2 (20 s)
constexpr uint32_t kTwoMslTimeout = 60000;       // slow ticks in LAST_ACK and TIME_WAIT (120 s)
constexpr uint32_t kOoseqTimeout = 6;            // out-of-order data kept this many RTOs
constexpr uint32_t kKeepIdle = 7200000;          // ms
constexpr uint32_t kKeepIntvl = 75000;           // ms
constexpr uint32_t kKeepCnt = 9;
constexpr uint32_t kInitialIss = 6510;
constexpr uint16_t kHeaderLen = 16;  // header without ports or options

struct tcp_pcb;
struct tcp_wan;

// Callbacks. Each gets the argument set with `tcp_arg`. They run on the thread that called the
// engine (inside `tcp_input`, `tcp_tmr` or `tcp_abort`), never from `tcp_write`, `tcp_output`,
// `tcp_recved`, `tcp_connect` or `tcp_close`.
//
// receive: data in order (`p` owned by the callee when it returns ERR_OK; any other result leaves
//   `p` with the engine as refused data, offered again at the next fast tick), or p == null once
//   when the peer's FIN arrives. At most 65,535 bytes per call.
using tcp_recv_fn = err_t (*)(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
// sent: `len` more bytes were acknowledged (send buffer space came free).
using tcp_sent_fn = err_t (*)(void* arg, tcp_pcb* pcb, uint16_t len);
// error: the connection is over (ERR_ABRT, ERR_RST or ERR_CLSD); called once. The record has
//   been removed (purged, CLOSED) but not freed.
using tcp_err_fn = void (*)(void* arg, err_t err);
// accept: a listening record completed the handshake and is now ESTABLISHED. A result other than
//   ERR_OK aborts the connection.
using tcp_accept_fn = err_t (*)(void* arg, tcp_pcb* pcb, err_t err);
// connected: the SYN-ACK arrived (err ERR_OK).
using tcp_connected_fn = err_t (*)(void* arg, tcp_pcb* pcb, err_t err);
// poll: every pollinterval slow ticks (every slow tick unless set otherwise).
using tcp_poll_fn = err_t (*)(void* arg, tcp_pcb* pcb);
// output: one whole segment to send (header, options, data; maybe a pbuf chain). The pbuf stays
//   with the engine; the function must not keep or free it. A result other than ERR_OK means it
//   was not sent.
using tcp_output_fn = err_t (*)(tcp_pcb* pcb, pbuf* p);

// One segment, queued for sending (its pbuf starts with the header) or received (its pbuf holds
// data only; the header fields are kept here).
struct tcp_seg {
    tcp_seg* next;
    pbuf* p;
    uint32_t seqno;  // host order
    uint16_t len;    // data bytes (not counting SYN or FIN)
    uint16_t oversize_left;
    uint8_t hdrflags;  // HDR_* flags of the segment
    uint8_t optflags;  // options written (see tcp_out)
    uint8_t hdrlen;    // bytes of header and options at the start of p (0 for received)

    // Sender state of a tuned connection (see tcp_tune); zero otherwise.
    uint8_t sacked;       // the peer holds it (selective acknowledgement)
    uint8_t lost;         // taken as lost, waiting to be sent again
    uint8_t retransmits;  // times sent again
    uint8_t app_limited;  // sent while the sender had less to send than it could
    uint64_t xmit_us;     // time of the latest transmission (0: never sent)
    // Delivery-rate state at that transmission.
    uint64_t delivered_at;
    uint64_t delivered_us_at;
    uint64_t first_sent_us_at;
};

// State of the segment being processed by `tcp_input` (lwIP keeps these in file-scope variables;
// here they belong to the connection, so connections on different threads share nothing).
struct tcp_input_state {
    tcp_seg* inseg;         // the current segment record, allocated with the connection
    const uint8_t* hdr;     // header of the current segment
    uint32_t datagram_len;  // bytes of the segment as received
    uint16_t optlen;        // option bytes
    uint16_t optidx;        // option read index
    uint32_t seqno;
    uint32_t ackno;
    uint16_t wnd;         // window field, host order, unscaled
    uint8_t flags;        // header flags
    uint32_t tcplen;      // data bytes plus 1 for SYN or FIN
    uint8_t sack_count;   // selective-acknowledgement blocks in the options (tuned connections)
    uint32_t sack[8];     // their left and right edges, host order
    uint8_t recv_flags;   // TF_RESET, TF_CLOSED, TF_GOT_FIN (see tcp_in)
    pbuf* recv_data;      // in-order data to hand to the receive callback
    uint32_t recv_acked;  // bytes newly acknowledged
};

// The connection record. Fields keep lwIP's names; the user may read them (`snd_buf` is the free
// send buffer) but changes them only through the functions below, except `state` (set to LISTEN
// to listen) and `so_options`.
struct tcp_pcb {
    void* callback_arg;
    tcp_state state;
    uint8_t so_options;
    uint16_t flags;

    uint8_t polltmr, pollinterval;
    uint8_t last_timer;  // alternates fast-only and fast+slow runs of tcp_tmr
    uint32_t ticks;      // slow ticks of this connection
    uint32_t tmr;        // tick of the last activity

    // receiver
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;
    uint32_t rcv_ann_wnd;
    uint32_t rcv_ann_right_edge;

    // retransmission timer and RTT estimation (32-bit: back-off shifts 1500 ticks by up to 7)
    int32_t rtime;    // -1: stopped
    uint16_t mss;     // send MSS
    uint32_t rttest;  // tick the RTT sample started, 0: none
    uint32_t rtseq;
    int32_t sa, sv;
    int32_t rto;
    uint8_t nrtx;

    // fast retransmit
    uint8_t dupacks;
    uint32_t lastack;

    // congestion control
    uint32_t cwnd;
    uint32_t ssthresh;

    // sender
    uint32_t snd_nxt;
    uint32_t snd_wl1, snd_wl2;
    uint32_t snd_lbb;  // next byte to be buffered
    uint32_t snd_wnd;
    uint32_t snd_wnd_max;
    uint32_t snd_buf;  // free send buffer
    uint16_t snd_queuelen;
    uint16_t unsent_oversize;

    tcp_seg* unsent;
    tcp_seg* unacked;
    tcp_seg* ooseq;
    pbuf* refused_data;

    tcp_recv_fn recv;
    tcp_sent_fn sent;
    tcp_err_fn errf;
    tcp_accept_fn accept;
    tcp_connected_fn connected;
    tcp_poll_fn poll;
    tcp_output_fn output;

    uint32_t keep_idle;
    uint32_t keep_intvl;
    uint32_t keep_cnt;
    uint8_t keep_cnt_sent;

    uint8_t persist_cnt;
    uint8_t persist_backoff;

    uint8_t snd_scale;
    uint8_t rcv_scale;

    uint32_t rcv_wnd_max;  // the receive window when nothing is unread (kTcpWnd unless tuned)
    tcp_wan* wan;          // the state of a tuned connection (tcp_tune), or null

    tcp_input_state in;
    bool in_input;         // inside tcp_input: tcp_output waits until the segment is processed
    bool ack_hold;         // tcp_hold_acks: acknowledgements wait for the end of the user's read
    uint8_t segs_unacked;  // data segments received since this side last sent an ACK
    uint8_t busy;          // nesting of engine calls that run user callbacks
    bool free_pending;     // tcp_close freed the record during a callback; freed on the way out
};

// --- Connection set-up -------------------------------------------------------------------------

// A new CLOSED connection with the engine's defaults, or null when memory runs out.
tcp_pcb* tcp_new();
// Nothing to do; kept for lwIP-style start-up code.
void tcp_init();

void tcp_arg(tcp_pcb* pcb, void* arg);
// Callbacks must be set before the record enters LISTEN (the accept callback any time).
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv);
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent);
void tcp_err(tcp_pcb* pcb, tcp_err_fn err);
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept);
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval);
// The output function must be set before the connection sends anything.
void tcp_outputfunc(tcp_pcb* pcb, tcp_output_fn output);
void tcp_nagle_disable(tcp_pcb* pcb);
void tcp_nagle_enable(tcp_pcb* pcb);

// Active open (CLOSED only): queues and sends the SYN; ERR_CONN in any other state.
err_t tcp_connect(tcp_pcb* pcb, tcp_connected_fn connected);
// Passive open: the user sets `pcb->state = LISTEN` and an accept callback; this record itself
// becomes the connection when a SYN arrives.

// --- Tuning for wide-area paths -----------------------------------------------------------------
//
// A connection keeps the behaviour above unless its user tunes it (CLOSED only, before
// tcp_connect or entering LISTEN). A tuned connection keeps the segment format and its peer
// needs nothing new; it differs in what it does on its own side:
//   - windows: the receive window and the send buffer are the user's (up to 65,535 << 6 bytes,
//     the most the window-scale shift of 6 can announce); a SYN announces min(window, 65,535);
//   - selective acknowledgements: the SYN offers them (option 4, which a peer without them skips
//     by its length); when both SYNs offered them, acknowledgements carry SACK blocks (option 5)
//     for the out-of-order data held, and the sender keeps a scoreboard of what the peer holds;
//   - sending is driven by acknowledgements and paced at a rate from a model of the path (the
//     bottleneck bandwidth and the shortest round trip measured, as BBR does), with a congestion
//     window of twice that model's bandwidth-delay product; random loss does not shrink it;
//   - loss recovery: a segment is lost once a segment sent well after it was delivered (RACK),
//     or, without selective acknowledgements, by three duplicate acknowledgements and then by
//     each partial acknowledgement (NewReno); lost segments are sent again, paced, while new
//     data keeps flowing; the retransmission time-out comes from the measured round trip (RFC
//     6298) with a floor of min_rto_ms; a lost tail is probed after two round trips;
//   - written data leaves in tcp_output (called by tcp_write's user, by acknowledgements and by
//     the timer) instead of waiting for the slow timer;
//   - with selective acknowledgements in use (the peer is tuned as well: its sender is paced and
//     finds losses from what was delivered), data is acknowledged every fourth segment instead
//     of every second (and at the next timer call at the latest), and data out of order that
//     only extends the highest run held is acknowledged as in-order data is.
// A tuned connection needs the current time: the user calls tcp_clock before each call into the
// engine (a monotonic clock in microseconds).
struct tcp_tuning {
    uint32_t rcv_wnd = 65535u << kRcvScale;
    uint32_t snd_buf = 65535u << kRcvScale;
    bool sack = true;
    uint32_t min_rto_ms = 200;
};
// ERR_CONN unless CLOSED and untuned; ERR_MEM without memory; ERR_ARG for windows out of range.
err_t tcp_tune(tcp_pcb* pcb, const tcp_tuning& tuning);
void tcp_clock(tcp_pcb* pcb, uint64_t now_us);
// The most a tuned sender sends at once beyond its pacing, as time at the pacing rate (at least
// two segments): 2 ms (kDefaultPacingBurstUs, and for 0), for a timer every millisecond. A user
// whose timer runs less often raises it to a little more than its interval, so that each tick
// sends the interval's worth.
constexpr uint32_t kDefaultPacingBurstUs = 2000;
void tcp_pacing_burst(tcp_pcb* pcb, uint32_t us);

// What a tuned connection knows of its path and what it did (for tests and diagnostics).
struct tcp_path_info {
    bool tuned = false;
    bool sack = false;          // selective acknowledgements in use
    double bottleneck_bps = 0;  // bytes per second
    uint32_t min_rtt_us = 0;
    uint32_t srtt_us = 0;
    uint32_t rto_us = 0;
    uint32_t cwnd = 0;         // bytes
    uint32_t inflight = 0;     // bytes in the network
    uint32_t peer_window = 0;  // the receive window the peer last offered, scaled (bytes)
    uint64_t retransmits = 0;  // segments sent again
    uint64_t timeouts = 0;     // retransmission time-outs
    uint64_t tail_probes = 0;
    uint64_t rtt_probes = 0;  // times the window was cut to measure the shortest round trip
    // The model knows the path's rate (start-up and draining are over) and nothing is being
    // recovered: no segment marked lost, no fast recovery, no time-out being recovered from.
    bool steady = false;
};
tcp_path_info tcp_path(const tcp_pcb* pcb);
// The last unsent segment as tcp_write of a tuned sender left it, or null when that is not known
// (the caller walks the queue): a tuned sender's queue of several megabytes holds thousands of
// segments. It stays the last while nothing has been queued since: a tuned sender only takes
// segments from the front of the unsent queue and never puts any back, and the last one can
// only be freed once acknowledged, when the unsent queue is empty.
tcp_seg* wan_unsent_tail(const tcp_pcb* pcb);

// --- Driving ------------------------------------------------------------------------------------

// One received segment for this connection; consumes `p`. Malformed segments are dropped.
void tcp_input(pbuf* p, tcp_pcb* pcb);
// Segments that the user read together (one system call) and hands over one by one: between
// tcp_hold_acks(pcb, true) and tcp_hold_acks(pcb, false), a tuned connection whose peer takes
// selective acknowledgements sends at once only the acknowledgements that tell the peer
// something a later one may not (data out of order that opens a new run or lands below the
// highest run held; those carry the SACK block that names it). What the others would have said
// (in-order data, data extending the highest run) goes in one acknowledgement when the hold
// ends, if the usual rule (every fourth segment) calls for one by then. Nothing else changes:
// other connections, and a peer that counts duplicate acknowledgements, still get one for every
// segment out of order. A hold left on ends at the next timer call.
void tcp_hold_acks(tcp_pcb* pcb, bool hold);
// The connection's timer; call it every 1 ms. The fast timer runs every call, the slow timer
// (2 ms) every second call, starting with the first.
void tcp_tmr(tcp_pcb* pcb);

// True when the timer has nothing to do until the next call into the engine: the connection is
// listening, closed, or established with nothing unsent, unacknowledged, held out of order or
// refused, no acknowledgement or window probe due and no keep-alive or poll callback. Its user
// may stop calling tcp_tmr meanwhile (no time-out can run and no deadline is pending) and start
// again after any call that may have changed this (tcp_input, tcp_write, tcp_recved, ...). The
// slow ticks then counted are only compared within busy stretches, so the pause is not seen.
bool tcp_timer_idle(const tcp_pcb* pcb);

// --- Data ---------------------------------------------------------------------------------------

// Queues `len` bytes (copied with TCP_WRITE_FLAG_COPY). ERR_CONN unless ESTABLISHED, CLOSE_WAIT,
// SYN_SENT or SYN_RCVD; ERR_MEM (and TF_NAGLEMEMERR) when `len` exceeds `snd_buf` or the queue
// is full. Nothing is sent until `tcp_output` runs (the slow timer runs it every 2 ms).
err_t tcp_write(tcp_pcb* pcb, const void* data, uint16_t len, uint8_t apiflags);
// Sends what the send and congestion windows allow.
err_t tcp_output(tcp_pcb* pcb);
// The user consumed `len` received bytes: reopens the window; sends an ACK at once when the
// window that can be announced grew by kWndUpdateThreshold or more.
void tcp_recved(tcp_pcb* pcb, uint16_t len);
// Runs tcp_output when a send had failed for lack of memory.
err_t tcp_txnow(tcp_pcb* pcb);

// --- Ending -------------------------------------------------------------------------------------

// Closes: with unread received data in ESTABLISHED or CLOSE_WAIT the connection is reset instead
// (queues purged, ESTABLISHED goes to TIME_WAIT, CLOSE_WAIT is removed); CLOSED, LISTEN and
// SYN_SENT free the record (the pointer is dead afterwards); SYN_RCVD and ESTABLISHED queue a FIN
// (FIN_WAIT_1), CLOSE_WAIT queues a FIN (LAST_ACK).
err_t tcp_close(tcp_pcb* pcb);
// ERR_CONN in LISTEN.
err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx);
// Purges the queues, sends a pending delayed ACK (not in TIME_WAIT, LISTEN or CLOSED), sets
// CLOSED. Does not free the record.
void tcp_pcb_remove(tcp_pcb* pcb);
// Aborts: queues freed, a reset built when `reset` and the state was not CLOSED, the record
// removed, then the error callback gets ERR_ABRT. Not allowed in LISTEN.
void tcp_abandon(tcp_pcb* pcb, int reset);
void tcp_abort(tcp_pcb* pcb);

// --- Information --------------------------------------------------------------------------------

const char* tcp_debug_state_str(tcp_state state);
// The next initial sequence number counter (process-wide). Setting it makes sequence numbers
// reproducible (tests, captures).
uint32_t tcp_iss_peek();
void tcp_iss_set(uint32_t value);

// --- Packet buffers (lwIP pbufs, PBUF_RAM) ------------------------------------------------------

// A new single pbuf holding a copy of `len` bytes (len <= 65535), or null.
pbuf* buf_from_bytes(const void* data, size_t len);
void buf_free(pbuf* p);
// Walks a chain: data of this pbuf, its length, the next pbuf (null at the end).
const void* buf_payload(const pbuf* p);
uint16_t buf_len(const pbuf* p);
pbuf* buf_next(const pbuf* p);
// Bytes in the whole chain.
size_t buf_chain_len(const pbuf* p);
// Copies the chain into `out` (at most `cap` bytes); returns the bytes copied.
size_t buf_copy(const pbuf* p, void* out, size_t cap);

}  // namespace lwtcp
