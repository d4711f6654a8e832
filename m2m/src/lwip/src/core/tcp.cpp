// Connection set-up and teardown, timers, and the helpers shared by input and output.

#include "tcp_priv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace lwtcp {

namespace {

// One counter for the whole process: each new connection adds its own tick count and takes the
// sum, so initial sequence numbers start at 6510.
std::atomic<uint32_t> g_iss{kInitialIss};

// Back-off shifts by retransmission count, and persist back-off in slow ticks.
constexpr uint8_t kBackoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
// Indexed by persist_backoff - 1, so a count of 1 waits 3 slow ticks (6 ms) and 7 waits 120 (240
// ms). tcp_slowtmr stops raising the count at the table's size, which keeps the index in range.
constexpr uint8_t kPersistBackoff[7] = {3, 6, 12, 24, 48, 96, 120};

// Indexed by the numeric value of tcp_state, so the order has to match the enum, from CLOSED = 0
// to TIME_WAIT = 10.
const char* const kStateNames[] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                   "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                   "CLOSING",     "LAST_ACK",   "TIME_WAIT"};

// Frees the record now, or, when a user callback of this record is running, when the engine
// call that ran it returns. Nothing of the record reaches the user afterwards.
void tcp_release(tcp_pcb* pcb) {
    // The engine frames below still read the record, so its memory has to outlive them: the queues
    // go now, free_pending tells the outermost BusyScope to free the rest, and the cleared
    // callbacks leave those frames nothing to call.
    if (pcb->busy > 0) {
        tcp_pcb_purge(pcb);
        pcb->free_pending = true;
        pcb->callback_arg = nullptr;
        pcb->recv = nullptr;
        pcb->sent = nullptr;
        pcb->errf = nullptr;
        pcb->accept = nullptr;
        pcb->connected = nullptr;
        pcb->poll = nullptr;
        pcb->output = nullptr;
        return;
    }
    tcp_free(pcb);
}

// Moves to the next closing state only once the FIN is queued. If tcp_send_fin fails, the state
// stays as it was and the error goes back to the caller, who can close again later.
err_t tcp_close_shutdown_fin(tcp_pcb* pcb) {
    err_t err;
    switch (pcb->state) {
        case SYN_RCVD:
        case ESTABLISHED:
            err = tcp_send_fin(pcb);
            if (err == ERR_OK) {
                pcb->state = FIN_WAIT_1;
            }
            break;
        case CLOSE_WAIT:
            err = tcp_send_fin(pcb);
            if (err == ERR_OK) {
                pcb->state = LAST_ACK;
            }
            break;
        default:
            // Already closing or closed: nothing more to do.
            return ERR_OK;
    }
    if (err == ERR_OK) {
        tcp_output(pcb);
    }
    return err;
}

err_t tcp_close_shutdown(tcp_pcb* pcb, bool rst_on_unacked_data) {
    if (rst_on_unacked_data && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
        // rcv_wnd falls below its maximum while the user holds bytes not yet given back through
        // tcp_recved. With the default window of 192960 and 1000 bytes outstanding it is 191960,
        // so the connection is reset.
        if (pcb->refused_data != nullptr || pcb->rcv_wnd != wnd_max(pcb)) {
            // Not all received data was taken by the user: reset instead of closing.
            LWTCP_ASSERT("pcb->flags & TF_RXCLOSED", pcb->flags & TF_RXCLOSED);
            tcp_rst(pcb->snd_nxt, pcb->rcv_nxt);
            tcp_pcb_purge(pcb);
            if (pcb->state == ESTABLISHED) {
                // We close actively.
                pcb->state = TIME_WAIT;
            } else {
                // CLOSE_WAIT: nothing is left to do for this connection.
                pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
                // The record is purged and CLOSED here but not freed, and the error callback is
                // not run. A further tcp_close is what frees it, through the CLOSED case below.
                pcb->state = CLOSED;
            }
            return ERR_OK;
        }
    }
    switch (pcb->state) {
        case CLOSED:
        case LISTEN:
        case SYN_SENT:
            // No peer needs a FIN in these states, so the record itself ends here. The caller's
            // pointer is dead afterwards, except that inside a callback the memory lasts until the
            // engine call returns.
            tcp_release(pcb);
            return ERR_OK;
        default:
            return tcp_close_shutdown_fin(pcb);
    }
}

}  // namespace

