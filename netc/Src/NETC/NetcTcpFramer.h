#pragma once

#include <cstdint>

namespace netc {

// Frames scrambled NETC messages out of TCP stream bytes, without I/O: every whole message is
// unscrambled into a zero-filled buffer of NETC_MAX_MESSAGE bytes and handed to emit. Where the
// bytes are not a header (wrong magic, or a body length that could never fit in a message) the
// framer slides on by one byte until a header lines up again.
struct TcpFrameResult {
    int32_t consumed;  // leading bytes that are finished (whole messages and skipped bytes)
    int32_t nextRead;  // bytes the next read must bring: what the partial message lacks, or 16
};

using TcpFrameEmit = void (*)(const uint8_t* message, void* context);

TcpFrameResult frameTcpStream(const uint8_t* data, int32_t length, TcpFrameEmit emit,
                              void* context);

}  // namespace netc
