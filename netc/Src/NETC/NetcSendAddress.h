// The text of the address a session's messages go to.
#pragma once

#include <cstring>

#include "netc/Src/NETC/NetcSession.h"

namespace netc {

// addressText for a send's destination: the calling thread's last one is kept with its text. A
// channel's writer names the same peer on every message, and formatting it each time (inet_ntop
// formats through sprintf) cost more than the rest of handing the message to the socket.
inline bool sendAddressText(const NETCNetAddr& a, char* text) {
    struct Named {
        NETCNetAddr address;
        char text[PFM_ADDRSTRLEN];
        bool known;
    };
    thread_local Named last{};
    if (last.known && std::memcmp(&last.address, &a, sizeof a) == 0) {
        std::memcpy(text, last.text, std::strlen(last.text) + 1);
        return true;
    }
    if (!addressText(a, text)) {
        return false;
    }
    last.address = a;
    std::memcpy(last.text, text, std::strlen(text) + 1);
    last.known = true;
    return true;
}

}  // namespace netc
