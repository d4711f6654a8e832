// Output: queueing written data and control segments, sending what the windows allow,
// retransmissions, probes and empty ACKs. Every segment leaves through the connection's output
// function.

#include "tcp_priv.h"

#include <cstring>

namespace lwtcp {

namespace {

// Hands a finished segment to the user's output function. A record closed during a callback
// sends nothing more.
err_t emit(tcp_pcb* pcb, pbuf* p) {
    if (pcb->free_pending) {
        return ERR_OK;
    }
    LWTCP_ASSERT("tcp output function not set (tcp_outputfunc)", pcb->output != nullptr);
    return pcb->output(pcb, p);
}

size_t mem_align(size_t n) {
    return (n + 7u) & ~size_t{7};
}

// Writes the fixed header fields of an outgoing segment (ACK number, window and checksum are
// written when it is sent).
void write_header(uint8_t* h, uint32_t seqno, uint16_t optlen, uint8_t flags) {
    put32(h + OFF_SEQ, seqno);
    put32(h + OFF_ACK, 0);
    h[OFF_HDRLEN] = static_cast<uint8_t>(((kHeaderLen + optlen) / 4) << 4);
    h[OFF_FLAGS] = flags;
    put16(h + OFF_WND, 0);
    put16(h + OFF_CHKSUM, 0);
    put16(h + OFF_URGP, 0);
}

// Window field for a segment without the window-scale option.
uint16_t announced_wnd(const tcp_pcb* pcb) {
    return static_cast<uint16_t>(LWIP_MIN(rcv_wnd_scale(pcb, pcb->rcv_ann_wnd), 0xFFFFu));
}

// A header-only segment (plus `datalen` bytes) with the ACK flag, for empty ACKs, probes and
// keep-alives. Announces the current window.
pbuf* tcp_output_alloc_header(tcp_pcb* pcb, uint16_t datalen, uint32_t seqno) {
    // A tuned connection tells what it holds out of order (at most 40 option bytes).
    uint8_t sack[40];
    const uint16_t optlen =
        datalen == 0 && pcb->ooseq != nullptr ? wan_sack_option(pcb, sack, sizeof sack) : 0;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(kHeaderLen + optlen + datalen), PBUF_RAM);
    if (p == nullptr) {
        return nullptr;
    }
    auto* h = static_cast<uint8_t*>(p->payload);
    write_header(h, seqno, optlen, HDR_ACK);
    if (optlen > 0) {
        std::memcpy(h + kHeaderLen, sack, optlen);
    }
    put32(h + OFF_ACK, pcb->rcv_nxt);
    pcb->segs_unacked = 0;
    put16(h + OFF_WND, announced_wnd(pcb));
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;
    return p;
}

// Allocates a pbuf for `length` bytes after `hdr` header bytes, with room behind the data for
// later writes when more data is likely to follow (lwIP's oversize). The pbuf is trimmed to
// hdr + length; `oversize` gets the spare room.
pbuf* tcp_pbuf_prealloc(uint16_t hdr, uint16_t length, uint16_t max_length, uint16_t* oversize,
                        const tcp_pcb* pcb, uint8_t apiflags, bool first_seg) {
    size_t alloc = length;
    if (length < max_length) {
        if ((apiflags & TCP_WRITE_FLAG_MORE) ||
            (!(pcb->flags & TF_NODELAY) &&
             (!first_seg || pcb->unsent != nullptr || pcb->unacked != nullptr))) {
            alloc = LWIP_MIN(size_t{max_length}, mem_align(size_t{length} + kTcpOversize));
        }
    }
    pbuf* p = seg_buf_alloc(static_cast<uint16_t>(hdr + length), hdr + alloc);
    if (p == nullptr) {
        return nullptr;
    }
    *oversize = static_cast<uint16_t>(alloc - length);
    return p;
}

// A new queued segment over `p`, whose first `kHeaderLen + optlen` bytes are the header.
tcp_seg* tcp_create_segment(pbuf* p, uint8_t flags, uint32_t seqno, uint8_t optflags) {
    auto* seg = static_cast<tcp_seg*>(std::calloc(1, sizeof(tcp_seg)));
    if (seg == nullptr) {
        pbuf_free(p);
        return nullptr;
    }
    const uint16_t optlen = seg_optlen(optflags);
    seg->optflags = optflags;
    seg->next = nullptr;
    seg->p = p;
    seg->hdrlen = static_cast<uint8_t>(kHeaderLen + optlen);
    LWTCP_ASSERT("p->tot_len >= header", p->tot_len >= seg->hdrlen);
    seg->len = static_cast<uint16_t>(p->tot_len - seg->hdrlen);
    seg->seqno = seqno;
    seg->hdrflags = flags;
    write_header(static_cast<uint8_t*>(p->payload), seqno, optlen, flags);
    return seg;
}

bool tcp_do_output_nagle(const tcp_pcb* pcb) {
    return pcb->unacked == nullptr || (pcb->flags & (TF_NODELAY | TF_INFR)) ||
           (pcb->unsent != nullptr &&
            (pcb->unsent->next != nullptr || pcb->unsent->len >= pcb->mss)) ||
           pcb->snd_buf == 0 || pcb->snd_queuelen >= snd_queuelen_max(pcb);
}

uint16_t mss_local_of(const tcp_pcb* pcb) {
    // Segments stay within the send MSS and half the largest window the peer announced.
    uint32_t mss_local = LWIP_MIN(uint32_t{pcb->mss}, LWIP_MIN(pcb->snd_wnd_max / 2, 0xFFFFu));
    if (mss_local == 0) {
        mss_local = pcb->mss;
    }
    return static_cast<uint16_t>(mss_local);
}

err_t tcp_write_checks(tcp_pcb* pcb, uint16_t len) {
    if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT &&
        pcb->state != SYN_RCVD) {
        return ERR_CONN;
    }
    if (len == 0) {
        return ERR_OK;
    }
    if (len > pcb->snd_buf) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    if (pcb->snd_queuelen >= snd_queuelen_max(pcb)) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    if (pcb->snd_queuelen != 0) {
        LWTCP_ASSERT("tcp_write: pbufs on queue => at least one queue non-empty",
                     pcb->unacked != nullptr || pcb->unsent != nullptr);
    } else {
        LWTCP_ASSERT("tcp_write: no pbufs on queue => both queues empty",
                     pcb->unacked == nullptr && pcb->unsent == nullptr);
    }
    return ERR_OK;
}

