/*
 * Builds and reads the encrypted datagrams of LAN discovery. A packet owns two zeroed buffers, one
 * for the wire form and one for the plaintext. Writing fills the plaintext, sets the size field
 * and encrypts into the wire buffer, while reading checks the size field, copies the datagram and
 * decrypts the other way. Both directions get their buffers from the same creation function and
 * release them through the same free function.
 */
#include "UdpPacket.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "AESCipher.h"

namespace {

// The kit's fixed key and IV of LAN discovery.
const unsigned char kKey128[16] = {0x5E, 0x3C, 0x7B, 0x09, 0xD2, 0x84, 0x6A, 0xF1,
                                   0x5E, 0x3C, 0x7B, 0x09, 0xD2, 0x84, 0x6A, 0xF1};
const unsigned char kIniVector[16] = {0xB7, 0xE1, 0x5A, 0x3F, 0x08, 0xC4, 0x6D, 0x2E,
                                      0x91, 0xFA, 0x7C, 0x03, 0x5E, 0x8B, 0x4D, 0x16};
constexpr size_t kHeader = 4;
constexpr size_t kBlock = 16;
// Larger than any datagram a socket can receive.
constexpr size_t kMaxWire = 65536;

std::once_flag g_initOnce;

// One cipher per call: the cipher object keeps state between its calls, so sharing one across
// threads would mix their blocks.
int runCipher(bool encrypt, unsigned char* in, unsigned char* out, size_t length) {
    TAESCipher cipher(AES_MODE_CBC128);
    unsigned char key[16];
    unsigned char iv[16];
    std::memcpy(key, kKey128, sizeof key);
    std::memcpy(iv, kIniVector, sizeof iv);
    cipher.SetCipherKey(key, AES_KEY_128);
    // Loaded afresh for each call, so a packet can be decrypted whether or not earlier ones
    // arrived.
    cipher.SetIniVector(iv);
    return encrypt ? cipher.Encrypt(in, out, static_cast<long>(length))
                   : cipher.Decrypt(in, out, static_cast<long>(length));
}

// The field counts itself: 20 bytes of content pad to 32, so it holds 36.
void setSizeField(udp_packet* packet) {
    const int32_t size = static_cast<int32_t>(packet->wireSize);
    std::memcpy(packet->wire, &size, kHeader);
}

}  // namespace

void udp_packet_init_aes() {
    // The key and IV are constants; nothing else is shared between packets.
    std::call_once(g_initOnce, [] {});
}

udp_packet* udp_packet_create_by_size(size_t size, bool incoming) {
    if (size == 0 || size > kMaxWire) {
        return nullptr;
    }
    size_t contentSize = 0;
    if (incoming) {
        // The first test keeps the unsigned subtraction from wrapping. A size of 36 leaves 32 and
        // passes; 30 leaves 26, which is not whole blocks, and fails.
        if (size <= kHeader || (size - kHeader) % kBlock != 0) {
            return nullptr;
        }
        contentSize = size - kHeader;
    } else {
        // Rounds up to whole blocks: 20 becomes 32, while 16 stays 16 and gains no extra block.
        contentSize = (size + kBlock - 1) / kBlock * kBlock;
    }
    auto* packet = new (std::nothrow) udp_packet;
    if (!packet) {
        return nullptr;
    }
    packet->contentSize = contentSize;
    packet->wireSize = contentSize + kHeader;
    packet->wire = static_cast<unsigned char*>(std::calloc(1, packet->wireSize));
    packet->content = static_cast<unsigned char*>(std::calloc(1, packet->contentSize));
    if (!packet->wire || !packet->content) {
        // Works on a half-built packet too, because std::free ignores the buffer that is null.
        free_udp_packet(&packet);
        return nullptr;
    }
    return packet;
}

udp_packet* udp_packet_creat_to_write(const void* content, size_t length) {
    if (!content) {
        return nullptr;
    }
    udp_packet* packet = udp_packet_create_by_size(length, false);
    if (!packet) {
        return nullptr;
    }
    // The bytes past length stay zero from calloc and form the padding. The true length is not
    // sent, so the reader gets the padded size and the content itself must show where it ends.
    std::memcpy(packet->content, content, length);
    setSizeField(packet);
    if (runCipher(true, packet->content, packet->wire + kHeader, packet->contentSize) != 0) {
        free_udp_packet(&packet);
        return nullptr;
    }
    return packet;
}

udp_packet* udp_packet_creat_by_read(const void* datagram, size_t length) {
    if (!datagram || length < kHeader + kBlock) {
        return nullptr;
    }
    int32_t sizeField = 0;
    // Copied rather than read through a cast pointer, since the datagram may not be aligned for an
    // int32_t.
    std::memcpy(&sizeField, datagram, kHeader);
    // The size field must describe this very datagram; a short or padded datagram is not one
    // of ours.
    if (sizeField < 0 || static_cast<size_t>(sizeField) != length) {
        return nullptr;
    }
    udp_packet* packet = udp_packet_create_by_size(length, true);
    if (!packet) {
        return nullptr;
    }
    std::memcpy(packet->wire, datagram, length);
    if (runCipher(false, packet->wire + kHeader, packet->content, packet->contentSize) != 0) {
        free_udp_packet(&packet);
        return nullptr;
    }
    return packet;
}

void free_udp_packet(udp_packet** packet) {
    if (!packet || !*packet) {
        return;
    }
    std::free((*packet)->wire);
    std::free((*packet)->content);
    delete *packet;
    *packet = nullptr;
}

unsigned char* udp_packet_internet_buffer(const udp_packet* p) {
    return p ? p->wire : nullptr;
}
size_t udp_packet_internet_buffer_size(const udp_packet* p) {
    return p ? p->wireSize : 0;
}
unsigned char* udp_packet_content_buffer(const udp_packet* p) {
    return p ? p->content : nullptr;
}
size_t udp_packet_content_buffer_size(const udp_packet* p) {
    return p ? p->contentSize : 0;
}
unsigned char* udp_packet_aes_buf(const udp_packet* p) {
    // Points into the wire buffer just past the size field; it is not a separate allocation and
    // dies with the packet.
    return p ? p->wire + kHeader : nullptr;
}
size_t udp_packet_aes_size(const udp_packet* p) {
    return p ? p->contentSize : 0;
}
