#pragma once
// Reading the cloud relay's frames (the 8-byte header, then the masked payload) from a plain
// socket in tests.

#include <poll.h>

#include <cstdint>
#include <string>

#include "LocalServices.h"
#include "tools/cloudsim/m2m/M2MCloud.h"

namespace relaytest {

struct Frame {
    int command = -1;
    std::string payload;  // unmasked
};

// Reads one frame within limitMs; command -1 when none came.
inline Frame readFrame(int fd, int limitMs) {
    Frame f;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0)
        return f;
    unsigned char header[8];
    if (!recvAll(fd, header, 8))
        return f;
    uint32_t command = 0, length = 0;
    for (int i = 3; i >= 0; --i) {
        command = (command << 8) | header[i];
        length = (length << 8) | header[4 + i];
    }
    std::string payload(length, '\0');
    if (length > 0 && !recvAll(fd, payload.data(), length))
        return f;
    cloudsim::M2MCloud::mask(payload.data(), payload.size());
    f.command = static_cast<int>(command);
    f.payload = payload;
    return f;
}

}  // namespace relaytest
