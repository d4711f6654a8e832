// The local network and NAT as this end learned them: the interfaces' snapshot that seeds the
// random ids, the own addresses the servers reported (the mapped-address list), the own local
// address, the hello stamps, the port-prediction counter and the start of the last connect.
//
// Owner: netc_local_network.cpp. Only the functions declared here touch the plain fields, and
// they do so under gNetworkLock; the atomics are read and written without it.
//
// gNetworkLock is a leaf: it is taken with or without gSessionLock held (the senders build their
// messages under gSessionLock and copy what they need of this group under gNetworkLock); whoever
// holds it takes no other lock of the layer, calls nothing back and sends nothing. No session
// field is kept in step with this group under one hold: a message built from a session and from
// the group reads the group once, by copy.
#pragma once

#include <atomic>
#include <cstdint>

#include "netc/Include/pfm_platform.h"
#include "netc/Include/tconn_manager.h"

namespace netc {

constexpr int kLearnedAddressCount = 8;

// The local network snapshot from which session random ids are derived.
struct LocalNetworkInfo {
    uint32_t valid = 0;
    uint32_t count = 0;
    uint8_t addresses[4][16] = {};  // [2..3] local UDP port (network order), [4..7] IPv4; see
                                    // localAddressEntries for the form they are sent in
    uint32_t macLow = 0;            // MAC bytes 2..5, big-endian
    uint32_t macHigh = 0;           // MAC bytes 0..1 as a 16-bit value
    uint8_t rawMacs[24] = {};
};

struct LocalNetwork {
    // ---- gNetworkLock
    LocalNetworkInfo localInfo;
    uint8_t learnedAddresses[kLearnedAddressCount][16] = {};  // the mapped addresses, newest first
    uint32_t learnedValues[kLearnedAddressCount] = {};
    uint16_t lastMappedPort = 0;  // the own port a server reported last
    // The own local IPv4 address as the connection that reached a server used it (a hello
    // answer's, a master TCP connection's): what the device's register names as its address.
    // With several interfaces only this one says which of them leads to the servers.
    uint8_t ownLocalAddress[4] = {};
    bool ownLocalKnown = false;
    uint16_t helloId = 1;
    uint32_t helloCounter[2] = {0, 0};
    int32_t portPrediction = 0;
    uint8_t procEnvVar = 255;
    uint64_t lastConnectTimeUs = 0;
    // ---- atomic
    std::atomic<uint8_t> natType{0};
    std::atomic<bool> natKnown{false};
    std::atomic<bool> tcpMode{false};  // the masters are reached only by TCP
    std::atomic<uint8_t> serversAnswered{0};
};

// The group's lock (a leaf; see above).
extern pfm_mutex gNetworkLock;

// Initialisation: the mapped-address list cleared, no connect started, a fresh hello id and
// counters.
void resetLocalNetwork();
// Initialisation: the port-prediction counter starts at value.
void seedPortPrediction(int32_t value);

// The snapshot was taken and found interfaces.
bool localNetworkKnown();
// The MAC halves that seed the random ids.
struct MacSeed {
    uint32_t high;
    uint32_t low;
};
MacSeed macSeed();
// The four local address entries as they go to masters and peers (0x0105 [20..35], 0x0203
// [20..83], 0x0804 [60..123]); see its definition for the form.
void localAddressEntries(uint8_t out[4][16]);
// The first interface's snapshot entry (port at [2..3], IPv4 at [4..7]); false when the snapshot
// found none.
bool firstLocalEntry(uint8_t out[16]);

// The own local address (see LocalNetwork::ownLocalAddress): recorded from an address text (an
// IPv4-mapped one is cut to its dotted part; false when it is no IPv4 address, or, with
// onlyFirst, when one was recorded already), read in the sockaddr form with the main UDP socket's
// port (zeros while none was recorded), and whether one was recorded.
bool recordOwnLocalAddress(const char* text, bool onlyFirst = false);
void ownLocalAddressRecord(uint8_t out[16]);
bool ownLocalAddressKnown();
// Forgets the own local address and the last mapped port (a new round of connects).
void forgetOwnAddresses();

// The mapped-address list (copied) and its flags.
struct MappedAddresses {
    uint8_t addresses[kLearnedAddressCount][16];
    uint32_t values[kLearnedAddressCount];
};
MappedAddresses mappedAddresses();
void clearMappedAddresses();
// The own address a server reported over UDP (sockaddr form): the NAT type follows from it and
// the port reported before, and it joins the mapped-address list.
void recordMappedAddress(const uint8_t* sockaddr16);

// The next hello of a kind (0: 0x8003, else 0x0a01): its counter and the module's hello id.
struct HelloStamp {
    uint32_t counter;
    uint16_t id;
};
HelloStamp nextHelloStamp(int32_t kind);
uint16_t helloId();
// The port-prediction counter's value; it then grows by one.
uint32_t nextPortPrediction();
// When the last connect started (microseconds of the wall clock; 0: none).
void setConnectStartUs(uint64_t us);
uint64_t connectStartUs();

}  // namespace netc
