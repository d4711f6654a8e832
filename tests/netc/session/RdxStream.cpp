/*
 * Runs both directions of one RDX channel at once: a writer thread generates and sends one pattern
 * while the calling thread reads and checks the other. Only the reading side watches the deadline;
 * when it fails, it sets the stop flag and aborts the channel. The writer is joined before its
 * error and digest are used, so neither needs a lock.
 */
#include "tests/netc/session/RdxStream.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "netc/Include/RDXAPIs.h"
#include "tests/netc/session/SessionPattern.h"
#include "tests/support/Bytes.h"

namespace netctest {

std::string transferRdxStream(int rdxId, uint64_t bytes, uint32_t sendSeed, uint32_t receiveSeed,
                              int limitSeconds, StreamDigests* digests) {
    vbtest::Sha256 sentDigest;
    vbtest::Sha256 receivedDigest;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::atomic<bool> stop{false};
    int writeError = 0;
    std::thread writer([&] {
        std::vector<char> chunk(65536);
        uint64_t done = 0;
        while (done < bytes && !stop) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = static_cast<char>(streamByte(sendSeed, done + i));
            }
            const int r = RDX_Write(rdxId, chunk.data(), static_cast<int>(n));
            if (r < 0) {
                writeError = r;
                return;
            }
            if (digests != nullptr) {
                sentDigest.update(chunk.data(), static_cast<size_t>(r));
            }
            // A write may accept less than offered: after 40000 of 65536 bytes, the next chunk is
            // generated from offset 40000.
            done += static_cast<uint64_t>(r);
        }
        RDX_Flush(rdxId);
    });
    std::vector<char> buffer(65536);
    uint64_t received = 0;
    int result = 0;
    while (received < bytes) {
        if (std::chrono::steady_clock::now() > deadline) {
            result = -1001;
            break;
        }
        const int r = RDX_Read(rdxId, buffer.data(), static_cast<int>(buffer.size()), 500);
        // A read that times out is no failure; the loop goes back to the deadline check.
        if (r == RDX_ER_TIMEOUT) {
            continue;
        }
        if (r < 0) {
            result = r;
            break;
        }
        for (int i = 0; i < r; ++i) {
            if (static_cast<uint8_t>(buffer[i]) != streamByte(receiveSeed, received + i)) {
                result = -1000;
                break;
            }
        }
        // The break above leaves only the inner loop. A chunk with a wrong byte is not counted in
        // received.
        if (result != 0) {
            break;
        }
        if (digests != nullptr) {
            receivedDigest.update(buffer.data(), static_cast<size_t>(r));
        }
        received += static_cast<uint64_t>(r);
    }
    if (result != 0) {
        stop = true;
        RDX_Abort(rdxId);  // releases a writer waiting for acknowledgements
    }
    writer.join();
    // A read failure is kept, since the abort that follows it can itself make the write fail.
    if (result == 0 && writeError != 0) {
        result = writeError;
    }
    if (digests != nullptr) {
        digests->sent = sentDigest.hex();
        digests->received = receivedDigest.hex();
    }
    return "rc " + std::to_string(result) + " " + std::to_string(received);
}

}  // namespace netctest