// Output is flushed by hand because abort ends the process without a promise to flush stdio
// buffers, and the message could be lost.
void assert_failed(const char* message, int line, const char* file) {
    std::printf("Assertion \"%s\" failed at line %d in %s\n", message, line, file);
    std::fflush(nullptr);
    std::abort();
}

// Marks the record as in use while user callbacks may run. Scopes nest, and the one that brings
// busy back to 0 frees a record closed meanwhile, so code after the outermost scope must not touch
// the pcb.
BusyScope::BusyScope(tcp_pcb* pcb) : pcb_(pcb) {
    ++pcb_->busy;
}

BusyScope::~BusyScope() {
    if (--pcb_->busy == 0 && pcb_->free_pending) {
        tcp_free(pcb_);
    }
}

// --- Set-up
// ---------------------------------------------------------------------------------------

void tcp_init() {}

// fetch_add returns the value before the addition, so adding ticks again gives the sum this call
// left in the counter. With the counter at 6510, a record with 100 ticks gets 6610; a fresh record
// with 0 ticks gets 6510 and leaves the counter alone.
uint32_t tcp_next_iss(tcp_pcb* pcb) {
    return g_iss.fetch_add(pcb->ticks) + pcb->ticks;
}

uint32_t tcp_iss_peek() {
    return g_iss.load();
}

void tcp_iss_set(uint32_t value) {
    g_iss.store(value);
}

// calloc zeroes both blocks, so fields not set below start as 0 or null: no flags, empty queues,
// no output function. The segment record is allocated along with the connection, and if either
// allocation fails nothing is kept.
tcp_pcb* tcp_new() {
    auto* inseg = static_cast<tcp_seg*>(std::calloc(1, sizeof(tcp_seg)));
    if (inseg == nullptr) {
        return nullptr;
    }
    auto* pcb = static_cast<tcp_pcb*>(std::calloc(1, sizeof(tcp_pcb)));
    if (pcb == nullptr) {
        std::free(inseg);
        return nullptr;
    }
    pcb->in.inseg = inseg;
    pcb->rcv_wnd_max = kTcpWnd;
    pcb->state = CLOSED;
    pcb->snd_buf = kTcpSndBuf;
    pcb->snd_queuelen = 0;
    pcb->rcv_wnd = kTcpWnd;
    pcb->rcv_ann_wnd = kTcpWnd;
    pcb->snd_scale = 0;
    pcb->rcv_scale = 0;
    pcb->mss = kInitialMss;
    pcb->rto = kInitialRto;
    pcb->sa = 0;
    pcb->sv = kInitialRto;
    // -1 means stopped; tcp_slowtmr counts rtime up only from 0.
    pcb->rtime = -1;
    pcb->cwnd = 1;
    const uint32_t iss = tcp_next_iss(pcb);
    pcb->snd_wl2 = iss;
    pcb->snd_nxt = iss;
    pcb->lastack = iss;
    pcb->snd_lbb = iss;
    pcb->tmr = pcb->ticks;
    pcb->last_timer = 0;
    pcb->polltmr = 0;
    pcb->pollinterval = 0;
    // Until the user sets a receive callback, incoming data is discarded and its window given
    // back, so the peer does not stall.
    pcb->recv = tcp_recv_null;
    pcb->keep_idle = kKeepIdle;
    pcb->keep_intvl = kKeepIntvl;
    pcb->keep_cnt = kKeepCnt;
    return pcb;
}

// Works on purged and unpurged records alike: tcp_pcb_purge nulls the queue pointers it frees, so
// nothing is freed twice. Data left in the input state is released too, as the purge does not
// touch it.
void tcp_free(tcp_pcb* pcb) {
    // Everything the record still holds goes with it, whatever its state.
    wan_free(pcb);
    if (pcb->refused_data != nullptr) {
        pbuf_free(pcb->refused_data);
    }
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    tcp_segs_free(pcb->ooseq);
    if (pcb->in.recv_data != nullptr) {
        pbuf_free(pcb->in.recv_data);
    }
    if (pcb->in.inseg != nullptr) {
        if (pcb->in.inseg->p != nullptr) {
            pbuf_free(pcb->in.inseg->p);
        }
        std::free(pcb->in.inseg);
    }
    std::free(pcb);
}

void tcp_arg(tcp_pcb* pcb, void* arg) {
    if (pcb != nullptr) {
        pcb->callback_arg = arg;
    }
}

// Like the sent, err and poll setters, ignores a null record and asserts that it is not listening:
// callbacks go in before LISTEN, because the same record later becomes the connection.
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
    if (pcb == nullptr) {
        return;
    }
    LWTCP_ASSERT("invalid socket state for recv callback", pcb->state != LISTEN);
    pcb->recv = recv;
}

