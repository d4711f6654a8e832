// The capability records (this host's own, the last answer to NETC_Get_Capability and the id it
// asked about) and the feature bitmaps the caller hands over.
//
// Owner: netc_options.cpp (NETC_Get_Capability, the feature-bitmap calls and the functions
// below); the LAN dispatcher answers a capability query and records an answer through them.
//
// Guard: gCapabilityLock, a plain leaf lock: taken with or without gSessionLock held, and whoever
// holds it takes no other lock of the layer, calls nothing back and sends nothing. No session
// state is read with these records.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "netc/Include/NETCAPIs.h"

namespace netc {

// An owned copy of bytes that reads as a pointer to them, as a C record's byte pointer reads.
struct ByteCopy {
    std::vector<uint8_t> bytes;
    operator const uint8_t*() const { return bytes.data(); }
};

// A device's feature bitmap as the masters sent it.
struct FeatureBitmap {
    char uid[20] = {};
    ByteCopy bitmap;
    int32_t length = 0;
};

struct Capabilities {
    NETCCapability localCapability = {};
    NETCCapability answerCapability = {};
    char capabilityQueryId[28] = {};
    bool capabilityQueried = false;
    std::vector<FeatureBitmap> featureBitmaps;
};

// The group's lock (a leaf; see above).
extern std::mutex gCapabilityLock;

// Initialisation: this host answers with every capability on, no query asked, no answer.
void resetCapabilities();
// This host's capability status bytes into out[7].
void localCapabilityStatus(uint8_t out[7]);
// A capability answer came: from a peer too old to answer (older), or with the result, the
// identity it concerns and the status bytes (taken only when it answers the id asked about).
void recordCapabilityAnswer(bool older, int32_t result, const uint8_t identity[28],
                            const uint8_t status[7]);

}  // namespace netc
