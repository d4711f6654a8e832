#pragma once

#include <cstddef>
#include <cstdint>

// The encrypted container of LAN discovery: one datagram holding a 4-byte size field (int32,
// host order: 4 + the ciphertext length) followed by the AES-128-CBC ciphertext of the content
// zero-padded to whole 16-byte blocks. Every datagram is encrypted from the kit's fixed IV with
// its fixed key.
//
// Each encrypt or decrypt uses a cipher of its own, so packets may be made and read on any
// number of threads at once.
struct udp_packet {
    unsigned char* wire = nullptr;     // size field + ciphertext
    size_t wireSize = 0;               // 4 + contentSize
    unsigned char* content = nullptr;  // plaintext, padded length
    size_t contentSize = 0;            // multiple of 16
};

// Once per process (later calls do nothing): keeps the key and IV every packet uses.
void udp_packet_init_aes();

// A zero-filled packet. Outgoing (incoming false): size is a content length, rounded up to a
// multiple of 16. Incoming: size is a wire size; size - 4 must be a positive multiple of 16.
// Null for a size of 0, a wrong incoming size or a failed allocation.
udp_packet* udp_packet_create_by_size(size_t size, bool incoming);
// A packet carrying length bytes of content (encrypted into the wire buffer); null for no
// content.
udp_packet* udp_packet_creat_to_write(const void* content, size_t length);
// Decodes one received datagram. Null when it is shorter than 20 bytes, its length is not 4
// more than a multiple of 16, or its size field is not the datagram's length.
udp_packet* udp_packet_creat_by_read(const void* datagram, size_t length);
// Frees the packet and clears the pointer (null pointers are ignored).
void free_udp_packet(udp_packet** packet);

unsigned char* udp_packet_internet_buffer(const udp_packet* packet);
size_t udp_packet_internet_buffer_size(const udp_packet* packet);
unsigned char* udp_packet_content_buffer(const udp_packet* packet);
size_t udp_packet_content_buffer_size(const udp_packet* packet);
unsigned char* udp_packet_aes_buf(const udp_packet* packet);
size_t udp_packet_aes_size(const udp_packet* packet);