void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
    if (pcb == nullptr) {
        return;
    }
    LWTCP_ASSERT("invalid socket state for sent callback", pcb->state != LISTEN);
    pcb->sent = sent;
}

void tcp_err(tcp_pcb* pcb, tcp_err_fn err) {
    if (pcb == nullptr) {
        return;
    }
    LWTCP_ASSERT("invalid socket state for err callback", pcb->state != LISTEN);
    pcb->errf = err;
}

void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept) {
    if (pcb != nullptr) {
        pcb->accept = accept;
    }
}

// An interval of 0 or 1 means every slow tick; 5 means every 10 ms. The interval also spaces the
// tcp_output call at the end of tcp_slowtmr, even when poll is null.
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval) {
    if (pcb == nullptr) {
        return;
    }
    LWTCP_ASSERT("invalid socket state for poll", pcb->state != LISTEN);
    pcb->poll = poll;
    pcb->pollinterval = interval;
}

void tcp_outputfunc(tcp_pcb* pcb, tcp_output_fn output) {
    if (pcb != nullptr) {
        pcb->output = output;
    }
}

void tcp_nagle_disable(tcp_pcb* pcb) {
    if (pcb != nullptr) {
        pcb->flags |= TF_NODELAY;
    }
}

void tcp_nagle_enable(tcp_pcb* pcb) {
    if (pcb != nullptr) {
        pcb->flags &= static_cast<uint16_t>(~TF_NODELAY);
    }
}

err_t tcp_connect(tcp_pcb* pcb, tcp_connected_fn connected) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    // free_pending is tested as well because a record closed inside its own callback can still
    // read CLOSED while it waits to be freed.
    if (pcb->state != CLOSED || pcb->free_pending) {
        return ERR_CONN;
    }
    const uint32_t iss = tcp_next_iss(pcb);
    pcb->rcv_nxt = 0;
    pcb->snd_nxt = iss;
    // These three start one below snd_nxt. With an initial number of 6510, snd_nxt is 6510 while
    // lastack, snd_wl2 and snd_lbb are 6509.
    pcb->lastack = iss - 1;
    pcb->snd_wl2 = iss - 1;
    pcb->snd_lbb = iss - 1;
    pcb->rcv_wnd = wnd_max(pcb);
    pcb->rcv_ann_wnd = wnd_max(pcb);
    // Equal to rcv_nxt, this says that no window has been announced to the peer yet.
    pcb->rcv_ann_right_edge = pcb->rcv_nxt;
    pcb->snd_wnd = kTcpWnd;
    pcb->mss = kInitialMss;
    pcb->cwnd = 1;
    pcb->ssthresh = 10u * kInitialMss;
    pcb->connected = connected;
    // The state changes only after the SYN is queued. On failure the record stays CLOSED, so the
    // user may call tcp_connect again or free it with tcp_close.
    const err_t ret = tcp_enqueue_flags(pcb, HDR_SYN);
    if (ret == ERR_OK) {
        pcb->state = SYN_SENT;
        pcb->tmr = pcb->ticks;
        wan_handshake(pcb);
        tcp_output(pcb);
    }
    return ret;
}

// --- Teardown
// -------------------------------------------------------------------------------------

err_t tcp_close(tcp_pcb* pcb) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    // A second close from within the same callback finds the record already waiting to be freed
    // and must not release it again.
    if (pcb->free_pending) {
        return ERR_OK;
    }
    if (pcb->state != LISTEN) {
        // Set before tcp_close_shutdown because its reset path asserts the flag. It also lets
        // tcp_slowtmr time the connection out in FIN_WAIT_2.
        pcb->flags |= TF_RXCLOSED;
    }
    return tcp_close_shutdown(pcb, true);
}

// Closing both directions takes the same path as tcp_close, so it can reset on unread data and it
// frees a CLOSED or SYN_SENT record. Closing only the receive side sends nothing: it sets the flag
// and drops refused data.
err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    if (pcb->state == LISTEN) {
        return ERR_CONN;
    }
    if (shut_rx) {
        pcb->flags |= TF_RXCLOSED;
        if (shut_tx) {
            return tcp_close_shutdown(pcb, true);
        }
        if (pcb->refused_data != nullptr) {
            pbuf_free(pcb->refused_data);
            pcb->refused_data = nullptr;
        }
    }
    if (shut_tx) {
        switch (pcb->state) {
            case SYN_RCVD:
            case ESTABLISHED:
            case CLOSE_WAIT:
                // Reached only with shut_rx at 0, since both directions together returned above.
                // The argument is therefore false, and unread data does not turn a half-close into
                // a reset.
                return tcp_close_shutdown(pcb, shut_rx != 0);
            default:
                return ERR_CONN;
        }
    }
    return ERR_OK;
}

