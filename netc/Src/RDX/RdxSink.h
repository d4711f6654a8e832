#pragma once

#include <cstddef>
#include <cstdint>

// Where an RDX channel's protocol core sends its packets and how it asks for its send thread.
// Implemented by the channel (over NETC_Session_Write) and by test links. Called on whichever
// thread drives the core, with the core's lock held, except send() for queued acknowledgements,
// which the send thread calls without it.
class RdxSink {
  public:
    virtual ~RdxSink() = default;
    // Sends one packet as one channel message. Returns the NETC result: the bytes sent, 0, or a
    // negative error.
    virtual int send(const uint8_t* data, size_t length) = 0;
    // A packet became due outside the regular passes (a fast retransmission); the send thread
    // should run a pass soon. Never runs the pass inside the call.
    virtual void requestPass() = 0;
    // Acknowledgements were queued; the send thread should send them soon.
    virtual void requestAckFlush() = 0;
};
