// Feeds arbitrary bytes, cut into arbitrary chunks, to the frame cutter; every delivered frame
// must be consistent and re-framing it must give back the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FakeStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    FakeStream stream;
    std::string consumed;
    bool broken = false;
    stream.packetCallback = [&](const BaseReliableClient*, const CBasePacket& p) {
        if (p.GetLength() < 0 || p.GetLength() > CBasePacket::MaxPayloadLength)
            std::abort();
        if ((p.GetLength() == 0) != (p.GetData() == nullptr))
            std::abort();
        CBasePacket again(p.GetCommandID(), p.GetLength(), p.GetData());  // masks it again
        consumed.append(again.getRawPacketPtr(), static_cast<size_t>(again.getRawPacketLength()));
    };
    stream.disconnectCallback = [&](const BaseReliableClient*) { broken = true; };

    // The first byte picks the chunk size (1..256); the rest is the stream.
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t total = size - 1;
    for (size_t off = 0; off < total; off += chunk) {
        const size_t n = off + chunk <= total ? chunk : total - off;
        stream.dealwithIncomingData(&stream, bytes + off, n);
    }
    // Every frame delivered is the exact prefix of the input it was cut from.
    if (consumed.size() > total || std::memcmp(consumed.data(), bytes, consumed.size()) != 0) {
        std::abort();
    }
    if (broken && stream.isReadingEnabled())
        std::abort();
    return 0;
}