// Empties the queues and stops the timers that depend on them, but leaves the state, the callbacks
// and the input state to the caller. Each pointer is nulled after its free, so purging twice does
// no harm.
void tcp_pcb_purge(tcp_pcb* pcb) {
    if (pcb->refused_data != nullptr) {
        pbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    tcp_segs_free(pcb->ooseq);
    pcb->ooseq = nullptr;
    // Stop the retransmission timer: it would expect data on the unacked queue.
    pcb->rtime = -1;
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    pcb->unacked = nullptr;
    pcb->unsent = nullptr;
    pcb->unsent_oversize = 0;
    pcb->snd_queuelen = 0;
    pcb->persist_backoff = 0;
    wan_purged(pcb);
}

void tcp_hold_acks(tcp_pcb* pcb, bool hold) {
    if (pcb == nullptr || pcb->free_pending || pcb->ack_hold == hold) {
        return;
    }
    pcb->ack_hold = hold;
    // What the held segments called for leaves now.
    if (!hold && (pcb->flags & TF_ACK_NOW) && !pcb->in_input && pcb->state != CLOSED &&
        pcb->state != LISTEN) {
        tcp_output(pcb);
    }
}

// Ends the connection at the user's request, so unlike tcp_remove_and_report it does not run the
// error callback.
void tcp_pcb_remove(tcp_pcb* pcb) {
    if (pcb == nullptr) {
        return;
    }
    // A hold left on could keep back the final ACK sent below.
    pcb->ack_hold = false;
    tcp_pcb_purge(pcb);
    // Send an outstanding delayed ACK.
    if (pcb->state != TIME_WAIT && pcb->state != LISTEN && pcb->state != CLOSED &&
        (pcb->flags & TF_ACK_DELAY)) {
        // The queues are already empty, so the output call has just the acknowledgement to send.
        // It runs while the state is still the old one; CLOSED is set last.
        pcb->flags |= TF_ACK_NOW;
        tcp_output(pcb);
    }
    pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    pcb->state = CLOSED;
}

// The callback may call tcp_close on the now CLOSED record, which frees it unless a BusyScope is
// open. Both callers hold one: tcp_abandon opens its own, and tcp_slowtmr runs under that of
// tcp_tmr.
void tcp_remove_and_report(tcp_pcb* pcb, err_t err) {
    tcp_pcb_purge(pcb);
    pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    pcb->state = CLOSED;
    // CLOSED records are left alone by the timers, so this is reported once.
    if (pcb->errf != nullptr) {
        pcb->errf(pcb->callback_arg, err);
    }
}

void tcp_abandon(tcp_pcb* pcb, int reset) {
    if (pcb == nullptr || pcb->free_pending) {
        return;
    }
    LWTCP_ASSERT("don't call tcp_abort/tcp_abandon for listen-pcbs", pcb->state != LISTEN);
    // In TIME_WAIT the exchange is already over, so the record is removed without a reset and
    // without telling the user.
    if (pcb->state == TIME_WAIT) {
        tcp_pcb_remove(pcb);
        return;
    }
    if (pcb->state == CLOSED) {
        // Already over (or never started): nothing to report.
        tcp_pcb_purge(pcb);
        return;
    }
    BusyScope busy(pcb);
    const uint32_t seqno = pcb->snd_nxt;
    const uint32_t ackno = pcb->rcv_nxt;
    tcp_pcb_purge(pcb);
    if (reset) {
        tcp_rst(seqno, ackno);
    }
    tcp_remove_and_report(pcb, ERR_ABRT);
}

void tcp_abort(tcp_pcb* pcb) {
    tcp_abandon(pcb, 1);
}

// --- Receive window
// -------------------------------------------------------------------------------

uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb) {
    // Sequence numbers wrap at 2^32, hence seq_geq and seq_gt instead of plain comparisons.
    const uint32_t new_right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
    // Small openings are held back so that the peer is not drawn into sending tiny segments. With
    // an mss of 536, rcv_nxt 10000 and rcv_wnd 192960, the new edge is 202960: an announced edge
    // of 202000 is passed by 960 and the window grows; one of 202800 is passed by 160, so the
    // window stays at 192800 and 0 is returned.
    const uint32_t step = LWIP_MIN(wnd_max(pcb) / 2, uint32_t{pcb->mss});
    if (seq_geq(new_right_edge, pcb->rcv_ann_right_edge + step)) {
        // We can announce more window.
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        return new_right_edge - pcb->rcv_ann_right_edge;
    }
    if (seq_gt(pcb->rcv_nxt, pcb->rcv_ann_right_edge)) {
        // The peer sent beyond the announced window (but within the real one).
        pcb->rcv_ann_wnd = 0;
    } else {
        // Keep the right edge of the window constant.
        pcb->rcv_ann_wnd = pcb->rcv_ann_right_edge - pcb->rcv_nxt;
    }
    return 0;
}

