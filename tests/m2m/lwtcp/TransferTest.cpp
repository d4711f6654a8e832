// Bulk transfers between two engines over the seeded in-memory link: the bytes that arrive are
// the bytes that were sent (SHA-256), under loss, reordering and duplication.

#include "tests/m2m/lwtcp/SimLink.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace lwtcp_test {
namespace {

using namespace lwtcp;

using vbtest::Sha256;

// A reproducible byte stream.
class Stream : public vbtest::XorShiftBytes {
  public:
    // Setting the lowest bit keeps the seed nonzero, since an xorshift generator started at zero
    // yields nothing but zeros. Seeds 10 and 11 therefore give the same stream.
    explicit Stream(uint64_t seed) : XorShiftBytes(seed | 1) {}
};

// Loss, duplicate and reorder are fractions of one (0.05 is 5 %). The defaults at the end let most
// rows stop after the seed.
struct TransferCase {
    const char* name;
    double loss;
    uint64_t bytes;
    uint64_t seed;
    double duplicate = 0.01;
    double reorder = 0.05;
};

// The digests in hex stand in for the data, so a long transfer need not be held in memory.
struct Outcome {
    std::string sent, received;
    uint64_t bytesReceived = 0;
    uint64_t virtualMs = 0;
    uint64_t dropped = 0;
    size_t largestDelivery = 0;
    std::vector<err_t> errorsA, errorsB;
    bool finished = false;
};

// Sends c.bytes from a to b and hashes both ends as the data passes. The case's seed drives both
// the link and the data, so a failing row can be repeated.
Outcome transfer(const TransferCase& c) {
    Impairment imp;
    imp.loss = c.loss;
    imp.duplicate = c.duplicate;
    imp.reorder = c.reorder;
    imp.delay_ms = 2;
    imp.reorder_ms = 4;
    SimLink link(c.seed, imp);
    Sha256 sentHash, recvHash;
    Stream stream(c.seed * 7919 + 17);
    Outcome out;
    uint64_t written = 0;
    std::vector<uint8_t> chunk(16384);

    // The hash runs on across calls, so it does not matter how the stream is cut into deliveries.
    link.b.onData = [&](const uint8_t* p, size_t n) {
        recvHash.update(p, n);
        out.largestDelivery = std::max(out.largestDelivery, n);
    };
    // Writes until everything is queued or the send buffer is full; `written` carries the position
    // over to the next call.
    auto pump = [&] {
        while (written < c.bytes && link.a.pcb != nullptr) {
            // The chunk size caps n at 16,384, so the cast to 16 bits loses nothing.
            const auto n = static_cast<uint16_t>(
                std::min<uint64_t>({chunk.size(), c.bytes - written, link.a.pcb->snd_buf}));
            if (n == 0)
                return;
            stream.fill(chunk.data(), n);
            // The engine must copy, because the next round overwrites the chunk.
            if (tcp_write(link.a.pcb, chunk.data(), n, TCP_WRITE_FLAG_COPY) != ERR_OK) {
                ADD_FAILURE() << "tcp_write refused a write that fits";
                return;
            }
            sentHash.update(chunk.data(), n);
            written += n;
        }
    };
    // Both hooks are set before the link opens: connecting starts the writing, and onSent resumes
    // it after a full buffer.
    link.a.onSent = pump;
    link.a.onConnected = pump;
    link.open();
    // Bounded in virtual time: ten virtual minutes.
    out.finished = link.runUntil(
        [&] {
            return link.b.received == c.bytes || !link.a.errors.empty() || !link.b.errors.empty();
        },
        600000);
    // An error also ends the run, so the byte count decides whether the transfer finished.
    out.finished = out.finished && link.b.received == c.bytes;
    out.bytesReceived = link.b.received;
    out.virtualMs = link.now();
    out.dropped = link.datagramsDropped();
    out.errorsA = link.a.errors;
    out.errorsB = link.b.errors;
    out.sent = sentHash.hex();
    out.received = recvHash.hex();
    return out;
}

// Runs a transfer and checks what every transfer must show.
void expectIntact(const TransferCase& c) {
    const Outcome o = transfer(c);
    EXPECT_TRUE(o.finished) << o.bytesReceived << " of " << c.bytes << " bytes";
    EXPECT_TRUE(o.errorsA.empty());
    EXPECT_TRUE(o.errorsB.empty());
    EXPECT_EQ(o.sent, o.received);
    EXPECT_LE(o.largestDelivery, 65535u);
    // 64 MiB needs over a thousand datagrams, so no drops at all would mean the loss was not
    // applied.
    if (c.loss > 0) {
        EXPECT_GT(o.dropped, 0u);
    }
    std::printf("[ transfer ] %s: %llu bytes in %llu virtual ms, %llu datagrams dropped\n", c.name,
                static_cast<unsigned long long>(o.bytesReceived),
                static_cast<unsigned long long>(o.virtualMs),
                static_cast<unsigned long long>(o.dropped));
}

class LwtcpTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(LwtcpTransfer, BytesArriveIntact) {
    expectIntact(GetParam());
}

constexpr uint64_t MiB = 1024 * 1024;

// 64 MiB at 0, 1 and 5 % loss, each with 5 % reordering and 1 % duplication.
INSTANTIATE_TEST_SUITE_P(Ci, LwtcpTransfer,
                         ::testing::Values(TransferCase{"loss0", 0.00, 64 * MiB, 11},
                                           TransferCase{"loss1", 0.01, 64 * MiB, 12},
                                           TransferCase{"loss5", 0.05, 64 * MiB, 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// Soak: more seeds, and heavy reordering (20 %) and duplication (5 %) at 5 % loss.
class LwtcpTransferSlow : public ::testing::TestWithParam<TransferCase> {};

// A fixture of its own keeps the soak rows apart from the Ci rows, as each suite is instantiated
// by fixture.
TEST_P(LwtcpTransferSlow, BytesArriveIntact) {
    expectIntact(GetParam());
}

std::vector<TransferCase> soakCases() {
    // The names become test names, so they must be unique and use only letters, digits and
    // underscores.
    static const char* names[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"};
    static const char* names5[] = {"s1_5", "s2_5", "s3_5", "s4_5", "s5_5", "s6_5", "s7_5", "s8_5"};
    std::vector<TransferCase> cases;
    for (uint64_t i = 0; i < 8; ++i) {
        cases.push_back(TransferCase{names[i], 0.01, 64 * MiB, 100 + i});
        cases.push_back(TransferCase{names5[i], 0.05, 64 * MiB, 200 + i});
    }
    // Duplication comes before reordering in the initializer: 0.05, then 0.20.
    cases.push_back(TransferCase{"reorder20_dup5", 0.05, 64 * MiB, 300, 0.05, 0.20});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Soak, LwtcpTransferSlow, ::testing::ValuesIn(soakCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lwtcp_test
