#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "netc/Src/PeerTunnel/TunnelInternal.h"
#include "netc/Src/PeerTunnel/TunnelMessage.h"

namespace tnltest {

// Stands in for a session's RDX channel: the test feeds the bytes the peer "sent", and every
// message the module writes is kept (one entry per write, split into messages). As RDX does, the
// channel's status counts the bytes fed and not yet read by the module as unread.
class ScriptedChannel {
  public:
    ScriptedChannel();   // installs itself as the module's RDX calls
    ~ScriptedChannel();  // restores the real ones

    void feed(const std::vector<uint8_t>& bytes);
    // Messages written so far (header + payload), in order.
    std::vector<std::vector<uint8_t>> written();
    // How many written messages have this type (and slot, when slot >= 0).
    int count(uint8_t type, int slot = -1);
    // Waits (real time, bounded) until count(type, slot) >= n.
    bool waitFor(uint8_t type, int slot, int n, int timeoutMs = 5000);
    // Bytes of DATA payload written for a slot.
    std::vector<uint8_t> dataOf(int slot);
    void setUnread(uint32_t bytes) { unread_ = bytes; }
    // The unsent and unacknowledged bytes the channel's status reports (the read throttle's
    // measure); its send limit is 100 packets.
    void setUnacked(uint32_t bytes) { unacked_ = bytes; }
    // Of the unread bytes, those held behind a missing packet.
    void setHeld(uint32_t bytes) { heldBytes_ = bytes; }
    void setFailReads(int code) { failReads_ = code; }
    // While held, the module's reads wait (as when RDX has not received the bytes in order yet):
    // what is fed meanwhile stays unread.
    void holdReads(bool held);

  private:
    static ScriptedChannel* current_;
    static int read(int rdx, char* buf, int len, int timeoutMs);
    static int write(int rdx, const char* buf, int len);
    static int urgent(unsigned magic, int rdx, const void* buf, int len);
    static int status(int rdx, RDXStatus* out);
    static int privateStatus(unsigned magic, int rdx, RDXPrivateStatus* out);
    void record(const uint8_t* p, size_t n);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> in_;
    std::vector<std::vector<uint8_t>> out_;
    std::vector<uint8_t> partial_;
    std::atomic<uint32_t> unread_{0};  // unread bytes beyond those fed
    std::atomic<uint32_t> heldBytes_{0};
    std::atomic<uint32_t> unacked_{0};
    bool held_ = false;
    std::atomic<int> failReads_{0};
};

}  // namespace tnltest