// Growth is measured from the announced right edge, which is not moved here, so several small
// calls add up until the threshold is met. At the default of 48240 bytes that takes 90 segments of
// 536. A user with more than 65535 bytes to give back needs several calls.
void tcp_recved(tcp_pcb* pcb, uint16_t len) {
    if (pcb == nullptr) {
        return;
    }
    LWTCP_ASSERT("don't call tcp_recved for listen-pcbs", pcb->state != LISTEN);
    if (pcb->state == CLOSED || pcb->free_pending) {
        return;
    }
    pcb->rcv_wnd += len;
    // Giving back more than was received cannot push the window beyond its maximum.
    if (pcb->rcv_wnd > wnd_max(pcb)) {
        pcb->rcv_wnd = wnd_max(pcb);
    }
    const uint32_t wnd_inflation = tcp_update_rcv_ann_wnd(pcb);
    // A significant change of the right edge is announced at once; smaller ones go with the next
    // segment or delayed ACK.
    if (wnd_inflation >= wnd_update_threshold(pcb)) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
}

// Stands in for a missing receive callback: data is counted as consumed and freed, and the null
// pbuf that announces the peer's FIN closes this side as well.
err_t tcp_recv_null(void*, tcp_pcb* pcb, pbuf* p, err_t err) {
    if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    } else if (err == ERR_OK) {
        return tcp_close(pcb);
    }
    return ERR_OK;
}

// --- Timers
// ---------------------------------------------------------------------------------------

void tcp_tmr(tcp_pcb* pcb) {
    if (pcb == nullptr || pcb->free_pending) {
        return;
    }
    // A hold lasts at most until the next timer call, so acknowledgements cannot be kept back by a
    // user who forgets to end it.
    tcp_hold_acks(pcb, false);
    BusyScope busy(pcb);
    tcp_fasttmr(pcb);
    // The fast timer can hand over refused data, and that callback may have closed the record.
    if (pcb->free_pending) {
        return;
    }
    // The old value is tested, so calls 1, 3, 5 and so on run the slow timer. Wrapping from 255 to
    // 0 keeps the alternation.
    if ((pcb->last_timer++ & 1) == 0) {
        tcp_slowtmr(pcb);
    }
}

bool tcp_timer_idle(const tcp_pcb* pcb) {
    if (pcb == nullptr || pcb->free_pending || pcb->state == CLOSED || pcb->state == LISTEN) {
        return true;
    }
    if (pcb->state != ESTABLISHED) {
        return false;  // handshake and closing time-outs
    }
    // This list mirrors what tcp_fasttmr and tcp_slowtmr act on in ESTABLISHED. New timer work
    // needs its condition here too, or it will not run while the user has paused the timer.
    if (pcb->unsent != nullptr || pcb->unacked != nullptr || pcb->ooseq != nullptr ||
        pcb->refused_data != nullptr || pcb->persist_backoff != 0 || pcb->poll != nullptr ||
        (pcb->so_options & SOF_KEEPALIVE) != 0 ||
        (pcb->flags & (TF_ACK_DELAY | TF_ACK_NOW | TF_NAGLEMEMERR)) != 0) {
        return false;
    }
    return pcb->wan == nullptr || wan_timer_idle(pcb);
}

void tcp_fasttmr(tcp_pcb* pcb) {
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) {
        return;
    }
    if (pcb->flags & TF_ACK_DELAY) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
        // Cleared whether or not the output succeeded, so a failed delayed ACK is not tried again
        // on the next tick.
        pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    if (pcb->refused_data != nullptr) {
        tcp_process_refused_data(pcb);
    }
    // Handing over refused data may have closed or aborted the connection, so it is checked again
    // before the tuned sender's timer runs.
    if (!pcb_gone(pcb) && wan_active(pcb)) {
        wan_timer(pcb);
    }
}