tcp_seg* last_of(tcp_seg* seg) {
    while (seg->next != nullptr) {
        seg = seg->next;
    }
    return seg;
}

}  // namespace

err_t tcp_output_segment(tcp_seg* seg, tcp_pcb* pcb) {
    auto* h = static_cast<uint8_t*>(seg->p->payload);
    put32(h + OFF_ACK, pcb->rcv_nxt);
    pcb->segs_unacked = 0;
    if (seg->optflags & TF_SEG_OPTS_WND_SCALE) {
        // The window of a segment carrying the window-scale option (a SYN) is never scaled; it goes
        // out as the low 16 bits of the announced window (a tuned connection, whose window is
        // larger, announces as much of it as 16 bits hold).
        put16(h + OFF_WND, pcb->wan != nullptr
                               ? static_cast<uint16_t>(LWIP_MIN(pcb->rcv_ann_wnd, 0xFFFFu))
                               : static_cast<uint16_t>(pcb->rcv_ann_wnd));
    } else {
        put16(h + OFF_WND, announced_wnd(pcb));
    }
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + pcb->rcv_ann_wnd;

    uint8_t* opts = h + kHeaderLen;
    if (seg->optflags & TF_SEG_OPTS_MSS) {
        // MSS option, kind 2, length 4.
        opts[0] = 2;
        opts[1] = 4;
        put16(opts + 2, kMssOption);
        opts += 4;
    }
    if (seg->optflags & TF_SEG_OPTS_WND_SCALE) {
        // NOP, window scale (kind 3, length 3, shift).
        opts[0] = 1;
        opts[1] = 3;
        opts[2] = 3;
        opts[3] = kRcvScale;
        opts += 4;
    }
    if (seg->optflags & TF_SEG_OPTS_SACK_PERM) {
        // NOP, NOP, SACK permitted (kind 4, length 2).
        opts[0] = 1;
        opts[1] = 1;
        opts[2] = 4;
        opts[3] = 2;
    }
    h[OFF_FLAGS] = seg->hdrflags;

    if (pcb->rtime < 0) {
        pcb->rtime = 0;
    }
    if (pcb->rttest == 0) {
        pcb->rttest = pcb->ticks;
        pcb->rtseq = seg->seqno;
    }
    tcp_set_checksum(seg->p);
    return emit(pcb, seg->p);
}

