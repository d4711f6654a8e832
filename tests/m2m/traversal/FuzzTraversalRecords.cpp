// Feeds arbitrary bytes to the decoders of NAT traversal and LAN discovery records: the TCP
// probe record (601 / 616), the shunt answer text (701) with the pairing it drives, the UDP
// probe and shunt records (Client_Info, _Shunt_Struct) with the address list, the LAN
// container and its messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Bonjour.h"
#include "StunTcpRecords.h"
#include "StunUdpRecords.h"
#include "UdpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    TCPNATDetectInfo info;
    if (TCPNATDetectInfo::decode(bytes, size, info))
        (void)info.encode();

    std::vector<int> types;
    std::vector<InetAddress> endpoints;
    const std::string text(bytes, size);
    if (StunTcpText::ParseShuntAnswer(text, types, endpoints)) {
        const size_t perAddress = size % 4;
        for (const auto& p : StunTcpText::PairTargets(size % 9, perAddress, endpoints))
            (void)endpoints.at(p.endpoint);
    }

    Client_Info client;
    if (Client_Info::decode(bytes, size, client))
        (void)client.encode();
    _Shunt_Struct shunt;
    if (_Shunt_Struct::decode(bytes, size, shunt)) {
        (void)StunUdpText::ParsePeerAddrs(shunt.addresses);
        (void)shunt.appendEntry(shunt.ip, 1, shunt.count);
    }
    (void)StunUdpText::ParsePeerAddrs(text);

    udp_packet* packet = udp_packet_creat_by_read(data, size);
    free_udp_packet(&packet);
    CBonjour discovering(nullptr);
    discovering.OnDiscoverCB(bytes, size, InetAddress());
    return 0;
}
