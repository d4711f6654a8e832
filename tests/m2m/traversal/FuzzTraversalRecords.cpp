// Feeds arbitrary bytes to the decoders of NAT traversal and LAN discovery records.
#include <cstddef>
#include <cstdint>

#include "Bonjour.h"
#include "UdpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    udp_packet* packet = udp_packet_creat_by_read(data, size);
    free_udp_packet(&packet);
    CBonjour answering(nullptr);
    answering.OnDiscoverCB(reinterpret_cast<const char*>(data), size, InetAddress());
    return 0;
}
