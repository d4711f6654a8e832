// libFuzzer target for tcp_input: a connection in a chosen state is fed arbitrary segments,
// interleaved with timer ticks and the user's own calls. Nothing a peer sends may crash the
// engine, trip a consistency check, leak or touch freed memory.
//
// Input: byte 0 picks the starting state; then records of [op][len lo][len hi][len bytes].

#include "tests/m2m/lwtcp/Segments.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using namespace lwtcp;

// The connection under test and the switches that steer its callbacks. The callbacks work on this
// one global instead of their argument, so there is one connection at a time; a null pcb ends the
// run.
struct State {
    tcp_pcb* pcb = nullptr;
    bool refuse = false;
    bool failOutput = false;
    bool endInCallback = false;  // the user ends the connection inside its next callback
    bool ended = false;
};

State g;

// Reached from callbacks and from the end of the run, so a connection that is already gone is
// accepted. Clearing g.pcb tells the main loop and setup() not to touch the record again.
void endConnection() {
    if (g.pcb == nullptr)
        return;
    tcp_pcb_remove(g.pcb);
    tcp_close(g.pcb);
    g.pcb = nullptr;
    g.ended = true;
}

err_t onOutput(tcp_pcb*, pbuf* p) {
    // Read the whole segment, as a real output function does.
    volatile uint8_t sink = 0;
    // Touching every byte lets a memory checker notice a freed or too short buffer; the volatile
    // sink keeps the compiler from removing the reads.
    for (const pbuf* q = p; q != nullptr; q = buf_next(q)) {
        const auto* b = static_cast<const uint8_t*>(buf_payload(q));
        for (uint16_t i = 0; i < buf_len(q); ++i)
            sink = static_cast<uint8_t>(sink + b[i]);
    }
    return g.failOutput ? ERR_MEM : ERR_OK;
}

err_t onRecv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    // When the user ends the connection here, the buffer has been taken over and must be freed
    // first, or it would leak.
    if (g.endInCallback) {
        if (p != nullptr)
            buf_free(p);
        endConnection();
        return ERR_OK;
    }
    if (p == nullptr)
        return ERR_OK;
    // Refused data stays with the engine, so p is not freed. The null case returned earlier, so an
    // end of stream is never refused.
    if (g.refuse)
        return ERR_MEM;
    // The length must be read before the buffer is freed.
    const size_t n = buf_chain_len(p);
    buf_free(p);
    tcp_recved(pcb, static_cast<uint16_t>(n));
    return ERR_OK;
}

err_t onSent(void*, tcp_pcb*, uint16_t) {
    if (g.endInCallback)
        endConnection();
    return ERR_OK;
}

void onErr(void*, err_t) {
    if (g.endInCallback)
        endConnection();
}

err_t onAccept(void*, tcp_pcb*, err_t) {
    if (g.endInCallback)
        endConnection();
    return ERR_OK;
}

// Leaves the connection alone even when endInCallback is set, unlike the other user callbacks.
err_t onConnected(void*, tcp_pcb*, err_t) {
    return ERR_OK;
}