namespace {

// The ones'-complement sum of the bytes as 16-bit words in memory order (RFC 1071), eight bytes
// at a time, not yet folded.
uint64_t add_words(const uint8_t* data, size_t length, uint64_t acc) {
    const auto add = [&acc](uint64_t word) {
        acc += word;
        acc += acc < word ? 1 : 0;  // the end-around carry
    };
    for (; length >= 8; data += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, data, 8);
        add(word);
    }
    if (length > 0) {
        uint64_t word = 0;
        std::memcpy(&word, data, length);  // the odd byte in the first half of its word
        add(word);
    }
    return acc;
}

uint16_t fold(uint64_t acc) {
    acc = (acc >> 32) + (acc & 0xFFFFFFFFu);
    acc = (acc >> 32) + (acc & 0xFFFFFFFFu);
    acc = (acc >> 16) + (acc & 0xFFFFu);
    acc = (acc >> 16) + (acc & 0xFFFFu);
    return static_cast<uint16_t>(acc);
}

}  // namespace

void tcp_set_checksum(pbuf* p) {
    auto* h = static_cast<uint8_t*>(p->payload);
    h[OFF_CHKSUM] = 0;
    h[OFF_CHKSUM + 1] = 0;
    // The sum of the segment in memory order; a piece that starts at an odd offset has its
    // bytes in the other halves of the words, so its sum is byte-swapped before it is added.
    uint32_t acc = 0;
    size_t offset = 0;
    for (const pbuf* q = p; q != nullptr; q = q->next) {
        uint16_t piece = fold(add_words(static_cast<const uint8_t*>(q->payload), q->len, 0));
        if ((offset & 1u) != 0) {
            piece = static_cast<uint16_t>((piece >> 8) | (piece << 8));
        }
        acc += piece;
        offset += q->len;
    }
    // The two pseudo-header words are added in the same order.
    acc += lwip_htons(6);
    acc += lwip_htons(p->tot_len);
    acc = (acc >> 16) + (acc & 0xFFFFu);
    acc = (acc >> 16) + (acc & 0xFFFFu);
    const auto chksum = static_cast<uint16_t>(~acc);
    std::memcpy(h + OFF_CHKSUM, &chksum, 2);
}

