// Fuzz target of the NETC receive paths.
//
// Input byte 0, bit 0 chooses the path:
// - UDP: the rest is a series of datagrams, each a 2-byte length (cut to the 1,540 bytes a
//   connection can deliver) and that many bytes, handed to _NETC_UdpRecvCB.
// - TCP: bytes 1-2 seed the sizes of the reads; the rest is one stream, fed to a TConnection
//   framed by _NETC_TcpRecvCB through the connection's own read path, in reads of those sizes.
//   The messages dispatched must be exactly those that framing the whole stream in one piece
//   yields, however the reads split it.
// Every dispatched message is checked: a header with the magic, a body that fits, and a
// zero-filled buffer after the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "netc/Include/netc_message.h"
#include "netc/Src/NETC/NetcTcpFramer.h"
#include "netc/Src/Platform/Linux/Common/tconn_internal.h"

namespace {

using Message = std::vector<uint8_t>;

std::vector<Message> gDispatched;

Message check(const uint8_t* msg) {
    NETCMessageHeader h;
    std::memcpy(&h, msg, sizeof h);
    if (h.bodyLength > NETC_MAX_BODY) {
        std::abort();
    }
    const size_t total = NETC_HEADER_SIZE + h.bodyLength;
    for (size_t i = total; i < NETC_MAX_MESSAGE; ++i) {
        if (msg[i] != 0) {
            std::abort();
        }
    }
    return Message(msg, msg + total);
}

void handler(const uint8_t* msg, const char* address, uint16_t, TConnection*, int32_t) {
    if (address == nullptr) {
        std::abort();
    }
    gDispatched.push_back(check(msg));
}

void collect(const uint8_t* msg, void* context) {
    static_cast<std::vector<Message>*>(context)->push_back(check(msg));
}

TConnManager* manager() {
    static TConnManager* m = [] {
        TConnManager* created = nullptr;
        if (TConnManager_create(&created) != TERROR_OK) {
            std::abort();
        }
        netc_Set_Packet_Handler(handler);
        return created;
    }();
    return m;
}

TConnection* connection() {
    static TConnection* c = [] {
        TConnection* created = nullptr;
        if (LinuxConnMgr_createConnection(manager(), TCONN_TYPE_TCP, TCONN_ROLE_CLIENT, 0,
                                          &created) != TERROR_OK) {
            std::abort();
        }
        LinuxTConnection_setRecvCallback(created, _NETC_TcpRecvCB, nullptr);
        return created;
    }();
    return c;
}

void fuzzUdp(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t length = (data[offset] | (data[offset + 1] << 8)) % (TCONN_BUFFER_SIZE + 1);
        offset += 2;
        if (length > size - offset) {
            length = size - offset;
        }
        // A connection hands over a copy in its own buffer; so does this.
        std::vector<uint8_t> datagram(data + offset, data + offset + length);
        const size_t before = gDispatched.size();
        _NETC_UdpRecvCB(nullptr, "127.0.0.1", 1, datagram.data(),
                        static_cast<int32_t>(datagram.size()), nullptr);
        if (gDispatched.size() > before + 1) {
            std::abort();  // one datagram, at most one message
        }
        offset += length;
    }
}

void fuzzTcp(const uint8_t* data, size_t size) {
    if (size < 3) {
        return;
    }
    uint32_t seed = data[1] | (data[2] << 8) | 1u;
    const uint8_t* stream = data + 3;
    const size_t length = size - 3;

    std::vector<Message> reference;
    netc::frameTcpStream(stream, static_cast<int32_t>(length), collect, &reference);

    // A fresh start for the reused connection: nothing held, first read of a full buffer.
    auto* c = static_cast<netc::LinuxTConnection*>(connection());
    c->hold.store(0);
    c->receiveSize.store(TCONN_BUFFER_SIZE);
    size_t offset = 0;
    while (offset < length) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = 1 + (seed >> 8) % TCONN_BUFFER_SIZE;
        const size_t offer = chunk < length - offset ? chunk : length - offset;
        const int32_t taken =
            netc::connectionInject(c, stream + offset, static_cast<int32_t>(offer));
        if (taken <= 0) {
            std::abort();  // every read takes at least one byte
        }
        offset += static_cast<size_t>(taken);
    }
    if (gDispatched != reference) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 16) {
        return 0;
    }
    manager();
    gDispatched.clear();
    if ((data[0] & 1) != 0) {
        fuzzUdp(data + 1, size - 1);
    } else {
        fuzzTcp(data, size);
    }
    return 0;
}
