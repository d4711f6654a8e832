// Input: one received segment for one connection. Malformed segments are dropped; nothing a
// peer sends can trip a consistency check.

#include "tcp_priv.h"

#include <cstring>

namespace lwtcp {

namespace {

// Out-of-order segments kept at most: 1,024, or a whole window of small segments on a tuned
// connection (this bounds what a stray sender can make us hold).
unsigned max_ooseq_segs(const tcp_pcb* pcb) {
    return LWIP_MAX(1024u, wnd_max(pcb) / 536u + 64u);
}

// Data arrived that calls for an acknowledgement: every second segment, or every fourth when
// selective acknowledgements are in use (tcp.h, "Tuning for wide-area paths"); the ones between
// wait for the next timer call.
constexpr uint8_t kAckEveryWithSack = 4;
void tcp_ack_data(tcp_pcb* pcb) {
    if (!wan_sack_in_use(pcb)) {
        tcp_ack(pcb);
        return;
    }
    if (pcb->segs_unacked < 0xFF) {
        ++pcb->segs_unacked;
    }
    if (pcb->segs_unacked >= kAckEveryWithSack) {
        pcb->flags = static_cast<uint16_t>((pcb->flags & ~TF_ACK_DELAY) | TF_ACK_NOW);
    } else {
        pcb->flags |= TF_ACK_DELAY;
    }
}

uint32_t sat16_add(uint32_t a, uint32_t b) {
    return LWIP_MIN(a + b, 0xFFFFu);
}

// Shortens a received segment (data only; a chain on the out-of-order queue) to `len` data bytes.
void seg_trim(tcp_seg* seg, uint16_t len) {
    if (len < seg->len) {
        seg->len = len;
        pbuf_realloc(seg->p, len);
    }
}

// A segment kept on the out-of-order queue gets a pbuf of its own size when most of the received
// datagram was header or trimmed away, so queued data never pins much more memory than it holds.
tcp_seg* ooseq_copy(const tcp_seg* seg, size_t datagram_len) {
    if (seg->len > 0 && size_t{seg->len} * 2 < datagram_len) {
        pbuf* q = pbuf_alloc(PBUF_RAW, seg->len, PBUF_RAM);
        if (q == nullptr) {
            return nullptr;
        }
        pbuf_copy_partial(seg->p, q->payload, seg->len, 0);
        auto* cseg = static_cast<tcp_seg*>(std::malloc(sizeof(tcp_seg)));
        if (cseg == nullptr) {
            pbuf_free(q);
            return nullptr;
        }
        std::memcpy(cseg, seg, sizeof(tcp_seg));
        cseg->p = q;
        return cseg;
    }
    return tcp_seg_copy(seg);
}

void tcp_parseopt(tcp_pcb* pcb, bool syn_allowed) {
    tcp_input_state& in = pcb->in;
    if (in.optlen == 0) {
        return;
    }
    const uint8_t* opts = in.hdr + kHeaderLen;
    const uint16_t n = in.optlen;
    in.optidx = 0;
    while (in.optidx < n) {
        const uint16_t start = in.optidx;
        const uint8_t opt = opts[in.optidx++];
        switch (opt) {
            case 0:  // end of list
                return;
            case 1:  // NOP
                break;
            case 2:  // MSS
                if (in.optidx >= n || opts[in.optidx] != 4 || start + 4 > n) {
                    return;
                }
                in.optidx = static_cast<uint16_t>(start + 4);
                // The kit's datagrams carry 1420 bytes of data whatever the peer offers.
                pcb->mss = kMssAfterOption;
                break;
            case 3:  // window scale
                if (in.optidx >= n || opts[in.optidx] != 3 || start + 3 > n) {
                    return;
                }
                if ((in.flags & HDR_SYN) && syn_allowed && !(pcb->flags & TF_WND_SCALE)) {
                    pcb->snd_scale = LWIP_MIN(opts[start + 2], kMaxSndScale);
                    pcb->rcv_scale = kRcvScale;
                    pcb->flags |= TF_WND_SCALE;
                    pcb->rcv_wnd = pcb->rcv_ann_wnd = wnd_max(pcb);
                }
                in.optidx = static_cast<uint16_t>(start + 3);
                break;
            case 4:  // SACK permitted (a tuned connection takes it up)
                if (in.optidx >= n || opts[in.optidx] != 2 || start + 2 > n) {
                    return;
                }
                if ((in.flags & HDR_SYN) && syn_allowed) {
                    wan_peer_offers_sack(pcb);
                }
                in.optidx = static_cast<uint16_t>(start + 2);
                break;
            case 5: {  // SACK blocks (read by a tuned connection that agreed to them)
                if (in.optidx >= n) {
                    return;
                }
                const uint8_t len = opts[in.optidx];
                if (len < 2 || start + len > n) {
                    return;
                }
                if (wan_sack_in_use(pcb) && (len - 2) % 8 == 0) {
                    for (uint16_t b = start + 2; b + 8 <= start + len && in.sack_count < 4;
                         b = static_cast<uint16_t>(b + 8)) {
                        in.sack[2 * in.sack_count] = get32(opts + b);
                        in.sack[2 * in.sack_count + 1] = get32(opts + b + 4);
                        ++in.sack_count;
                    }
                }
                in.optidx = static_cast<uint16_t>(start + len);
                break;
            }
            default: {
                if (in.optidx >= n) {
                    return;
                }
                const uint8_t len = opts[in.optidx];
                // A length below 2 means the options are malformed.
                if (len < 2) {
                    return;
                }
                in.optidx = static_cast<uint16_t>(start + len);
            }
        }
    }
}

// Called with a SYN for a listening record: this record becomes the connection.
void tcp_listen_input(tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;
    if (in.flags & HDR_RST) {
        return;
    }
    if (in.flags & HDR_ACK) {
        // For a listener an ACK is never acceptable.
        tcp_rst(in.ackno, in.seqno + in.tcplen);
        return;
    }
    if (!(in.flags & HDR_SYN)) {
        return;
    }
    pcb->state = SYN_RCVD;
    pcb->tmr = pcb->ticks;
    pcb->rcv_nxt = in.seqno + 1;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt;
    pcb->snd_wl1 = in.seqno - 1;  // forces the first window update
    tcp_parseopt(pcb, true);
    // The window field of a SYN is never scaled (RFC 7323).
    pcb->snd_wnd = in.wnd;
    pcb->snd_wnd_max = pcb->snd_wnd;
    pcb->ssthresh = pcb->snd_wnd;
    const err_t rc = tcp_enqueue_flags(pcb, HDR_SYN | HDR_ACK);
    if (rc != ERR_OK) {
        tcp_abandon(pcb, 0);
        return;
    }
    wan_handshake(pcb);
    tcp_output(pcb);
}

void tcp_timewait_input(tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;
    if (in.flags & HDR_RST) {
        return;
    }
    if (in.flags & HDR_SYN) {
        if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            // A SYN inside the window is an error: reset.
            tcp_rst(in.ackno, in.seqno + in.tcplen);
            return;
        }
    } else if (in.flags & HDR_FIN) {
        // Stay in TIME_WAIT and restart its time.
        pcb->tmr = pcb->ticks;
    }
    if (in.tcplen > 0) {
        pcb->flags |= TF_ACK_NOW;
        tcp_output(pcb);
    }
}

// Inserts `cseg` before `next` on the out-of-order queue, dropping what it covers.
void tcp_oos_insert_segment(tcp_seg* cseg, tcp_seg* next) {
    if (cseg->hdrflags & HDR_FIN) {
        // The new segment ends the stream: everything after it goes.
        tcp_segs_free(next);
        next = nullptr;
    } else {
        while (next != nullptr && seq_geq(cseg->seqno + cseg->len, next->seqno + next->len)) {
            if (next->hdrflags & HDR_FIN) {
                cseg->hdrflags |= HDR_FIN;
            }
            tcp_seg* old = next;
            next = next->next;
            tcp_seg_free(old);
        }
        if (next != nullptr && seq_gt(cseg->seqno + cseg->len, next->seqno)) {
            cseg->hdrflags &= static_cast<uint8_t>(~HDR_FIN);
            seg_trim(cseg, static_cast<uint16_t>(next->seqno - cseg->seqno));
        }
    }
    cseg->next = next;
}

// Keeps the current segment on the out-of-order queue. True when it was appended right where the
// highest run held ended (it only extends that run).
bool tcp_queue_ooseq(tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;
    tcp_seg* inseg = in.inseg;
    const uint32_t seqno = in.seqno;
    // Keep only what lies inside the window.
    const uint32_t right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
    if (seq_gt(seqno + seg_tcplen(inseg), right_edge)) {
        inseg->hdrflags &= static_cast<uint8_t>(~HDR_FIN);
        seg_trim(inseg, static_cast<uint16_t>(right_edge - seqno));
    }
    if (seg_tcplen(inseg) == 0) {
        return false;
    }

    if (pcb->ooseq == nullptr) {
        pcb->ooseq = ooseq_copy(inseg, in.datagram_len);
        return false;
    }
    unsigned count = 0;
    tcp_seg* prev = nullptr;
    for (tcp_seg* next = pcb->ooseq; next != nullptr; next = next->next) {
        if (++count >= max_ooseq_segs(pcb)) {
            return false;
        }
        // Already held (a segment on the queue may hold a whole run of them).
        if (seq_geq(seqno, next->seqno) &&
            seq_leq(seqno + seg_tcplen(inseg), next->seqno + seg_tcplen(next))) {
            return false;
        }
        if (seqno == next->seqno) {
            // Same start: keep the longer one.
            if (inseg->len > next->len) {
                tcp_seg* cseg = ooseq_copy(inseg, in.datagram_len);
                if (cseg != nullptr) {
                    if (prev != nullptr) {
                        prev->next = cseg;
                    } else {
                        pcb->ooseq = cseg;
                    }
                    tcp_oos_insert_segment(cseg, next);
                }
            }
            return false;
        }
        if (prev == nullptr) {
            if (seq_lt(seqno, next->seqno)) {
                // Before the first queued segment.
                tcp_seg* cseg = ooseq_copy(inseg, in.datagram_len);
                if (cseg != nullptr) {
                    pcb->ooseq = cseg;
                    tcp_oos_insert_segment(cseg, next);
                }
                return false;
            }
        } else if (seq_between(seqno, prev->seqno + 1, next->seqno - 1)) {
            // Between prev and next: trim prev, insert, drop what the new one covers.
            tcp_seg* cseg = ooseq_copy(inseg, in.datagram_len);
            if (cseg != nullptr) {
                if (seq_gt(prev->seqno + prev->len, seqno)) {
                    prev->hdrflags &= static_cast<uint8_t>(~HDR_FIN);
                    seg_trim(prev, static_cast<uint16_t>(seqno - prev->seqno));
                }
                prev->next = cseg;
                tcp_oos_insert_segment(cseg, next);
            }
            return false;
        }
        prev = next;
        if (next->next == nullptr && seq_gt(seqno, next->seqno)) {
            // After the last queued segment.
            if (next->hdrflags & HDR_FIN) {
                return false;  // it already holds everything
            }
            const bool extends = next->seqno + next->len == seqno;
            // Data that continues the last segment joins its buffer chain (up to 64 KiB a
            // segment): a long run held out of order stays a short list to walk.
            if (extends && inseg->len > 0 && !(inseg->hdrflags & HDR_FIN) &&
                size_t{inseg->len} * 2 >= in.datagram_len &&
                uint32_t{next->len} + inseg->len <= 0xFFFFu) {
                pbuf_chain(next->p, inseg->p);
                next->len = static_cast<uint16_t>(next->len + inseg->len);
                return true;
            }
            tcp_seg* cseg = ooseq_copy(inseg, in.datagram_len);
            if (cseg == nullptr) {
                return false;
            }
            if (seq_gt(next->seqno + next->len, seqno)) {
                seg_trim(next, static_cast<uint16_t>(seqno - next->seqno));
            }
            cseg->next = nullptr;
            next->next = cseg;
            return extends;
        }
    }
    return false;
}

// Frees a segment taken off a queue because the peer acknowledged it, counting its data.
void release_acked(tcp_pcb* pcb, tcp_seg* seg) {
    const uint16_t clen = chain_clen(seg->p);
    LWTCP_ASSERT("pcb->snd_queuelen >= pbuf_clen(next->p)", pcb->snd_queuelen >= clen);
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - clen);
    pcb->in.recv_acked += seg->len;
    tcp_seg_free(seg);
    if (pcb->snd_queuelen != 0) {
        LWTCP_ASSERT("tcp_receive: valid queue length",
                     pcb->unacked != nullptr || pcb->unsent != nullptr);
    }
}