err_t tcp_write(tcp_pcb* pcb, const void* arg, uint16_t len, uint8_t apiflags) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    if (arg == nullptr && len > 0) {
        return ERR_ARG;
    }
    if (pcb->free_pending) {
        return ERR_CONN;
    }
    const err_t cerr = tcp_write_checks(pcb, len);
    if (cerr != ERR_OK) {
        return cerr;
    }
    if (len == 0) {
        return ERR_OK;
    }
    if (wan_active(pcb)) {
        wan_app_write(pcb);
    }

    const auto* data = static_cast<const uint8_t*>(arg);
    uint16_t queuelen = pcb->snd_queuelen;
    const uint16_t mss_local = mss_local_of(pcb);
    uint16_t pos = 0;
    tcp_seg* queue = nullptr;
    tcp_seg* prev_seg = nullptr;
    tcp_seg* seg = nullptr;
    tcp_seg* last_unsent = nullptr;
    pbuf* concat_p = nullptr;
    uint16_t oversize = 0;
    uint16_t oversize_used = 0;

    if (pcb->unsent != nullptr) {
        last_unsent = wan_unsent_tail(pcb);
        if (last_unsent == nullptr) {
            last_unsent = last_of(pcb->unsent);
        }
        // Room left in the last unsent segment.
        const uint32_t used = uint32_t{last_unsent->len} + seg_optlen(last_unsent->optflags);
        uint16_t space = static_cast<uint16_t>(mss_local > used ? mss_local - used : 0);

        // Phase 1: copy into the spare room behind the last unsent segment's data.
        oversize = pcb->unsent_oversize;
        if (oversize > 0) {
            seg = last_unsent;
            oversize_used = LWIP_MIN(space, LWIP_MIN(oversize, len));
            pos = static_cast<uint16_t>(pos + oversize_used);
            oversize = static_cast<uint16_t>(oversize - oversize_used);
            space = static_cast<uint16_t>(space - oversize_used);
        }
        // Phase 2: chain a new pbuf to the last unsent segment (not to SYN or FIN segments).
        if (pos < len && space > 0 && last_unsent->len > 0 &&
            !(last_unsent->hdrflags & (HDR_SYN | HDR_FIN))) {
            const uint16_t seglen = LWIP_MIN(space, static_cast<uint16_t>(len - pos));
            seg = last_unsent;
            concat_p = tcp_pbuf_prealloc(0, seglen, space, &oversize, pcb, apiflags, true);
            if (concat_p == nullptr) {
                goto memerr;
            }
            std::memcpy(concat_p->payload, data + pos, seglen);
            queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(concat_p));
            pos = static_cast<uint16_t>(pos + seglen);
        }
    } else {
        pcb->unsent_oversize = 0;
    }

    // Phase 3: new segments.
    while (pos < len) {
        const uint16_t left = static_cast<uint16_t>(len - pos);
        const uint16_t seglen = LWIP_MIN(left, mss_local);
        pbuf* p = tcp_pbuf_prealloc(kHeaderLen, seglen, mss_local, &oversize, pcb, apiflags,
                                    queue == nullptr);
        if (p == nullptr) {
            goto memerr;
        }
        std::memcpy(static_cast<uint8_t*>(p->payload) + kHeaderLen, data + pos, seglen);
        queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(p));
        if (queuelen > snd_queuelen_max(pcb)) {
            pbuf_free(p);
            goto memerr;
        }
        seg = tcp_create_segment(p, 0, pcb->snd_lbb + pos, 0);
        if (seg == nullptr) {
            goto memerr;
        }
        if (queue == nullptr) {
            queue = seg;
        } else {
            prev_seg->next = seg;
        }
        prev_seg = seg;
        pos = static_cast<uint16_t>(pos + seglen);
    }

    // Every allocation succeeded: commit.
    if (oversize_used > 0) {
        for (pbuf* p = last_unsent->p; p != nullptr; p = p->next) {
            p->tot_len = static_cast<u16_t>(p->tot_len + oversize_used);
            if (p->next == nullptr) {
                std::memcpy(static_cast<uint8_t*>(p->payload) + p->len, data, oversize_used);
                p->len = static_cast<u16_t>(p->len + oversize_used);
            }
        }
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + oversize_used);
    }
    pcb->unsent_oversize = oversize;
    if (concat_p != nullptr) {
        pbuf_cat(last_unsent->p, concat_p);
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + concat_p->tot_len);
    }
    if (last_unsent == nullptr) {
        pcb->unsent = queue;
    } else {
        last_unsent->next = queue;
    }
    pcb->snd_lbb += len;
    pcb->snd_buf -= len;
    pcb->snd_queuelen = queuelen;
    wan_note_unsent_tail(pcb, prev_seg != nullptr ? prev_seg : last_unsent);
    if (pcb->snd_queuelen != 0) {
        LWTCP_ASSERT("tcp_write: valid queue length",
                     pcb->unacked != nullptr || pcb->unsent != nullptr);
    }
    // Push at the end of the write.
    if (seg != nullptr && !(apiflags & TCP_WRITE_FLAG_MORE)) {
        seg->hdrflags |= HDR_PSH;
    }
    return ERR_OK;