// The low two bits of mode pick the starting state, 0x80 disables Nagle and 0x40 makes callbacks
// end the connection. For example, 0xC2 starts connected with data in flight and has both flags
// on. Resetting g first keeps one input from affecting the next.
void setup(uint8_t mode) {
    g = State{};
    g.pcb = tcp_new();
    if (g.pcb == nullptr)
        return;
    tcp_recv(g.pcb, onRecv);
    tcp_sent(g.pcb, onSent);
    tcp_err(g.pcb, onErr);
    tcp_outputfunc(g.pcb, onOutput);
    tcp_accept(g.pcb, onAccept);
    if (mode & 0x80)
        tcp_nagle_disable(g.pcb);
    switch (mode % 4) {
        case 0:
            g.pcb->state = LISTEN;
            break;
        case 1:
            tcp_connect(g.pcb, onConnected);
            break;
        case 2: {
            // Connected, with data of our own in flight.
            tcp_connect(g.pcb, onConnected);
            // Read after tcp_connect, so that the SYN-ACK built below acknowledges the SYN just
            // sent.
            const uint32_t iss = g.pcb->snd_nxt;
            lwtcp_test::feed(
                g.pcb, lwtcp_test::makeSegment(5000, iss, HDR_SYN | HDR_ACK, 61888,
                                               {0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x06}));
            static uint8_t data[6000];
            tcp_write(g.pcb, data, sizeof(data), TCP_WRITE_FLAG_COPY);
            tcp_output(g.pcb);
            break;
        }
        case 3: {
            // Accepted from a SYN, handshake complete.
            g.pcb->state = LISTEN;
            lwtcp_test::feed(
                g.pcb, lwtcp_test::makeSegment(7000, 0, HDR_SYN, 8000, {0x01, 0x03, 0x03, 0x02}));
            if (g.pcb != nullptr) {
                // The SYN used sequence number 7000, so the peer's final ACK carries 7001.
                lwtcp_test::feed(g.pcb,
                                 lwtcp_test::makeSegment(7001, g.pcb->snd_nxt, HDR_ACK, 3000));
            }
            break;
        }
    }
    // Set last, so that callbacks raised by the handshakes above cannot end the connection while
    // setup() is still using it.
    g.endInCallback = (mode & 0x40) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    setup(data[0]);
    size_t pos = 1;
    // Sized for the largest 16-bit length, so a write record can ask for any len without carrying
    // that many bytes.
    static uint8_t payload[65535];
    while (pos + 3 <= size && g.pcb != nullptr) {
        const uint8_t op = data[pos];
        // Little-endian: the bytes 10 02 (hex) give 0x0210 = 528.
        const size_t len = data[pos + 1] | (data[pos + 2] << 8);
        pos += 3;
        // A record cut off by the end of the input is shortened: 528 declared with 20 left gives
        // 20. This keeps pos within size. The write, read and close operations use len itself, as
        // a number and not as a byte count to consume.
        const size_t avail = size - pos < len ? size - pos : len;
        const uint8_t* rec = data + pos;
        pos += avail;
        switch (op % 8) {
            case 0:  // a raw datagram
                tcp_input(buf_from_bytes(rec, avail), g.pcb);
                break;
            case 1: {  // a datagram aimed near the connection's sequence space
                if (avail < 4)
                    break;
                std::vector<uint8_t> seg(rec, rec + avail);
                if (seg.size() < 16)
                    seg.resize(16);
                // The first four bytes serve as two signed offsets, because random 32-bit numbers
                // would seldom fall near the window. FF FF is -1, which after unsigned wraparound
                // means one before rcv_nxt. The computed numbers then overwrite bytes 0 to 7, and
                // the rest of the record stays as given.
                const int16_t dseq = static_cast<int16_t>(rec[0] | (rec[1] << 8));
                const int16_t dack = static_cast<int16_t>(rec[2] | (rec[3] << 8));
                const uint32_t seq = g.pcb->rcv_nxt + static_cast<uint32_t>(dseq);
                const uint32_t ack = g.pcb->lastack + static_cast<uint32_t>(dack);
                for (int i = 0; i < 4; ++i) {
                    seg[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
                    seg[4 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
                }
                tcp_input(buf_from_bytes(seg.data(), seg.size()), g.pcb);
                break;
            }
            case 2:  // time passes
                // The first byte n gives 8n + 1 ticks, from 1 to 2041; an empty record gives 9.
                // pcb is tested each time because a tick may raise a callback that ends the
                // connection.
                for (size_t i = 0; i < (avail ? rec[0] : 1) * 8u + 1 && g.pcb != nullptr; ++i) {
                    tcp_tmr(g.pcb);
                }
                break;
            case 3:  // the user writes
                if (g.pcb->state != LISTEN) {
                    tcp_write(g.pcb, payload, static_cast<uint16_t>(len), TCP_WRITE_FLAG_COPY);
                    tcp_output(g.pcb);
                }
                break;
            case 4:  // the user reads
                if (g.pcb->state != LISTEN)
                    tcp_recved(g.pcb, static_cast<uint16_t>(len));
                break;
            case 5:
                g.refuse = !g.refuse;
                break;
            case 6:
                g.failOutput = !g.failOutput;
                break;
            case 7:  // the user closes (which may free the record)
                // An odd len shuts down only the sending direction, so the connection can go on
                // receiving; an even one closes it.
                if ((len & 1) && g.pcb->state != LISTEN) {
                    tcp_shutdown(g.pcb, 0, 1);
                } else {
                    // The state is saved first because tcp_close may free the record. From these
                    // three states it is gone at once, so the pointer is dropped; from others it
                    // is kept, and later records can still exercise the closing connection.
                    const tcp_state before = g.pcb->state;
                    tcp_close(g.pcb);
                    if (before == CLOSED || before == LISTEN || before == SYN_SENT)
                        g.pcb = nullptr;
                }
                break;
        }
    }
    // Releases whatever is left, so that memory still held after the run counts as a leak.
    endConnection();
    return 0;
}
