// libFuzzer target for RDX's receive path: a created channel with data in flight is fed a
// sequence of messages (raw bytes, or well-formed headers with fuzzed fields), interleaved with
// reads, writes, idle calls and send passes at advancing times.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netc/Src/RDX/RdxChannelCore.h"
#include "netc/Src/RDX/RdxPacket.h"
#include "netc/Src/RDX/RdxSink.h"

namespace {

// Turns each packet the core sends into a check: one that fails validate traps, which libFuzzer
// reports as a crash. Pass and flush requests are ignored because the fuzz loop calls runSender
// and flushAcks itself.
class NullSink : public RdxSink {
  public:
    int send(const uint8_t* data, size_t length) override {
        // Every packet the core emits must itself be well formed.
        RdxHeader h;
        if (!RdxChannelCore::validate(data, length, &h)) {
            __builtin_trap();
        }
        return static_cast<int>(length);
    }
    void requestPass() override {}
    void requestAckFlush() override {}
};

// Cursor over the fuzz input. take is all or nothing: when fewer than n bytes remain it copies
// nothing, stays where it is and returns false.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool take(void* out, size_t n) {
        if (left < n) {
            return false;
        }
        // A zero-length raw message passes the data() of an empty vector, which may be null, and
        // memcpy must not get a null pointer even for zero bytes.
        if (n == 0) {
            return true;
        }
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NullSink sink;
    RdxCoreConfig config;
    Reader in{data, size};
    uint8_t setup = 0;
    // The result can be ignored: an empty input leaves setup at 0, and the loop below then runs no
    // step.
    in.take(&setup, 1);
    // Starting 8 below kRdxSeqLowMax makes the numbering soon carry from seq.low into seq.high.
    config.firstSeqIndex = (setup & 1) ? kRdxSeqLowMax - 8 : 0;
    config.sendVersion = (setup & 2) ? 4 : 5;
    uint64_t now = 1000000;
    RdxChannelCore core(sink, config, now);
    // Hear the peer (version 4 or 5), become created, put 40 packets in flight.
    uint8_t hb[kRdxHeaderSize];
    RdxHeader h;
    h.magic = kRdxMagic;
    h.type = RDX_MSG_HEARTBIT;
    h.version = (setup & 4) ? 4 : 5;
    h.channelId = 7;
    rdxEncodeHeader(h, hb);
    core.receive(hb, sizeof hb, now);
    core.markCreated(now);
    std::vector<uint8_t> payload(40 * 1280 + 100, 0xA5);
    core.write(payload.data(), payload.size(), now);

    std::vector<uint8_t> message;
    uint8_t buf[4096];
    for (int steps = 0; steps < 4096 && in.left > 0; ++steps) {
        uint8_t op = 0;
        in.take(&op, 1);
        // The low three bits choose the action and the higher bits serve as its argument. Op 15
        // gives case 7 with 15 >> 3 odd, so an urgent write of 1 byte; op 7 gives an ordinary
        // write of 7 * 37 = 259 bytes.
        switch (op % 8) {
            case 0:
            case 1: {  // raw message
                uint16_t len = 0;
                if (!in.take(&len, 2)) {
                    return 0;
                }
                // Lengths run from 0 to 1499, so messages too short for a header are covered too.
                len = static_cast<uint16_t>(len % 1500);
                message.assign(len, 0);
                if (!in.take(message.data(), len)) {
                    return 0;
                }
                core.receive(message.data(), message.size(), now);
                break;
            }
            case 2:
            case 3: {  // well-formed header, fuzzed fields, consistent length
                uint8_t fields[16];
                if (!in.take(fields, sizeof fields)) {
                    return 0;
                }
                RdxHeader m;
                m.magic = kRdxMagic;
                static const uint8_t types[] = {1,  2,  3,  4,  16, 32, 112,
                                                65, 66, 67, 80, 96, 70, 69};
                m.type = types[fields[0] % sizeof types];
                m.version = fields[1];
                std::memcpy(&m.seq.low, fields + 2, 4);
                std::memcpy(&m.seq.high, fields + 6, 4);
                // A random position would hardly ever hit a packet in flight, so an odd byte here
                // folds it to within 256 of the first one.
                if (fields[10] & 1) {
                    m.seq.high = 0;
                    m.seq.low %= 256;  // near the data in flight
                    if (setup & 1) {
                        // Repeats the carry of the sequence numbering: an offset of 20 gives
                        // kRdxSeqLowMax + 12, which becomes low 11, high 1.
                        m.seq.low = kRdxSeqLowMax - 8 + m.seq.low;
                        if (m.seq.low > kRdxSeqLowMax) {
                            m.seq.low -= kRdxSeqLowMax + 1;
                            m.seq.high = 1;
                        }
                    }
                }
                m.channelId = fields[11];
                uint16_t len = static_cast<uint16_t>((fields[12] | (fields[13] << 8)) % 1281);
                // A random length would seldom equal the exact SACK payload size.
                if (m.type == RDX_MSG_DATA_SACK2 && (fields[14] & 1)) {
                    len = kRdxSackPayload;
                }
                m.length = len;
                message.assign(kRdxHeaderSize + len, fields[15]);
                rdxEncodeHeader(m, message.data());
                // Unlike a raw message, a short body does not end the run: the bytes the input
                // lacks keep the fill value fields[15].
                const size_t body = std::min<size_t>(len, in.left);
                in.take(message.data() + kRdxHeaderSize, body);
                core.receive(message.data(), message.size(), now);
                break;
            }
            case 4:
                core.read(buf, (op >> 3) * 200 + 1);
                break;
            case 5:
                // Only this action moves the clock: op 5 adds 100 ms, op 253 about 5 s.
                now += static_cast<uint64_t>(op) * 20000;
                core.runSender(now);
                core.flushAcks();
                break;
            case 6:
                core.onIdle();
                break;
            case 7:
                if ((op >> 3) & 1) {
                    core.writeUrgent(payload.data(), static_cast<uint16_t>(1 + (op >> 4)), now);
                } else {
                    core.write(payload.data(), static_cast<size_t>(op) * 37, now);
                }
                break;
        }
    }
    return 0;
}
