/*
 * Builds and reads tunnel frames on a blocking descriptor, with CBasePacket doing the encoding. A
 * received frame is an 8-byte header, whose length field sizes the second read, then the payload.
 * Two further helpers pack and unpack payloads made of 64-bit little-endian words.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BasePacket.h"
#include "LocalServices.h"

// A peer written by hand on a blocking socket: frames exactly as the wire carries them, so
// the tests can speak the tunnel protocol without the kit on one side.

inline bool writeFrame(int fd, int command, const std::string& payload) {
    CBasePacket packet(command, static_cast<int>(payload.size()), payload.data());
    return sendAll(fd, packet.getRawPacketPtr(), static_cast<size_t>(packet.getRawPacketLength()));
}

inline std::string frameBytes(int command, const std::string& payload) {
    CBasePacket packet(command, static_cast<int>(payload.size()), payload.data());
    return std::string(packet.getRawPacketPtr(), static_cast<size_t>(packet.getRawPacketLength()));
}

inline bool readFrame(int fd, int& command, std::string& payload) {
    char header[8];
    if (!recvAll(fd, header, 8))
        return false;
    int length = 0;
    CBasePacket::getHeaderInfo(header, 8, command, length);
    // The peer chose this length, so it is bounded before it sizes the buffer.
    if (length < 0 || length > CBasePacket::MaxPayloadLength)
        return false;
    std::string masked(static_cast<size_t>(length), '\0');
    if (length > 0 && !recvAll(fd, masked.data(), masked.size()))
        return false;
    // Passing the received bytes through a packet again and reading GetData gives the plain
    // payload.
    CBasePacket plain(command, length, masked.data());
    payload.assign(plain.GetData() ? plain.GetData() : "", static_cast<size_t>(length));
    return true;
}

inline std::string words(std::initializer_list<long long> values) {
    std::string out;
    for (long long v : values) {
        // Lowest byte first: 258 becomes 02 01 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            out += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    }
    return out;
}

// The payload must hold at least 8 * (index + 1) bytes; nothing here checks it.
inline long long wordAt(const std::string& payload, size_t index) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(payload[8 * index + i]);
    return static_cast<long long>(v);
}