// Processes the ACK, the window and the data of a segment for a synchronised connection.
void tcp_receive(tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;
    tcp_seg* inseg = in.inseg;
    LWTCP_ASSERT("tcp_receive: wrong state", pcb->state >= ESTABLISHED);

    if (in.flags & HDR_SYN) {
        // A SYN takes the first sequence number; only the data after it matters here.
        in.flags &= static_cast<uint8_t>(~HDR_SYN);
        inseg->hdrflags &= static_cast<uint8_t>(~HDR_SYN);
        in.seqno += 1;
        inseg->seqno = in.seqno;
        in.tcplen -= 1;
    }

    if (in.flags & HDR_ACK) {
        const uint32_t right_wnd_edge = pcb->snd_wnd + pcb->snd_wl2;
        const uint32_t wnd = snd_wnd_scale(pcb, in.wnd);

        // Window update.
        if (seq_lt(pcb->snd_wl1, in.seqno) ||
            (pcb->snd_wl1 == in.seqno && seq_lt(pcb->snd_wl2, in.ackno)) ||
            (pcb->snd_wl2 == in.ackno && wnd > pcb->snd_wnd)) {
            pcb->snd_wnd = wnd;
            if (pcb->snd_wnd_max < pcb->snd_wnd) {
                pcb->snd_wnd_max = pcb->snd_wnd;
            }
            pcb->snd_wl1 = in.seqno;
            pcb->snd_wl2 = in.ackno;
            if (pcb->snd_wnd == 0) {
                if (pcb->persist_backoff == 0) {
                    pcb->persist_cnt = 0;
                    pcb->persist_backoff = 1;
                }
            } else if (pcb->persist_backoff > 0) {
                pcb->persist_backoff = 0;
            }
        }

        if (wan_active(pcb)) {
            // A tuned sender: what was acknowledged or selectively acknowledged, what is lost,
            // and the path model.
            wan_receive_ack(pcb);
        } else {
            // A duplicate ACK acknowledges nothing new, carries nothing, keeps the window, arrives
            // with data outstanding and equals the highest ACK seen.
            bool found_dupack = false;
            if (seq_leq(in.ackno, pcb->lastack)) {
                if (in.tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == right_wnd_edge &&
                    pcb->rtime >= 0 && pcb->lastack == in.ackno) {
                    found_dupack = true;
                    if (static_cast<uint8_t>(pcb->dupacks + 1) > pcb->dupacks) {
                        ++pcb->dupacks;
                    }
                    if (pcb->dupacks > 3) {
                        // Inflate the congestion window (unless it would overflow).
                        if (pcb->cwnd + pcb->mss > pcb->cwnd) {
                            pcb->cwnd += pcb->mss;
                        }
                    } else if (pcb->dupacks == 3) {
                        tcp_rexmit_fast(pcb);
                    }
                }
                if (!found_dupack) {
                    pcb->dupacks = 0;
                }
            } else if (seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
                // New data acknowledged.
                if (pcb->flags & TF_INFR) {
                    pcb->flags &= static_cast<uint16_t>(~TF_INFR);
                    pcb->cwnd = pcb->ssthresh;
                }
                pcb->nrtx = 0;
                pcb->rto = (pcb->sa >> 3) + pcb->sv;
                pcb->dupacks = 0;
                pcb->lastack = in.ackno;

                if (pcb->state >= ESTABLISHED) {
                    if (pcb->cwnd < pcb->ssthresh) {
                        if (pcb->cwnd + pcb->mss > pcb->cwnd) {
                            pcb->cwnd += pcb->mss;
                        }
                    } else {
                        const uint32_t new_cwnd =
                            pcb->cwnd + uint32_t{pcb->mss} * pcb->mss / pcb->cwnd;
                        if (new_cwnd > pcb->cwnd) {
                            pcb->cwnd = new_cwnd;
                        }
                    }
                }

                while (pcb->unacked != nullptr &&
                       seq_leq(pcb->unacked->seqno + seg_tcplen(pcb->unacked), in.ackno)) {
                    tcp_seg* next = pcb->unacked;
                    pcb->unacked = next->next;
                    release_acked(pcb, next);
                }
                // Restart the retransmission timer, or stop it when nothing is outstanding.
                pcb->rtime = pcb->unacked == nullptr ? -1 : 0;
                pcb->polltmr = 0;
            } else {
                // Acknowledges something never sent.
                tcp_send_empty_ack(pcb);
            }

            // Segments moved back to unsent by a retransmission may have been acknowledged already.
            while (
                pcb->unsent != nullptr &&
                seq_between(in.ackno, pcb->unsent->seqno + seg_tcplen(pcb->unsent), pcb->snd_nxt)) {
                tcp_seg* next = pcb->unsent;
                pcb->unsent = next->next;
                if (pcb->unsent == nullptr) {
                    pcb->unsent_oversize = 0;
                }
                release_acked(pcb, next);
            }
            pcb->snd_buf += in.recv_acked;

            // RTT estimation (Van Jacobson), when this ACK covers the timed segment.
            if (pcb->rttest != 0 && seq_lt(pcb->rtseq, in.ackno)) {
                int64_t m = static_cast<int32_t>(pcb->ticks - pcb->rttest);
                m = LWIP_MAX(int64_t{-(1 << 24)}, LWIP_MIN(m, int64_t{1 << 24}));
                m -= pcb->sa >> 3;
                pcb->sa += static_cast<int32_t>(m);
                if (m < 0) {
                    m = -m;
                }
                m -= pcb->sv >> 2;
                pcb->sv += static_cast<int32_t>(m);
                pcb->rto = (pcb->sa >> 3) + pcb->sv;
                pcb->rttest = 0;
            }
        }
    }

    // Data (or FIN), unless the peer's FIN was already taken.
    if (in.tcplen > 0 && pcb->state < CLOSE_WAIT) {
        // Trim the part we already have at the front.
        if (seq_between(pcb->rcv_nxt, in.seqno + 1, in.seqno + in.tcplen - 1)) {
            const uint32_t off = pcb->rcv_nxt - in.seqno;
            const uint32_t data_off = LWIP_MIN(off, uint32_t{inseg->len});
            pbuf_remove_header(inseg->p, data_off);
            inseg->len = static_cast<uint16_t>(inseg->len - data_off);
            in.seqno = pcb->rcv_nxt;
            inseg->seqno = in.seqno;
            in.tcplen = seg_tcplen(inseg);
        } else if (seq_lt(in.seqno, pcb->rcv_nxt)) {
            // Entirely old: a duplicate of something already handled.
            tcp_ack_now(pcb);
        }

        if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
            if (pcb->rcv_nxt == in.seqno) {
                // Next in sequence. Trim what lies beyond the window.
                uint32_t tcplen = seg_tcplen(inseg);
                if (tcplen > pcb->rcv_wnd) {
                    inseg->hdrflags &= static_cast<uint8_t>(~HDR_FIN);
                    seg_trim(inseg, static_cast<uint16_t>(pcb->rcv_wnd));
                    tcplen = seg_tcplen(inseg);
                }
                if (pcb->ooseq != nullptr) {
                    if (inseg->hdrflags & HDR_FIN) {
                        // An in-order FIN: whatever came out of order is now obsolete.
                        tcp_segs_free(pcb->ooseq);
                        pcb->ooseq = nullptr;
                    } else {
                        tcp_seg* next = pcb->ooseq;
                        // Drop queued segments that this one covers (taking their FIN).
                        while (next != nullptr &&
                               seq_geq(in.seqno + tcplen, next->seqno + next->len)) {
                            if (next->hdrflags & HDR_FIN) {
                                inseg->hdrflags |= HDR_FIN;
                                tcplen = seg_tcplen(inseg);
                            }
                            tcp_seg* prev = next;
                            next = next->next;
                            tcp_seg_free(prev);
                        }
                        // Trim this one where the next queued segment begins.
                        if (next != nullptr && seq_gt(in.seqno + tcplen, next->seqno)) {
                            inseg->hdrflags &= static_cast<uint8_t>(~HDR_FIN);
                            seg_trim(inseg, static_cast<uint16_t>(next->seqno - in.seqno));
                            tcplen = seg_tcplen(inseg);
                        }
                        pcb->ooseq = next;
                    }
                }

                pcb->rcv_nxt = in.seqno + tcplen;
                LWTCP_ASSERT("tcp_receive: tcplen > rcv_wnd", pcb->rcv_wnd >= tcplen);
                pcb->rcv_wnd -= tcplen;
                tcp_update_rcv_ann_wnd(pcb);

                if (inseg->p->tot_len > 0) {
                    in.recv_data = inseg->p;
                    inseg->p = nullptr;
                }
                if (inseg->hdrflags & HDR_FIN) {
                    in.recv_flags |= TF_GOT_FIN;
                }

                // Queued segments that are now in sequence follow.
                while (pcb->ooseq != nullptr && pcb->ooseq->seqno == pcb->rcv_nxt) {
                    tcp_seg* cseg = pcb->ooseq;
                    const uint32_t clen = seg_tcplen(cseg);
                    if (clen > pcb->rcv_wnd) {
                        // Cannot happen for data queued inside the window; drop rather than
                        // overrun.
                        tcp_segs_free(pcb->ooseq);
                        pcb->ooseq = nullptr;
                        break;
                    }
                    pcb->rcv_nxt += clen;
                    pcb->rcv_wnd -= clen;
                    tcp_update_rcv_ann_wnd(pcb);
                    if (cseg->p->tot_len > 0) {
                        if (in.recv_data != nullptr) {
                            chain_cat(in.recv_data, cseg->p);
                        } else {
                            in.recv_data = cseg->p;
                        }
                        cseg->p = nullptr;
                    }
                    if (cseg->hdrflags & HDR_FIN) {
                        in.recv_flags |= TF_GOT_FIN;
                        if (pcb->state == ESTABLISHED) {
                            pcb->state = CLOSE_WAIT;
                        }
                    }
                    pcb->ooseq = cseg->next;
                    tcp_seg_free(cseg);
                }

                // Data that fills a hole is acknowledged at once on a tuned connection, so the
                // sender learns of it a delayed-ACK period earlier.
                if (pcb->wan != nullptr && pcb->ooseq != nullptr) {
                    tcp_ack_now(pcb);
                } else {
                    tcp_ack_data(pcb);
                }
            } else {
                // Out of sequence: acknowledge at once (a duplicate ACK for the sender) and keep
                // it. A tuned connection keeps it first, so that its SACK blocks name it. With
                // selective acknowledgements in use, data that only extends the highest run held
                // is acknowledged as in-order data is (every fourth segment, or when a hold ends):
                // the next acknowledgement names that run first anyway, and such a peer finds
                // losses from what was delivered, not by counting duplicates.
                if (pcb->wan != nullptr) {
                    const bool extends = tcp_queue_ooseq(pcb);
                    wan_ooseq_arrived(pcb, in.seqno);
                    if (extends && wan_sack_in_use(pcb)) {
                        tcp_ack_data(pcb);
                    } else {
                        tcp_send_empty_ack(pcb);
                    }
                } else {
                    tcp_send_empty_ack(pcb);
                    tcp_queue_ooseq(pcb);
                }
            }
        } else {
            // Outside the window.
            tcp_send_empty_ack(pcb);
        }
    } else if (!seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
        // Empty segments outside the window are acknowledged.
        tcp_ack_now(pcb);
    }
}

