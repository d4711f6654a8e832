// Feeds arbitrary bytes to the tunnel dispatcher as an agent session's channel, with two slots
// open on socket pairs so that DATA, EOF, CLOSE and the gate messages reach real connections.
// The agent role opens nothing a peer asks for, so no input makes it connect anywhere.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netc/Include/PeerTunnelAPIs.h"
#include "netc/Src/PeerTunnel/PeerTunnelTesting.h"
#include "netc/Src/PeerTunnel/TunnelInternal.h"

namespace {

const uint8_t* gData = nullptr;
size_t gLeft = 0;

int fuzzRead(int, char* buf, int len, int) {
    if (gLeft == 0) {
        return RDX_ER_REMOTE_CLOSED;
    }
    const size_t n = gLeft < static_cast<size_t>(len) ? gLeft : static_cast<size_t>(len);
    std::memcpy(buf, gData, n);
    gData += n;
    gLeft -= n;
    return static_cast<int>(n);
}
int fuzzWrite(int, const char*, int len) {
    return len;
}
int fuzzUrgent(unsigned, int, const void*, int) {
    return 0;
}
int fuzzStatus(int, RDXStatus* out) {
    *out = RDXStatus{};
    return 0;
}
int fuzzPrivate(unsigned, int, RDXPrivateStatus* out) {
    *out = RDXPrivateStatus{};
    return 0;
}

bool setUp() {
    ptnl::Io io{fuzzRead, fuzzWrite, fuzzUrgent, fuzzStatus, fuzzPrivate};
    ptnl_testing_set_io(&io);
    ptnl::timings().unknownTypePauseMs = 0;
    return PeerTunnelServerInitialize(1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready) {
        return 0;
    }
    using namespace ptnl;
    Module& m = M();
    Session& s = m.table[0];
    int pairs[2][2];
    {
        std::lock_guard lock(m.gLock);
        resetSessionLocked(s);
        s.rdx = 1;
        s.device = false;
        s.inUse = true;
        for (int i = 0; i < 2; ++i) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i]);
            setNonBlock(pairs[i][0]);
            openSlot(0, s.conns[i * 7], static_cast<uint8_t>(i * 7), pairs[i][0]);
        }
    }
    m.threads[0].running = true;
    gData = data;
    gLeft = size;
    dispatch(0);
    m.threads[0].running = false;
    {
        std::lock_guard pause(m.pauseLock);
        resetSession(s);
    }
    for (auto& p : pairs) {
        close(p[1]);
    }
    return 0;
}
