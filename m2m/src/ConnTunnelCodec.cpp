#include "ConnTunnelCodec.h"

#include <algorithm>
#include <cstring>

#include "BasePacket.h"
#include "WriteLog.h"

namespace {

void put32le(char* p, uint32_t v) {
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v >> 16);
    p[3] = static_cast<char>(v >> 24);
}

// CBasePacket's mask over one block: the first two bytes of every 4-byte group.
constexpr unsigned char kBlockMask[16] = {0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0, 0,
                                          0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0, 0};

// A data payload is the 16-byte header and whole cipher blocks, so CBasePacket's mask covers
// every group but the payload's last 4 bytes. The cipher stores the blocks masked (one pass
// instead of two); this masks the header and takes the mask off the last group.
void finishMask(char* payload, int length) {
    for (int i = 0; i < 16; ++i) {
        payload[i] = static_cast<char>(payload[i] ^ kBlockMask[i]);
    }
    payload[length - 4] = static_cast<char>(payload[length - 4] ^ kBlockMask[0]);
    payload[length - 3] = static_cast<char>(payload[length - 3] ^ kBlockMask[1]);
}

}  // namespace

ConnTunnelCodec::ConnTunnelCodec(std::unique_ptr<TAESCipher> cipher) : cipher_(std::move(cipher)) {}

ConnTunnelCodec::~ConnTunnelCodec() = default;

int ConnTunnelCodec::paddedLength(int length) {
    return (length / kBlock + 1) * kBlock;
}

void ConnTunnelCodec::AddPadding(unsigned char* at, int count) {
    if (count > 0) {
        std::memset(at, count, static_cast<size_t>(count));
    }
}

namespace {

// The PKCS#7 padding length at the end of length plain-text bytes; -2 when the last byte is 0
// or above 16 (or longer than the text), -3 when the padding bytes do not all hold it.
int paddingOf(const unsigned char* plain, int length) {
    const int n = length > 0 ? plain[length - 1] : 0;
    if (n == 0 || n > ConnTunnelCodec::kBlock || n > length) {
        WriteLog(0,
                 "[P2PProxy][CPacketData][RemovePadding] nPaddingLength=%d error -2 paddind data "
                 "should between 1 ~ 16 ",
                 n);
        return -2;
    }
    for (int i = length - n; i < length; ++i) {
        if (plain[i] != n) {
            WriteLog(0,
                     "[P2PProxy][CPacketData][RemovePadding] error -3  padding data is not "
                     "matched");
            return -3;
        }
    }
    return n;
}

}  // namespace

int ConnTunnelCodec::RemovePadding(const unsigned char* plain, int length,
                                   std::vector<unsigned char>& data) {
    const int n = paddingOf(plain, length);
    if (n < 0) {
        return n;
    }
    data.resize(static_cast<size_t>(length - n));
    return 0;
}

const char* ConnTunnelCodec::encodeDataFrame(const ReqInfoHeader& header, const char* data,
                                             int length, size_t& frameLength) {
    frameLength = 0;
    constexpr int kHeader = static_cast<int>(ReqInfoHeader::kWireSize);
    if (!cipher_ || length < 0 || (length > 0 && data == nullptr) ||
        length > CBasePacket::MaxPayloadLength - kHeader - kBlock) {
        return nullptr;
    }
    const int padded = paddedLength(length);
    const int payload = kHeader + padded;
    const size_t total = kFrameHeaderSize + static_cast<size_t>(payload);
    if (frame_.size() < total) {
        frame_.resize(total);
    }
    char* frame = frame_.data();
    put32le(frame, static_cast<uint32_t>(kCommandData));
    put32le(frame + 4, static_cast<uint32_t>(payload));

    ReqInfoHeader wire = header;
    translateToNetwork(wire);
    wire.writeTo(reinterpret_cast<unsigned char*>(frame + kFrameHeaderSize));

    // The whole blocks are read from the caller's bytes; only the last partial block and the
    // padding are copied into place.
    unsigned char* body = reinterpret_cast<unsigned char*>(frame + kFrameHeaderSize + kHeader);
    const long whole = length / kBlock * kBlock;
    if (length > whole) {
        std::memcpy(body + whole, data + whole, static_cast<size_t>(length - whole));
    }
    AddPadding(body + length, padded - length);
    const auto* from = reinterpret_cast<const unsigned char*>(data);
    const long paddedLong = padded;
    if (cipher_->EncryptManyFrom(&from, &whole, &body, &paddedLong, 1, kBlockMask) != 0) {
        return nullptr;
    }
    finishMask(frame + kFrameHeaderSize, payload);
    frameLength = total;
    return frame;
}