// Runs the state machine for a segment of a connection that is neither LISTEN, TIME_WAIT nor
// CLOSED. ERR_ABRT: the user ended the connection in a callback, or the accept failed.
err_t tcp_process(tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;

    if (in.flags & HDR_RST) {
        bool acceptable = false;
        if (pcb->state == SYN_SENT) {
            // Acceptable when it acknowledges our SYN.
            acceptable = in.ackno == pcb->snd_nxt;
        } else if (in.seqno == pcb->rcv_nxt) {
            acceptable = true;
        } else if (seq_between(in.seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            // In the window but not exact: answer with an ACK (RST spoofing protection).
            tcp_ack_now(pcb);
        }
        if (acceptable) {
            in.recv_flags |= TF_RESET;
            pcb->flags &= static_cast<uint16_t>(~TF_ACK_DELAY);
            return ERR_RST;
        }
        return ERR_OK;
    }

    if ((in.flags & HDR_SYN) && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
        // A new connection attempt after the peer restarted.
        tcp_ack_now(pcb);
        return ERR_OK;
    }

    if (!(pcb->flags & TF_RXCLOSED)) {
        pcb->tmr = pcb->ticks;
    }
    pcb->keep_cnt_sent = 0;

    tcp_parseopt(pcb, pcb->state == SYN_SENT);

    switch (pcb->state) {
        case SYN_SENT:
            if ((in.flags & HDR_ACK) && (in.flags & HDR_SYN) && in.ackno == pcb->lastack + 1) {
                pcb->rcv_nxt = in.seqno + 1;
                pcb->rcv_ann_right_edge = pcb->rcv_nxt;
                pcb->lastack = in.ackno;
                // The window field of a SYN-ACK is never scaled (RFC 7323).
                pcb->snd_wnd = in.wnd;
                pcb->snd_wnd_max = pcb->snd_wnd;
                pcb->snd_wl1 = in.seqno - 1;  // forces the next window update
                pcb->state = ESTABLISHED;
                pcb->ssthresh = 10u * pcb->mss;
                pcb->cwnd = LWIP_MIN(4u * pcb->mss, LWIP_MAX(2u * pcb->mss, 4380u));

                // The SYN leaves the queues.
                tcp_seg* rseg = pcb->unacked;
                if (rseg == nullptr) {
                    // tcp_output may have failed in tcp_rexmit_rto: the SYN is still unsent.
                    rseg = pcb->unsent;
                    LWTCP_ASSERT("no segment to free", rseg != nullptr);
                    pcb->unsent = rseg->next;
                } else {
                    pcb->unacked = rseg->next;
                }
                const uint16_t clen = chain_clen(rseg->p);
                LWTCP_ASSERT("pcb->snd_queuelen > 0", pcb->snd_queuelen >= clen);
                pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - clen);
                tcp_seg_free(rseg);
                if (pcb->unacked == nullptr) {
                    pcb->rtime = -1;
                } else {
                    pcb->rtime = 0;
                    pcb->nrtx = 0;
                }

                err_t err = ERR_OK;
                if (pcb->connected != nullptr) {
                    err = pcb->connected(pcb->callback_arg, pcb, ERR_OK);
                }
                if (err == ERR_ABRT || pcb_gone(pcb)) {
                    return ERR_ABRT;
                }
                tcp_ack_now(pcb);
            } else if (in.flags & HDR_ACK) {
                // A half-open connection: reset it and send the SYN again now (within the SYN
                // limit).
                tcp_rst(in.ackno, in.seqno + in.tcplen);
                if (pcb->nrtx < kSynMaxRtx) {
                    pcb->rtime = 0;
                    tcp_rexmit_rto(pcb);
                }
            }
            break;

        case SYN_RCVD:
            if (in.flags & HDR_ACK) {
                if (seq_between(in.ackno, pcb->lastack + 1, pcb->snd_nxt)) {
                    pcb->state = ESTABLISHED;
                    // Without an accept callback nobody would own the connection: abort it.
                    err_t err = ERR_ARG;
                    if (pcb->accept != nullptr) {
                        err = pcb->accept(pcb->callback_arg, pcb, ERR_OK);
                    }
                    if (pcb_gone(pcb)) {
                        return ERR_ABRT;
                    }
                    if (err != ERR_OK) {
                        if (err != ERR_ABRT) {
                            tcp_abort(pcb);
                        }
                        return ERR_ABRT;
                    }
                    // Data that came with this ACK goes on to the user as well.
                    tcp_receive(pcb);
                    pcb->cwnd = LWIP_MIN(4u * pcb->mss, LWIP_MAX(2u * pcb->mss, 4380u));
                    if (in.recv_flags & TF_GOT_FIN) {
                        tcp_ack_now(pcb);
                        pcb->state = CLOSE_WAIT;
                    }
                } else {
                    // Wrong acknowledgement number.
                    tcp_rst(in.ackno, in.seqno + in.tcplen);
                }
            } else if ((in.flags & HDR_SYN) && in.seqno == pcb->rcv_nxt - 1) {
                // The SYN again: send the SYN-ACK again.
                tcp_rexmit(pcb);
            }
            break;

        case CLOSE_WAIT:
        case ESTABLISHED:
            tcp_receive(pcb);
            if (in.recv_flags & TF_GOT_FIN) {
                // Passive close.
                tcp_ack_now(pcb);
                pcb->state = CLOSE_WAIT;
            }
            break;

        case FIN_WAIT_1:
            tcp_receive(pcb);
            if (in.recv_flags & TF_GOT_FIN) {
                if ((in.flags & HDR_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                    tcp_ack_now(pcb);
                    tcp_pcb_purge(pcb);
                    pcb->state = TIME_WAIT;
                } else {
                    tcp_ack_now(pcb);
                    pcb->state = CLOSING;
                }
            } else if ((in.flags & HDR_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                pcb->state = FIN_WAIT_2;
            }
            break;

        case FIN_WAIT_2:
            tcp_receive(pcb);
            if (in.recv_flags & TF_GOT_FIN) {
                tcp_ack_now(pcb);
                tcp_pcb_purge(pcb);
                pcb->state = TIME_WAIT;
            }
            break;

        case CLOSING:
            tcp_receive(pcb);
            if ((in.flags & HDR_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                tcp_pcb_purge(pcb);
                pcb->state = TIME_WAIT;
            }
            break;

        case LAST_ACK:
            tcp_receive(pcb);
            if ((in.flags & HDR_ACK) && in.ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                in.recv_flags |= TF_CLOSED;
            }
            break;

        default:
            break;
    }
    return ERR_OK;
}

// Marks the last pbuf of a chain as carrying the peer's FIN.
void mark_fin(pbuf* p) {
    while (p->next != nullptr) {
        p = p->next;
    }
    p->flags |= PBUF_FLAG_TCP_FIN;
}

bool last_has_fin(const pbuf* p) {
    while (p->next != nullptr) {
        p = p->next;
    }
    return (p->flags & PBUF_FLAG_TCP_FIN) != 0;
}

void tcp_input_segment(pbuf* p, tcp_pcb* pcb) {
    tcp_input_state& in = pcb->in;
    tcp_seg* inseg = in.inseg;

    // The header and its options must be contiguous; the kit's datagrams always are.
    if (p->next != nullptr) {
        pbuf* q = pbuf_coalesce(p, PBUF_RAW);
        if (q == p) {
            pbuf_free(p);
            return;
        }
        p = q;
    }
    if (p->len < kHeaderLen) {
        pbuf_free(p);
        return;
    }
    const auto* hdr = static_cast<const uint8_t*>(p->payload);
    const uint16_t hdrlen = static_cast<uint16_t>((hdr[OFF_HDRLEN] >> 4) * 4);
    if (hdrlen < kHeaderLen || hdrlen > p->tot_len) {
        pbuf_free(p);
        return;
    }
    in.datagram_len = p->tot_len;
    in.hdr = hdr;
    in.optlen = static_cast<uint16_t>(hdrlen - kHeaderLen);
    in.optidx = 0;
    in.seqno = get32(hdr + OFF_SEQ);
    in.ackno = get32(hdr + OFF_ACK);
    in.wnd = get16(hdr + OFF_WND);
    in.flags = hdr[OFF_FLAGS] & 0x3F;
    // The header stays readable in the buffer in front of the payload.
    pbuf_remove_header(p, hdrlen);
    in.tcplen = p->tot_len + ((in.flags & (HDR_FIN | HDR_SYN)) ? 1u : 0u);
    in.recv_data = nullptr;
    in.recv_flags = 0;
    in.recv_acked = 0;
    in.sack_count = 0;

    if (pcb->state == CLOSED) {
        // Not started, or over: nothing to talk about.
        pbuf_free(p);
        return;
    }
    if (pcb->state == TIME_WAIT) {
        tcp_timewait_input(pcb);
        pbuf_free(p);
        return;
    }
    if (pcb->state == LISTEN) {
        tcp_listen_input(pcb);
        pbuf_free(p);
        return;
    }

    inseg->next = nullptr;
    inseg->len = p->tot_len;
    inseg->p = p;
    inseg->seqno = in.seqno;
    inseg->hdrflags = in.flags;
    inseg->optflags = 0;
    inseg->hdrlen = 0;
    if (in.flags & HDR_PSH) {
        p->flags |= PBUF_FLAG_PUSH;
    }

    if (pcb->refused_data != nullptr) {
        if (tcp_process_refused_data(pcb) == ERR_ABRT ||
            (pcb->refused_data != nullptr && in.tcplen > 0)) {
            // Still refused and this segment carries data: drop it. A zero-window probe gets the
            // current state back.
            if (!pcb_gone(pcb) && pcb->rcv_ann_wnd == 0) {
                tcp_send_empty_ack(pcb);
            }
            goto aborted;
        }
    }

    {
        pcb->in_input = true;
        const err_t err = tcp_process(pcb);
        if (err == ERR_ABRT || pcb->free_pending) {
            goto aborted;
        }

        if (in.recv_flags & TF_RESET) {
            pcb->in_input = false;
            tcp_remove_and_report(pcb, ERR_RST);
            goto aborted;
        }
        if (pcb->state == CLOSED) {
            goto aborted;
        }

        // Acknowledged bytes: the send buffer has room again.
        uint32_t acked = in.recv_acked;
        in.recv_acked = 0;
        while (acked > 0) {
            const uint16_t acked16 = static_cast<uint16_t>(LWIP_MIN(acked, 0xFFFFu));
            acked -= acked16;
            err_t serr = ERR_OK;
            if (pcb->sent != nullptr) {
                serr = pcb->sent(pcb->callback_arg, pcb, acked16);
            }
            if (serr == ERR_ABRT || pcb_gone(pcb)) {
                goto aborted;
            }
        }

        if (in.recv_flags & TF_CLOSED) {
            // Closed completely. The user hears of it unless they closed the receive side.
            pcb->in_input = false;
            if (!(pcb->flags & TF_RXCLOSED)) {
                tcp_remove_and_report(pcb, ERR_CLSD);
            } else {
                tcp_pcb_remove(pcb);
            }
            goto aborted;
        }

        if (in.recv_data != nullptr) {
            pbuf* data = in.recv_data;
            in.recv_data = nullptr;
            if (pcb->flags & TF_RXCLOSED) {
                // Data after the user closed the receive side: abort so the peer learns not
                // everything was read.
                pbuf_free(data);
                pcb->in_input = false;
                tcp_abort(pcb);
                goto aborted;
            }
            if (tcp_deliver(pcb, data) == ERR_ABRT) {
                goto aborted;
            }
        }

        if (in.recv_flags & TF_GOT_FIN) {
            if (pcb->refused_data != nullptr) {
                // Delivered after the refused data.
                mark_fin(pcb->refused_data);
            } else if (!(pcb->flags & TF_RXCLOSED)) {
                if (tcp_deliver_fin(pcb) == ERR_ABRT) {
                    goto aborted;
                }
            }
        }

        pcb->in_input = false;
        tcp_output(pcb);
    }

aborted:
    pcb->in_input = false;
    if (in.recv_data != nullptr) {
        pbuf_free(in.recv_data);
        in.recv_data = nullptr;
    }
    if (inseg->p != nullptr) {
        pbuf_free(inseg->p);
        inseg->p = nullptr;
    }
}

}  // namespace

// --- Delivery
// -------------------------------------------------------------------------------------

void chain_cat(pbuf* h, pbuf* t) {
    pbuf* q = h;
    for (;;) {
        q->tot_len = static_cast<u16_t>(sat16_add(q->tot_len, t->tot_len));
        if (q->next == nullptr) {
            break;
        }
        q = q->next;
    }
    q->next = t;
}

pbuf* chain_split_64k(pbuf* p) {
    uint32_t front = 0;
    pbuf* last = nullptr;
    pbuf* q = p;
    while (q != nullptr && front + q->len <= 0xFFFF) {
        front += q->len;
        last = q;
        q = q->next;
    }
    pbuf* rest = q;
    if (last != nullptr) {
        last->next = nullptr;
    }
    // Exact totals for the front part.
    uint32_t remaining = front;
    for (pbuf* r = p; r != nullptr; r = r->next) {
        r->tot_len = static_cast<u16_t>(remaining);
        remaining -= r->len;
    }
    // The rest may still exceed 16 bits; it is split again before use.
    if (rest != nullptr) {
        uint32_t total = 0;
        for (pbuf* r = rest; r != nullptr; r = r->next) {
            total += r->len;
        }
        for (pbuf* r = rest; r != nullptr; r = r->next) {
            r->tot_len = static_cast<u16_t>(LWIP_MIN(total, 0xFFFFu));
            total -= r->len;
        }
    }
    return rest;
}

err_t tcp_deliver(tcp_pcb* pcb, pbuf* data) {
    while (data != nullptr) {
        if (pcb->flags & TF_RXCLOSED) {
            // The user closed the receive side during an earlier piece: the rest is not wanted.
            pbuf_free(data);
            return ERR_OK;
        }
        pbuf* rest = chain_split_64k(data);
        err_t err;
        if (pcb->recv != nullptr) {
            err = pcb->recv(pcb->callback_arg, pcb, data, ERR_OK);
        } else {
            err = tcp_recv_null(nullptr, pcb, data, ERR_OK);
        }
        if (pcb_gone(pcb)) {
            if (err != ERR_OK) {
                pbuf_free(data);
            }
            if (rest != nullptr) {
                pbuf_free(rest);
            }
            return ERR_ABRT;
        }
        if (err != ERR_OK) {
            // Refused: kept and offered again at the next fast tick.
            if (rest != nullptr) {
                chain_cat(data, rest);
            }
            pcb->refused_data = data;
            return ERR_INPROGRESS;
        }
        data = rest;
    }
    return ERR_OK;
}

err_t tcp_deliver_fin(tcp_pcb* pcb) {
    // The user will not call tcp_recved for the FIN's sequence number.
    if (pcb->rcv_wnd != wnd_max(pcb)) {
        ++pcb->rcv_wnd;
    }
    err_t err = ERR_OK;
    if (pcb->recv != nullptr) {
        err = pcb->recv(pcb->callback_arg, pcb, nullptr, ERR_OK);
    }
    return err == ERR_ABRT || pcb_gone(pcb) ? ERR_ABRT : ERR_OK;
}

err_t tcp_process_refused_data(tcp_pcb* pcb) {
    pbuf* data = pcb->refused_data;
    if (data == nullptr) {
        return ERR_OK;
    }
    pcb->refused_data = nullptr;
    // Taken before the user owns the buffers.
    const bool fin = last_has_fin(data);
    const err_t err = tcp_deliver(pcb, data);
    if (err != ERR_OK) {
        return err;
    }
    if (fin && !(pcb->flags & TF_RXCLOSED)) {
        return tcp_deliver_fin(pcb);
    }
    return ERR_OK;
}

void tcp_input(pbuf* p, tcp_pcb* pcb) {
    if (p == nullptr) {
        return;
    }
    if (pcb == nullptr || pcb->free_pending) {
        pbuf_free(p);
        return;
    }
    LWTCP_ASSERT("tcp_input: called again for a connection inside its own input", !pcb->in_input);
    BusyScope busy(pcb);
    tcp_input_segment(p, pcb);
}

}  // namespace lwtcp
