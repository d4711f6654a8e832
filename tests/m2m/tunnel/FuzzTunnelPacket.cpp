// libFuzzer target: the tunnel's receive path for data packets. The input is taken as a stream
// of frames, split by the kit's framing, and every command-0 payload goes through the tunnel's
// packet splitting (header, block check, AES-128-CBC, padding removal), from the unmasked copy
// and from the masked frame as it arrived (both must agree); a second part checks that whatever
// the splitting accepts re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BasePacket.h"
#include "ConnTunnelCodec.h"
#include "DrmCrypto.h"
#include "WriteLog.h"

namespace {

ConnTunnelCodec& codec() {
    static ConnTunnelCodec* instance = [] {
        unsigned char key[16], iv[16];
        CDrmCrypto::MakeTunnelKey(987654321, key);
        CDrmCrypto::MakeTunnelIV(key, iv);
        auto cipher = std::make_unique<TAESCipher>(AES_MODE_CBC128);
        cipher->SetCipherKey(key, AES_KEY_128);
        cipher->SetIniVector(iv);
        return new ConnTunnelCodec(std::move(cipher));
    }();
    return *instance;
}

void checkPayload(const char* payload, int length) {
    ReqInfoHeader header;
    std::vector<unsigned char> data;
    if (!codec().splitDataPacket(payload, length, header, data)) {
        if (!data.empty())
            __builtin_trap();  // a refused packet hands nothing on
        return;
    }
    if (length == 16)
        return;  // a bare header
    // Accepted: the data re-encodes to exactly the received payload.
    size_t frameLength = 0;
    const char* frame = codec().encodeDataFrame(header, reinterpret_cast<const char*>(data.data()),
                                                static_cast<int>(data.size()), frameLength);
    if (frame == nullptr || frameLength != static_cast<size_t>(length) + 8)
        __builtin_trap();
    CBasePacket again(0, length, frame + 8);
    if (std::memcmp(again.GetData(), payload, static_cast<size_t>(length)) != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    s_nP2PLogLevel = -1;  // the refusals log every time; keep the output readable
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0)
        return 0;
    const char* p = reinterpret_cast<const char*>(bytes);
    if (bytes[0] & 1) {
        // The whole input (after the selector) is one payload.
        checkPayload(p + 1, static_cast<int>(size - 1));
        return 0;
    }
    // Frames: header words, then the masked payload, as a stream delivers them.
    size_t offset = 1;
    while (size - offset >= 8) {
        int command = 0, length = 0;
        CBasePacket::getHeaderInfo(p + offset, size - offset, command, length);
        if (length < 0 || static_cast<size_t>(length) > size - offset - 8)
            break;
        CBasePacket packet(command, length, p + offset + 8);
        if (command == 0) {
            checkPayload(packet.GetData(), packet.GetLength());
            // The tunnel reads the masked payload in place: the same answer and the same data.
            ReqInfoHeader plainHeader, maskedHeader;
            std::vector<unsigned char> plain, masked;
            const bool a = codec().splitDataPacket(packet.GetData(), length, plainHeader, plain);
            const bool b =
                codec().splitMaskedDataPacket(p + offset + 8, length, maskedHeader, masked);
            if (a != b || plain != masked ||
                (a && std::memcmp(&plainHeader, &maskedHeader, sizeof plainHeader) != 0))
                __builtin_trap();
        }
        offset += 8 + static_cast<size_t>(length);
    }
    return 0;
}