void tcp_slowtmr(tcp_pcb* pcb) {
    // Counted before the state test, so listening and closed records also gain ticks, which
    // tcp_next_iss adds to the counter. Time-outs use unsigned differences from tmr, which stay
    // right when ticks wraps.
    ++pcb->ticks;
    if (pcb->state == CLOSED || pcb->state == LISTEN) {
        return;
    }

    if (pcb->state == TIME_WAIT) {
        if (pcb->ticks - pcb->tmr > kTwoMslTimeout) {
            tcp_remove_and_report(pcb, ERR_ABRT);
        }
        return;
    }

    bool remove = false;
    bool reset = false;
    // The retry limits come first so that a connection about to be removed is neither probed nor
    // retransmitted. The checks further down may also set remove; the removal itself happens once,
    // near the end.
    if (pcb->state == SYN_SENT && pcb->nrtx >= kSynMaxRtx) {
        remove = true;
    } else if (pcb->nrtx >= kMaxRtx) {
        remove = true;
    } else if (pcb->persist_backoff > 0) {
        // Zero window: probe with one byte instead of retransmitting.
        const uint8_t backoff_cnt = kPersistBackoff[pcb->persist_backoff - 1];
        if (pcb->persist_cnt < backoff_cnt) {
            ++pcb->persist_cnt;
        }
        if (pcb->persist_cnt >= backoff_cnt) {
            // After a failed probe persist_cnt stays at its limit, so the probe is tried again on
            // the next slow tick and the back-off does not grow.
            if (tcp_zero_window_probe(pcb) == ERR_OK) {
                pcb->persist_cnt = 0;
                if (pcb->persist_backoff < sizeof(kPersistBackoff)) {
                    ++pcb->persist_backoff;
                }
            }
        }
    } else if (!wan_active(pcb)) {
        // (A tuned sender keeps its own time-out: wan_timer.)
        if (pcb->rtime >= 0) {
            ++pcb->rtime;
        }
        if (pcb->unacked != nullptr && pcb->rtime >= pcb->rto) {
            // Retransmission time-out: back off (not while connecting), restart the timer, shrink
            // the congestion window to one segment and send everything unacknowledged again.
            if (pcb->state != SYN_SENT) {
                // With sa 0 and sv 1500, nrtx 0 shifts by 1 and gives 3000 ticks (6 s), and nrtx 1
                // gives 6000 (12 s). The shift stops at 7, and the index is clamped to the table's
                // last entry.
                const uint8_t shift = kBackoff[LWIP_MIN(size_t{pcb->nrtx}, sizeof(kBackoff) - 1)];
                pcb->rto = ((pcb->sa >> 3) + pcb->sv) << shift;
            }
            pcb->rtime = 0;
            // Half of the smaller window becomes the new threshold, but at least two segments:
            // cwnd 20000 and snd_wnd 10000 give 5000, while a window of 1000 at mss 536 gives
            // 1072.
            const uint32_t eff_wnd = LWIP_MIN(pcb->cwnd, pcb->snd_wnd);
            pcb->ssthresh = eff_wnd >> 1;
            if (pcb->ssthresh < uint32_t{pcb->mss} * 2) {
                pcb->ssthresh = uint32_t{pcb->mss} * 2;
            }
            pcb->cwnd = pcb->mss;
            tcp_rexmit_rto(pcb);
        }
    }

    // Applies only when the user closed the receive side. After a send-only tcp_shutdown the peer
    // may go on sending, so no time limit is set.
    if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) &&
        pcb->ticks - pcb->tmr > kFinWait2Timeout) {
        remove = true;
    }

    if ((pcb->so_options & SOF_KEEPALIVE) &&
        (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
        const uint32_t idle = pcb->ticks - pcb->tmr;
        // The settings are in ms and idle is in 2 ms ticks, hence the division. By default the
        // first probe goes after 3,600,000 ticks (2 hours), the second after 3,637,500, and the
        // connection is reset after 3,937,500. A probe that fails to go out is not counted.
        if (idle > (pcb->keep_idle + pcb->keep_cnt * pcb->keep_intvl) / kSlowInterval) {
            remove = true;
            reset = true;
        } else if (idle > (pcb->keep_idle + pcb->keep_cnt_sent * pcb->keep_intvl) / kSlowInterval) {
            if (tcp_keepalive(pcb) == ERR_OK) {
                ++pcb->keep_cnt_sent;
            }
        }
    }

    // Out-of-order data that waited too long is dropped; it will be sent again.
    if (pcb->ooseq != nullptr &&
        pcb->ticks - pcb->tmr >= static_cast<uint32_t>(pcb->rto) * kOoseqTimeout) {
        // At the initial rto of 1500 ticks this happens 9000 ticks (18 s) after the last activity.
        tcp_segs_free(pcb->ooseq);
        pcb->ooseq = nullptr;
    }

    // A listening record becomes the connection itself, so this time-out leaves it CLOSED and does
    // not return it to LISTEN.
    if (pcb->state == SYN_RCVD && pcb->ticks - pcb->tmr > kSynRcvdTimeout) {
        remove = true;
    }
    if (pcb->state == LAST_ACK && pcb->ticks - pcb->tmr > kTwoMslTimeout) {
        remove = true;
    }

    if (remove) {
        if (reset) {
            tcp_rst(pcb->snd_nxt, pcb->rcv_nxt);
        }
        tcp_remove_and_report(pcb, ERR_ABRT);
        return;
    }

    ++pcb->polltmr;
    // On an untuned connection this is where data queued by tcp_write leaves if nobody calls
    // tcp_output sooner.
    if (pcb->polltmr >= pcb->pollinterval) {
        pcb->polltmr = 0;
        err_t err = ERR_OK;
        if (pcb->poll != nullptr) {
            err = pcb->poll(pcb->callback_arg, pcb);
        }
        // The poll callback may have closed or aborted the connection. If it only returns an
        // error, output is skipped for this round.
        if (pcb_gone(pcb)) {
            return;
        }
        if (err == ERR_OK) {
            tcp_output(pcb);
        }
    }
}

