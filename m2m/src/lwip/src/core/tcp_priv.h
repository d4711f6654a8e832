#pragma once
// Internals shared by tcp.cpp, tcp_in.cpp and tcp_out.cpp. Includes lwIP (pbufs, checksums, byte
// order); only the engine's own sources include this header.

#include "lwip/def.h"
#include "lwip/inet_chksum.h"
#include "lwip/pbuf.h"

#include "tcp.h"

#include <cstdio>
#include <cstdlib>

namespace lwtcp {

// A consistency check that guards against misuse by the caller (never against input from the
// network): prints lwIP's assertion message and stops the process.
[[noreturn]] void assert_failed(const char* message, int line, const char* file);
#define LWTCP_ASSERT(message, assertion)                         \
    do {                                                         \
        if (!(assertion))                                        \
            ::lwtcp::assert_failed(message, __LINE__, __FILE__); \
    } while (0)

// Sequence number comparisons (modulo 2^32).
inline bool seq_lt(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
inline bool seq_leq(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) <= 0;
}
inline bool seq_gt(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}
inline bool seq_geq(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) >= 0;
}
inline bool seq_between(uint32_t a, uint32_t b, uint32_t c) {
    return seq_geq(a, b) && seq_leq(a, c);
}

// Input flags of the segment being processed.
constexpr uint8_t TF_RESET = 0x08;    // connection was reset
constexpr uint8_t TF_CLOSED = 0x10;   // connection closed completely
constexpr uint8_t TF_GOT_FIN = 0x20;  // the peer's FIN arrived in order

// Option flags of queued segments.
constexpr uint8_t TF_SEG_OPTS_MSS = 0x01;
constexpr uint8_t TF_SEG_OPTS_WND_SCALE = 0x08;
constexpr uint8_t TF_SEG_OPTS_SACK_PERM = 0x10;  // tuned connections' SYN and SYN-ACK

inline uint16_t seg_optlen(uint8_t optflags) {
    return static_cast<uint16_t>(((optflags & TF_SEG_OPTS_MSS) ? 4 : 0) +
                                 ((optflags & TF_SEG_OPTS_WND_SCALE) ? 4 : 0) +
                                 ((optflags & TF_SEG_OPTS_SACK_PERM) ? 4 : 0));
}
// Sequence space of a segment: data plus one for SYN or FIN.
inline uint32_t seg_tcplen(const tcp_seg* seg) {
    return seg->len + ((seg->hdrflags & (HDR_SYN | HDR_FIN)) ? 1u : 0u);
}

inline uint32_t wnd_max(const tcp_pcb* pcb) {
    return pcb->rcv_wnd_max;
}
// An ACK goes out at once when the window that can be announced grew by this much (a quarter of
// the window: 48,240 bytes for the untuned one).
inline uint32_t wnd_update_threshold(const tcp_pcb* pcb) {
    return pcb->rcv_wnd_max / 4;
}
// Queued send pbufs at most.
inline uint32_t snd_queuelen_max(const tcp_pcb* pcb) {
    return pcb->wan != nullptr ? 60000u : kSndQueueLen;
}
// Window field to announce for `wnd` (own shift) and received window (peer's shift).
inline uint32_t rcv_wnd_scale(const tcp_pcb* pcb, uint32_t wnd) {
    return wnd >> pcb->rcv_scale;
}
inline uint32_t snd_wnd_scale(const tcp_pcb* pcb, uint32_t wnd) {
    return wnd << pcb->snd_scale;
}

inline void tcp_ack(tcp_pcb* pcb) {
    if (pcb->flags & TF_ACK_DELAY) {
        pcb->flags = static_cast<uint16_t>((pcb->flags & ~TF_ACK_DELAY) | TF_ACK_NOW);
    } else {
        pcb->flags |= TF_ACK_DELAY;
    }
}
inline void tcp_ack_now(tcp_pcb* pcb) {
    pcb->flags |= TF_ACK_NOW;
}

// Header field access on raw bytes (network order on the wire).
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Offsets in the header.
constexpr size_t OFF_SEQ = 0, OFF_ACK = 4, OFF_HDRLEN = 8, OFF_FLAGS = 9, OFF_WND = 10,
                 OFF_CHKSUM = 12, OFF_URGP = 14;

// A user callback ran and the user removed, aborted or closed the record meanwhile: the engine
// must stop touching the connection.
inline bool pcb_gone(const tcp_pcb* pcb) {
    return pcb->free_pending || pcb->state == CLOSED;
}

// Marks an engine call that may run user callbacks; frees the record on the way out when the
// user closed it meanwhile.
class BusyScope {
  public:
    explicit BusyScope(tcp_pcb* pcb);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    tcp_pcb* pcb_;
};

