#pragma once

#include <cstdint>
#include <string>

namespace netctest {

// Over one RDX channel: writes `bytes` of stream `sendSeed` while reading `bytes` and checking
// them against stream `receiveSeed`, both within limitSeconds. "rc 0 <bytes received>" when
// every byte arrived in order; "rc <error> <bytes received>" otherwise (-1000: a wrong byte,
// -1001: out of time; the channel is aborted then so that the writer stops).
// With digests, also the SHA-256 (hex) of the bytes written and of the bytes read.
struct StreamDigests {
    std::string sent;
    std::string received;
};
std::string transferRdxStream(int rdxId, uint64_t bytes, uint32_t sendSeed, uint32_t receiveSeed,
                              int limitSeconds, StreamDigests* digests = nullptr);

}  // namespace netctest