// --- Segments
// -------------------------------------------------------------------------------------

void tcp_seg_free(tcp_seg* seg) {
    if (seg == nullptr) {
        return;
    }
    if (seg->p != nullptr) {
        pbuf_free(seg->p);
    }
    std::free(seg);
}

void tcp_segs_free(tcp_seg* seg) {
    while (seg != nullptr) {
        // Read before the free, as the link lives inside the segment.
        tcp_seg* next = seg->next;
        tcp_seg_free(seg);
        seg = next;
    }
}

// A shallow copy: both segments share one pbuf, and the extra reference lets each be freed with
// tcp_seg_free. The next pointer is copied too, so the caller has to relink the copy.
tcp_seg* tcp_seg_copy(const tcp_seg* seg) {
    auto* cseg = static_cast<tcp_seg*>(std::malloc(sizeof(tcp_seg)));
    if (cseg == nullptr) {
        return nullptr;
    }
    std::memcpy(cseg, seg, sizeof(tcp_seg));
    pbuf_ref(cseg->p);
    return cseg;
}

uint16_t chain_clen(const pbuf* p) {
    return pbuf_clen(p);
}

// --- Information
// ----------------------------------------------------------------------------------

const char* tcp_debug_state_str(tcp_state state) {
    return state <= TIME_WAIT ? kStateNames[state] : "UNKNOWN";
}

// --- Packet buffers
// -------------------------------------------------------------------------------

namespace {

// A segment buffer: the pbuf, then its bytes.
struct SegmentBuf {
    // Has to stay the first member: give() casts the pbuf pointer it receives back to the whole
    // SegmentBuf.
    pbuf_custom head;
    alignas(16) uint8_t bytes[kSegmentBufBytes];
};

// The thread's freed segment buffers, up to kMostKept of them. A buffer freed on a thread whose
// list has ended (at the thread's exit) goes back to the C library.
class SegmentBufList {
  public:
    static constexpr size_t kMostKept = 512;  // 1 MiB

    // The thread's list, made on first use; null once it has ended.
    static SegmentBufList* current() {
        // made_ stays true after the list is destroyed at thread exit, so a late call gets null
        // here instead of reaching a dead object.
        if (!made_) {
            made_ = true;
            thread_local SegmentBufList list;
        }
        return current_;
    }

    SegmentBuf* take() {
        if (kept_.empty()) {
            return static_cast<SegmentBuf*>(std::malloc(sizeof(SegmentBuf)));
        }
        // The latest freed buffer is reused first, as its memory is the most likely to be in the
        // cache still.
        SegmentBuf* b = kept_.back();
        kept_.pop_back();
        setKept(b, false);
        return b;
    }

    // The buffer's custom free function.
    static void give(pbuf* p) {
        auto* b = reinterpret_cast<SegmentBuf*>(p);  // the pbuf is its first member
        SegmentBufList* list = current_;
        if (list == nullptr || list->kept_.size() >= kMostKept) {
            std::free(b);
            return;
        }
        list->kept_.push_back(b);
        setKept(b, true);
    }