// tcp.cpp
uint32_t tcp_next_iss(tcp_pcb* pcb);
void tcp_pcb_purge(tcp_pcb* pcb);
void tcp_free(tcp_pcb* pcb);
void tcp_seg_free(tcp_seg* seg);
void tcp_segs_free(tcp_seg* seg);
tcp_seg* tcp_seg_copy(const tcp_seg* seg);
uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb);
err_t tcp_recv_null(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
void tcp_slowtmr(tcp_pcb* pcb);
void tcp_fasttmr(tcp_pcb* pcb);
// Removes the connection and reports `err` once to its error callback.
void tcp_remove_and_report(tcp_pcb* pcb, err_t err);
uint16_t chain_clen(const pbuf* p);

// tcp_in.cpp
err_t tcp_process_refused_data(tcp_pcb* pcb);
// Hands `data` (a chain of any length) to the receive callback in pieces of at most 65,535
// bytes; a refused piece and everything after it become refused data. ERR_ABRT when the user
// ended the connection meanwhile.
err_t tcp_deliver(tcp_pcb* pcb, pbuf* data);
// Tells the receive callback that the peer's FIN arrived (a null buffer). ERR_ABRT when the user
// ended the connection meanwhile.
err_t tcp_deliver_fin(tcp_pcb* pcb);
// Splits `p` so that the front keeps at most 65,535 bytes; returns the rest (or null). Fixes the
// tot_len fields of both parts.
pbuf* chain_split_64k(pbuf* p);
// Appends `t` to `h` (tot_len fields saturate; chain_split_64k recomputes them).
void chain_cat(pbuf* h, pbuf* t);

// tcp_wan.cpp: tuned connections (tcp.h, "Tuning for wide-area paths"). A tuned connection's
// sender runs here once it is synchronised; before that, and for its receiver, the code above.
// Whether the tuned sender runs the connection now.
inline bool wan_active(const tcp_pcb* pcb) {
    return pcb->wan != nullptr && pcb->state >= ESTABLISHED && pcb->state != TIME_WAIT;
}
void wan_free(tcp_pcb* pcb);
// The queues were purged.
void wan_purged(tcp_pcb* pcb);
// What a tuned sender's tcp_write noted as the last unsent segment (wan_unsent_tail, tcp.h).
void wan_note_unsent_tail(tcp_pcb* pcb, tcp_seg* tail);
// A SYN or SYN-ACK offered selective acknowledgements (parsing).
void wan_peer_offers_sack(tcp_pcb* pcb);
// The SYN or SYN-ACK goes out now (the handshake gives the first round-trip sample).
void wan_handshake(tcp_pcb* pcb);
// Whether this connection's SYN or SYN-ACK offers them.
bool wan_offer_sack(const tcp_pcb* pcb);
bool wan_sack_in_use(const tcp_pcb* pcb);
// The acknowledgement part of a received segment (replaces the untuned duplicate-ACK, new-ACK
// and RTT steps of tcp_receive).
void wan_receive_ack(tcp_pcb* pcb);
// The user writes: when the sender had less to send than the path takes, the rate samples of
// what follows until that is delivered do not measure the path (tcp_write, before queueing).
void wan_app_write(tcp_pcb* pcb);
// Sends what the windows, the pacing and the recovery allow (tcp_output of a tuned sender).
err_t wan_output(tcp_pcb* pcb);
// Every timer call: time-outs, reordering and tail-loss deadlines, pacing.
void wan_timer(tcp_pcb* pcb);
// Nothing in flight, to send again or waiting for a deadline (tcp_timer_idle).
bool wan_timer_idle(const tcp_pcb* pcb);
// Writes SACK blocks for the out-of-order data held into `out` (room bytes); returns the option
// bytes written (a multiple of 4, 0 when there is nothing to say).
uint16_t wan_sack_option(const tcp_pcb* pcb, uint8_t* out, uint16_t room);
// A segment was queued out of order (its first sequence number), for the SACK blocks.
void wan_ooseq_arrived(tcp_pcb* pcb, uint32_t seqno);

// tcp_out.cpp
err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags);
err_t tcp_send_fin(tcp_pcb* pcb);
err_t tcp_send_empty_ack(tcp_pcb* pcb);
void tcp_rexmit(tcp_pcb* pcb);
void tcp_rexmit_rto(tcp_pcb* pcb);
void tcp_rexmit_fast(tcp_pcb* pcb);
err_t tcp_zero_window_probe(tcp_pcb* pcb);
err_t tcp_keepalive(tcp_pcb* pcb);
void tcp_rst(uint32_t seqno, uint32_t ackno);
// Computes and writes the checksum of a whole segment (header at the start of `p`).
void tcp_set_checksum(pbuf* p);
// A buffer for one segment: a pbuf of `length` bytes (len and tot_len) whose memory holds at
// least `capacity` bytes from its payload on, or null without memory. Up to kSegmentBufBytes it
// comes from the thread's list of freed segment buffers (all of one size), beyond that from
// pbuf_alloc (PBUF_RAW, PBUF_RAM); either way pbuf_free gives it back. A sender allocates and
// frees a buffer per segment, and buffers this size are the slowest kind for the C library's
// allocator.
constexpr size_t kSegmentBufBytes = 2048 - 64;
pbuf* seg_buf_alloc(uint16_t length, size_t capacity);
// Fills in the acknowledgement, window and options of a queued segment and hands it to the
// output function.
err_t tcp_output_segment(tcp_seg* seg, tcp_pcb* pcb);

}  // namespace lwtcp
