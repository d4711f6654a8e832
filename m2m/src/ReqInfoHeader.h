#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte header in front of every tunnel data packet (command 0). It names the proxied
// connection the packet belongs to and carries either a data sequence number or a close code.
//
// Wire layout (little-endian, unencrypted, in front of the AES ciphertext):
//   0  int32   request id   the connection's id, given by the listening side's proxy
//   4  int32   sequence     0, 1, 2, ... per connection and direction, or a close code
//   8  uint16  type         1 sent by the listening side, 2 sent by the service side
//  10  uint16  own port     the sender-side port of the mapping
//  12  uint16  peer port    the receiver-side port of the mapping
//  14  uint16  reserved     0
struct ReqInfoHeader {
    int32_t reqId = 0;
    int32_t seq = 0;
    uint16_t type = 0;
    uint16_t ownPort = 0;
    uint16_t peerPort = 0;
    uint16_t reserved = 0;

    static constexpr size_t kWireSize = 16;

    static ReqInfoHeader make(int32_t reqId, int32_t seq, uint16_t type, uint16_t ownPort,
                              uint16_t peerPort) {
        return ReqInfoHeader{reqId, seq, type, ownPort, peerPort, 0};
    }

    // Writes the header's 16 wire bytes (little-endian) at out.
    void writeTo(unsigned char* out) const;
    // Reads a header from 16 wire bytes.
    static ReqInfoHeader readFrom(const unsigned char* in);
};

// Close codes carried in the sequence field of a header without payload.
enum ReqInfoCloseCode : int32_t {
    kReqInfoClosed = -4,      // this side's local socket ended (or its connect failed)
    kReqInfoCloseAcked = -2,  // the peer's -4 arrived
    kReqInfoCloseFinal = -3,  // the peer's -2 arrived; the sender removes itself right after
};

// Proxied connection types (the header's type field).
enum ReqInfoType : uint16_t {
    kReqInfoListening = 1,  // the connection was accepted by a mapping's listener
    kReqInfoService = 2,    // the connection was opened towards 127.0.0.1:<port>
};

// Byte-order hooks applied by the tunnel to every header it sends and receives. The header is
// kept in host order in memory and written little-endian by writeTo, so both leave it unchanged.
void translateToNetwork(ReqInfoHeader& header);
void translateFromNetwork(ReqInfoHeader& header);