const char* ConnTunnelCodec::encodeDataFrames(const ReqInfoHeader* headers, const char* const* data,
                                              const int* lengths, int n, size_t& frameLength) {
    frameLength = 0;
    constexpr int kHeader = static_cast<int>(ReqInfoHeader::kWireSize);
    constexpr int kMost = 8;  // encrypted side by side
    if (!cipher_ || n <= 0 || n > kMost) {
        return nullptr;
    }
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        if (lengths[i] < 0 || (lengths[i] > 0 && data[i] == nullptr) ||
            lengths[i] > CBasePacket::MaxPayloadLength - kHeader - kBlock) {
            return nullptr;
        }
        total += kFrameHeaderSize + static_cast<size_t>(kHeader + paddedLength(lengths[i]));
    }
    if (frame_.size() < total) {
        frame_.resize(total);
    }
    unsigned char* bodies[kMost];
    long padded[kMost];
    const unsigned char* from[kMost];
    long whole[kMost];
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        char* frame = frame_.data() + at;
        const int pad = paddedLength(lengths[i]);
        const int payload = kHeader + pad;
        put32le(frame, static_cast<uint32_t>(kCommandData));
        put32le(frame + 4, static_cast<uint32_t>(payload));
        ReqInfoHeader wire = headers[i];
        translateToNetwork(wire);
        wire.writeTo(reinterpret_cast<unsigned char*>(frame + kFrameHeaderSize));
        bodies[i] = reinterpret_cast<unsigned char*>(frame + kFrameHeaderSize + kHeader);
        // As in encodeDataFrame: only the last partial block and the padding are copied.
        whole[i] = lengths[i] / kBlock * kBlock;
        from[i] = reinterpret_cast<const unsigned char*>(data[i]);
        if (lengths[i] > whole[i]) {
            std::memcpy(bodies[i] + whole[i], data[i] + whole[i],
                        static_cast<size_t>(lengths[i] - whole[i]));
        }
        AddPadding(bodies[i] + lengths[i], pad - lengths[i]);
        padded[i] = pad;
        at += kFrameHeaderSize + static_cast<size_t>(payload);
    }
    if (cipher_->EncryptManyFrom(from, whole, bodies, padded, n, kBlockMask) != 0) {
        return nullptr;
    }
    at = 0;
    for (int i = 0; i < n; ++i) {
        const int payload = kHeader + static_cast<int>(padded[i]);
        finishMask(frame_.data() + at + kFrameHeaderSize, payload);
        at += kFrameHeaderSize + static_cast<size_t>(payload);
    }
    frameLength = total;
    return frame_.data();
}

bool ConnTunnelCodec::splitDataPacket(const char* payload, int length, ReqInfoHeader& header,
                                      std::vector<unsigned char>& data) {
    return splitPayload(payload, length, false, header, data);
}

bool ConnTunnelCodec::splitMaskedDataPacket(const char* maskedPayload, int length,
                                            ReqInfoHeader& header,
                                            std::vector<unsigned char>& data) {
    return splitPayload(maskedPayload, length, true, header, data);
}

bool ConnTunnelCodec::splitPayload(const char* payload, int length, bool masked,
                                   ReqInfoHeader& header, std::vector<unsigned char>& data) {
    constexpr int kHeader = static_cast<int>(ReqInfoHeader::kWireSize);
    // Every byte is overwritten by the plain text: only the part beyond the previous packet's
    // text (mostly its padding) is zero-filled by the resize, not the whole packet each time.
    if (payload != nullptr && length > kHeader) {
        data.resize(static_cast<size_t>(length - kHeader));
    }
    const int plain = openDataPacket(payload, length, masked, header, data.data());
    data.resize(plain > 0 ? static_cast<size_t>(plain) : 0);
    return plain >= 0;
}

int ConnTunnelCodec::openDataPacket(const char* payload, int length, bool masked,
                                    ReqInfoHeader& header, unsigned char* out) {
    constexpr int kHeader = static_cast<int>(ReqInfoHeader::kWireSize);
    if (payload == nullptr || length < kHeader) {
        return -1;
    }
    // CBasePacket's mask covers every 4-byte group but the last one.
    const int maskedBytes = masked && length > 4 ? (length + 3) / 4 * 4 - 4 : 0;
    unsigned char head[kHeader];
    for (int i = 0; i < kHeader; ++i) {
        head[i] = static_cast<unsigned char>(payload[i] ^ (i < maskedBytes ? kBlockMask[i] : 0));
    }
    header = ReqInfoHeader::readFrom(head);
    translateFromNetwork(header);
    const int encrypted = length - kHeader;
    if (encrypted == 0) {
        return 0;
    }
    if (encrypted % kBlock != 0 || !cipher_) {
        return -1;
    }
    // The cipher only reads its input, taking the mask off as it goes.
    const auto* in = reinterpret_cast<const unsigned char*>(payload) + kHeader;
    if (cipher_->DecryptMasked(in, out, encrypted, kBlockMask,
                               std::max(0, maskedBytes - kHeader)) != 0) {
        return -1;
    }
    const int padding = paddingOf(out, encrypted);
    return padding < 0 ? -1 : encrypted - padding;
}
