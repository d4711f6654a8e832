#include "BasePacket.h"

#include <cstring>

namespace {

void putLE32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
    p[2] = static_cast<char>((v >> 16) & 0xFF);
    p[3] = static_cast<char>((v >> 24) & 0xFF);
}

uint32_t getLE32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

CBasePacket::CBasePacket(int commandId_, int length_, const char* data)
    : commandId(commandId_), length(length_ > 0 ? length_ : 0) {
    const size_t total = static_cast<size_t>(length) + HeaderSize;
    raw.reset(new char[total]());
    putLE32(raw.get(), static_cast<uint32_t>(commandId));
    putLE32(raw.get() + 4, static_cast<uint32_t>(length));
    if (length > 0 && data != nullptr) {
        std::memcpy(raw.get() + HeaderSize, data, static_cast<size_t>(length));
        GetDataThruMask(raw.get() + HeaderSize, length);
    }
}

CBasePacket::CBasePacket(const CBasePacket& other)
    : commandId(other.commandId), length(other.length) {
    const size_t total = static_cast<size_t>(length) + HeaderSize;
    raw.reset(new char[total]);
    std::memcpy(raw.get(), other.raw.get(), total);
}

CBasePacket& CBasePacket::operator=(const CBasePacket& other) {
    if (this != &other) {
        *this = CBasePacket(other);
    }
    return *this;
}

bool CBasePacket::getHeaderInfo(const char* bytes, unsigned long size, int& commandId_,
                                int& length_) {
    if (bytes == nullptr || size < static_cast<unsigned long>(HeaderSize)) {
        return false;
    }
    commandId_ = static_cast<int>(getLE32(bytes));
    length_ = static_cast<int>(getLE32(bytes + 4));
    return true;
}

void CBasePacket::GetDataThruMask(char* data, int length_) {
    if (data == nullptr || length_ <= 4) {
        return;
    }
    // ceil(L / 4) - 1 groups are masked; only the low two bytes of each group's mask are
    // non-zero. Every byte a tunnel forwards passes through here twice, so the groups are
    // masked eight bytes (two groups) at a time; the last group is never touched.
    const size_t masked = (static_cast<size_t>(length_) + 3) / 4 * 4 - 4;
    static constexpr unsigned char kPattern[8] = {0x2E, 0x6C, 0, 0, 0x2E, 0x6C, 0, 0};
    uint64_t mask = 0;
    std::memcpy(&mask, kPattern, sizeof mask);
    size_t i = 0;
    for (; i + 8 <= masked; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        word ^= mask;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < masked; i += 4) {
        data[i] = static_cast<char>(data[i] ^ 0x2E);
        data[i + 1] = static_cast<char>(data[i + 1] ^ 0x6C);
    }
}