  private:
    SegmentBufList() { current_ = this; }
    ~SegmentBufList() {
        // Cleared first, so buffers freed later in this thread's exit go to the C library and not
        // into a vector being destroyed.
        current_ = nullptr;
        for (SegmentBuf* b : kept_) {
            setKept(b, false);
            std::free(b);
        }
    }

    // Under the address sanitizer a kept buffer may not be touched until it is taken again.
    static void setKept(SegmentBuf* b, bool kept) {
#if defined(__SANITIZE_ADDRESS__)
        if (kept) {
            __asan_poison_memory_region(b, sizeof *b);
        } else {
            __asan_unpoison_memory_region(b, sizeof *b);
        }
#else
        (void)b;
        (void)kept;
#endif
    }

    std::vector<SegmentBuf*> kept_;
    static thread_local SegmentBufList* current_;
    static thread_local bool made_;
};

thread_local SegmentBufList* SegmentBufList::current_ = nullptr;
thread_local bool SegmentBufList::made_ = false;

// Received segments shorter than this (acknowledgements, mostly) come from pbuf_alloc: a
// segment held out of order keeps its buffer, which should not be many times its size.
constexpr size_t kSmallSegment = 256;

}  // namespace

// Returns a pbuf showing length bytes, with room behind them for data added later. Requests that
// fit a segment buffer come from the thread's list; larger ones, or those made after the list has
// ended, come from pbuf_alloc.
pbuf* seg_buf_alloc(uint16_t length, size_t capacity) {
    capacity = std::max<size_t>(capacity, length);
    SegmentBufList* list = capacity <= kSegmentBufBytes ? SegmentBufList::current() : nullptr;
    if (list == nullptr) {
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(capacity), PBUF_RAM);
        if (p != nullptr) {
            // Allocated at full capacity and then cut to the requested length; the remainder stays
            // usable behind the data.
            p->len = p->tot_len = length;
        }
        return p;
    }
    SegmentBuf* b = list->take();
    if (b == nullptr) {
        return nullptr;
    }
    // pbuf_free calls this function in place of its own release once the last reference is gone,
    // so it has to be set before the pbuf is handed out.
    b->head.custom_free_function = &SegmentBufList::give;
    return pbuf_alloced_custom(PBUF_RAW, length, PBUF_RAM, &b->head, b->bytes,
                               static_cast<u16_t>(kSegmentBufBytes));
}

pbuf* buf_from_bytes(const void* data, size_t len) {
    // pbuf lengths are 16-bit, so a larger copy could not be described by one pbuf.
    if (len > 0xFFFF) {
        return nullptr;
    }
    // 255 bytes come from pbuf_alloc, 256 from the segment list. A length of 0 gives an empty pbuf
    // and data is not read.
    pbuf* p = len >= kSmallSegment ? seg_buf_alloc(static_cast<uint16_t>(len), len)
                                   : pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (p == nullptr) {
        return nullptr;
    }
    if (len > 0) {
        std::memcpy(p->payload, data, len);
    }
    return p;
}

void buf_free(pbuf* p) {
    if (p != nullptr) {
        pbuf_free(p);
    }
}

const void* buf_payload(const pbuf* p) {
    return p->payload;
}

// The length of this one pbuf, not of the chain, so callers walk on with buf_next.
uint16_t buf_len(const pbuf* p) {
    return p->len;
}

pbuf* buf_next(const pbuf* p) {
    return p->next;
}

// Sums into size_t, so the result is not bound by the 16-bit length fields; a null chain gives 0.
size_t buf_chain_len(const pbuf* p) {
    size_t n = 0;
    for (; p != nullptr; p = p->next) {
        n += p->len;
    }
    return n;
}

// Stops in the middle of a pbuf when out is full: a chain of 100 and 200 bytes with cap 150 copies
// 100, then 50, and returns 150. A result equal to cap may mean that data was left over;
// buf_chain_len tells.
size_t buf_copy(const pbuf* p, void* out, size_t cap) {
    size_t n = 0;
    auto* dst = static_cast<uint8_t*>(out);
    for (; p != nullptr && n < cap; p = p->next) {
        const size_t take = LWIP_MIN(size_t{p->len}, cap - n);
        std::memcpy(dst + n, p->payload, take);
        n += take;
    }
    return n;
}

}  // namespace lwtcp