memerr:
    pcb->flags |= TF_NAGLEMEMERR;
    if (concat_p != nullptr) {
        pbuf_free(concat_p);
    }
    tcp_segs_free(queue);
    return ERR_MEM;
}

err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags) {
    LWTCP_ASSERT("tcp_enqueue_flags: need either TCP_SYN or TCP_FIN in flags",
                 (flags & (HDR_SYN | HDR_FIN)) != 0);
    if (pcb->snd_queuelen >= snd_queuelen_max(pcb)) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    uint8_t optflags = 0;
    if (flags & HDR_SYN) {
        optflags = TF_SEG_OPTS_MSS;
        // A SYN-ACK carries the window-scale option only when the peer's SYN did.
        if (pcb->state != SYN_RCVD || (pcb->flags & TF_WND_SCALE)) {
            optflags |= TF_SEG_OPTS_WND_SCALE;
        }
        if (wan_offer_sack(pcb)) {
            optflags |= TF_SEG_OPTS_SACK_PERM;
        }
    }
    const uint16_t optlen = seg_optlen(optflags);
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(kHeaderLen + optlen), PBUF_RAM);
    if (p == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    tcp_seg* seg = tcp_create_segment(p, flags, pcb->snd_lbb, optflags);
    if (seg == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    if (pcb->unsent == nullptr) {
        pcb->unsent = seg;
    } else {
        last_of(pcb->unsent)->next = seg;
    }
    // The new tail has no spare room.
    pcb->unsent_oversize = 0;
    // SYN and FIN take one sequence number each.
    pcb->snd_lbb++;
    if (flags & HDR_FIN) {
        pcb->flags |= TF_FIN;
    }
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
    return ERR_OK;
}

err_t tcp_send_fin(tcp_pcb* pcb) {
    // Put the FIN on the last unsent segment when it has no SYN, FIN or RST.
    if (pcb->unsent != nullptr) {
        tcp_seg* last = last_of(pcb->unsent);
        if ((last->hdrflags & (HDR_SYN | HDR_FIN | HDR_RST)) == 0) {
            last->hdrflags |= HDR_FIN;
            pcb->snd_lbb++;
            pcb->unsent_oversize = 0;
            pcb->flags |= TF_FIN;
            return ERR_OK;
        }
    }
    return tcp_enqueue_flags(pcb, HDR_FIN);
}

err_t tcp_output(tcp_pcb* pcb) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    LWTCP_ASSERT("don't call tcp_output for listen-pcbs", pcb->state != LISTEN);
    if (pcb->state == CLOSED || pcb->free_pending) {
        return ERR_OK;
    }
    // Inside input processing the segment is finished first; input calls us at the end.
    if (pcb->in_input) {
        return ERR_OK;
    }
    if (wan_active(pcb)) {
        return wan_output(pcb);
    }

    const uint32_t wnd = LWIP_MIN(pcb->snd_wnd, pcb->cwnd);
    tcp_seg* seg = pcb->unsent;

    // An ACK is due and no data will carry it: send it alone.
    if ((pcb->flags & TF_ACK_NOW) &&
        (seg == nullptr || seg->seqno - pcb->lastack + seg->len > wnd)) {
        return tcp_send_empty_ack(pcb);
    }

    tcp_seg* useg = pcb->unacked;
    if (useg != nullptr) {
        useg = last_of(useg);
    }

    while (seg != nullptr && seg->seqno - pcb->lastack + seg->len <= wnd) {
        LWTCP_ASSERT("RST not expected here!", (seg->hdrflags & HDR_RST) == 0);
        // Nagle, unless a write failed for memory (or a FIN is queued).
        if (!tcp_do_output_nagle(pcb) && (pcb->flags & (TF_NAGLEMEMERR | TF_FIN)) == 0) {
            break;
        }
        if (pcb->state != SYN_SENT) {
            seg->hdrflags |= HDR_ACK;
        }

        const err_t err = tcp_output_segment(seg, pcb);
        if (err != ERR_OK) {
            // Not sent; it stays first in line.
            pcb->flags |= TF_NAGLEMEMERR;
            return err;
        }
        pcb->unsent = seg->next;
        if (pcb->state != SYN_SENT) {
            pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
        }
        const uint32_t snd_nxt = seg->seqno + seg_tcplen(seg);
        if (seq_lt(pcb->snd_nxt, snd_nxt)) {
            pcb->snd_nxt = snd_nxt;
        }

        if (seg_tcplen(seg) > 0) {
            seg->next = nullptr;
            if (pcb->unacked == nullptr) {
                pcb->unacked = seg;
                useg = seg;
            } else if (seq_lt(seg->seqno, useg->seqno)) {
                // A retransmission: keep the unacked queue in sequence order.
                tcp_seg** cur = &pcb->unacked;
                while (*cur != nullptr && seq_lt((*cur)->seqno, seg->seqno)) {
                    cur = &(*cur)->next;
                }
                seg->next = *cur;
                *cur = seg;
            } else {
                useg->next = seg;
                useg = seg;
            }
        } else {
            tcp_seg_free(seg);
        }
        seg = pcb->unsent;
    }

    // The first unsent segment does not fit the peer's window and nothing is in flight: probe,
    // so that the peer's answer tells us when its window opens.
    if (seg != nullptr && pcb->unacked == nullptr && pcb->persist_backoff == 0 &&
        wnd == pcb->snd_wnd && seg->seqno - pcb->lastack + seg->len > wnd) {
        pcb->persist_cnt = 0;
        pcb->persist_backoff = 1;
    }
    if (pcb->unsent == nullptr) {
        pcb->unsent_oversize = 0;
    }
    pcb->flags &= static_cast<uint16_t>(~TF_NAGLEMEMERR);
    return ERR_OK;
}

err_t tcp_txnow(tcp_pcb* pcb) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    if (pcb->flags & TF_NAGLEMEMERR) {
        return tcp_output(pcb);
    }
    return ERR_OK;
}

err_t tcp_send_empty_ack(tcp_pcb* pcb) {
    if (pcb->free_pending) {
        return ERR_OK;
    }
    pbuf* p = tcp_output_alloc_header(pcb, 0, pcb->snd_nxt);
    if (p == nullptr) {
        // The fast timer tries again.
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
        return ERR_BUF;
    }
    tcp_set_checksum(p);
    const err_t err = emit(pcb, p);
    pbuf_free(p);
    if (err != ERR_OK) {
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
    } else {
        pcb->flags &= static_cast<uint16_t>(~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    return err;
}

void tcp_rexmit_rto(tcp_pcb* pcb) {
    if (pcb->unacked == nullptr) {
        return;
    }
    // Everything unacknowledged goes back in front of the unsent queue.
    tcp_seg* seg = last_of(pcb->unacked);
    seg->next = pcb->unsent;
    pcb->unsent = pcb->unacked;
    pcb->unacked = nullptr;
    if (pcb->nrtx < 0xFF) {
        ++pcb->nrtx;
    }
    // No RTT samples from retransmitted segments.
    pcb->rttest = 0;
    tcp_output(pcb);
}

void tcp_rexmit(tcp_pcb* pcb) {
    if (pcb->unacked == nullptr) {
        return;
    }
    // The first unacknowledged segment goes back to the unsent queue, in sequence order.
    tcp_seg* seg = pcb->unacked;
    pcb->unacked = seg->next;
    tcp_seg** cur = &pcb->unsent;
    while (*cur != nullptr && seq_lt((*cur)->seqno, seg->seqno)) {
        cur = &(*cur)->next;
    }
    seg->next = *cur;
    *cur = seg;
    if (seg->next == nullptr) {
        pcb->unsent_oversize = 0;
    }
    if (pcb->nrtx < 0xFF) {
        ++pcb->nrtx;
    }
    pcb->rttest = 0;
    // Called from input processing: tcp_input sends it when the segment is done.
}

void tcp_rexmit_fast(tcp_pcb* pcb) {
    if (pcb->unacked != nullptr && !(pcb->flags & TF_INFR)) {
        tcp_rexmit(pcb);
        pcb->ssthresh = LWIP_MIN(pcb->cwnd, pcb->snd_wnd) / 2;
        if (pcb->ssthresh < 2u * pcb->mss) {
            pcb->ssthresh = 2u * pcb->mss;
        }
        pcb->cwnd = pcb->ssthresh + 3u * pcb->mss;
        pcb->flags |= TF_INFR;
        // No immediate time-out after this retransmission.
        pcb->rtime = 0;
    }
}

err_t tcp_zero_window_probe(tcp_pcb* pcb) {
    tcp_seg* seg = pcb->unacked != nullptr ? pcb->unacked : pcb->unsent;
    if (seg == nullptr) {
        return ERR_OK;
    }
    // One sequence number: the FIN of a bare FIN segment, else the segment's first data byte.
    const bool is_fin = (seg->hdrflags & HDR_FIN) && seg->len == 0;
    const uint16_t len = is_fin ? 0 : 1;
    pbuf* p = tcp_output_alloc_header(pcb, len, seg->seqno);
    if (p == nullptr) {
        return ERR_MEM;
    }
    auto* h = static_cast<uint8_t*>(p->payload);
    if (is_fin) {
        h[OFF_FLAGS] = HDR_ACK | HDR_FIN;
    } else {
        pbuf_copy_partial(seg->p, h + kHeaderLen, 1, seg->hdrlen);
    }
    // The byte may be acknowledged without the window opening.
    const uint32_t snd_nxt = seg->seqno + 1;
    if (seq_lt(pcb->snd_nxt, snd_nxt)) {
        pcb->snd_nxt = snd_nxt;
    }
    tcp_set_checksum(p);
    const err_t err = emit(pcb, p);
    pbuf_free(p);
    return err;
}

err_t tcp_keepalive(tcp_pcb* pcb) {
    pbuf* p = tcp_output_alloc_header(pcb, 0, pcb->snd_nxt - 1);
    if (p == nullptr) {
        return ERR_MEM;
    }
    tcp_set_checksum(p);
    const err_t err = emit(pcb, p);
    pbuf_free(p);
    return err;
}

void tcp_rst(uint32_t seqno, uint32_t ackno) {
    // A reset is built as lwIP builds it, but the engine has no route for it: a peer learns of
    // an abort through its own time-outs.
    pbuf* p = pbuf_alloc(PBUF_RAW, kHeaderLen, PBUF_RAM);
    if (p == nullptr) {
        return;
    }
    auto* h = static_cast<uint8_t*>(p->payload);
    write_header(h, seqno, 0, HDR_RST | HDR_ACK);
    put32(h + OFF_ACK, ackno);
    put16(h + OFF_WND, static_cast<uint16_t>((kTcpWnd >> kRcvScale) & 0xFFFF));
    tcp_set_checksum(p);
    pbuf_free(p);
}

}  // namespace lwtcp
