// A channel's queue of reliable messages (NETCReliance): the send side keeps at most 20 messages
// and sends every one again every 50 ms (its resend task on "netc_sktaskmgr") until the peer
// acknowledges it; the receive side delivers messages in order into the channel's receive queue,
// keeps at most 20 that arrive early, and acknowledges a message only once it was delivered or
// kept.
//
// Ownership and locks: the session owns one reliance per channel that is on; it is created and
// destroyed under gSessionLock, so its resend task (run with gSessionLock held) and the receive
// path (which takes gSessionLock before it looks the reliance up) never see it half-gone. The send
// list is guarded by sendLock, the receive list by receiveLock; gSessionLock comes before either.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "netc/Include/NETCAPIs.h"
#include "netc/Include/pfm_platform.h"
#include "netc/Include/rado_taskmng.h"
#include "netc/Include/terror.h"

// One reliable message.
struct NETCReliableItem {
    uint32_t sequence = 0;
    int32_t sid = 0;
    uint8_t channel = 0;
    std::vector<uint8_t> data;     // a copy of the payload
    uint16_t channelSequence = 0;  // receive side: the header's channel sequence
};

// Made by NETC_Reliable_NewReliance and deleted by NETC_Reliable_DestroyReliance only; the
// session record holds it by pointer.
struct NETCReliance {
    std::deque<NETCReliableItem> sendList;  // in sequence order; sendLock
    int32_t capacity = 0;
    uint32_t nextSendSequence = 0;  // sendLock
    uint8_t aborted = 0;            // sendLock
    TaskMngTask* resendTask = nullptr;
    pfm_mutex sendLock;
    std::deque<NETCReliableItem> receiveList;  // ordered by sequence; receiveLock
    pfm_mutex receiveLock;
    uint32_t nextExpected = 0;  // receiveLock
    int32_t sid = 0;
    uint8_t channel = 0;
};

// Errors of the reliance operations (TERROR codes).
#define NETC_RELIANCE_ABORTED TERROR_CODE(70)
#define NETC_RELIANCE_FULL TERROR_CODE(71)

extern "C" {
// A new reliance for (sid, channel) with its resend task: TERROR_OK, TERROR_INVALID_ARGUMENT,
// TERROR_NO_MEMORY or TERROR_CODE(60) (task creation failed).
TERROR NETC_Reliable_NewReliance(int32_t sid, uint8_t channel, NETCReliance** out);
// Deletes the resend task, frees both lists and the record; *reliance becomes null. Both require
// gSessionLock held (the resend task runs under it).
TERROR NETC_Reliable_DestroyReliance(NETCReliance** reliance);
// Copies data into a new item with the next send sequence and appends it: TERROR_OK,
// TERROR_INVALID_ARGUMENT, NETC_RELIANCE_ABORTED, NETC_RELIANCE_FULL, TERROR_NO_MEMORY.
TERROR NETC_Reliable_AppendToQueue(NETCReliance* reliance, int32_t sid, uint8_t channel,
                                   const void* data, int32_t length);
void NETC_Reliable_AbortToSend(NETCReliance* reliance);
// *empty := 1 when the send list is empty.
TERROR NETC_Reliable_SendQueueIsEmpty(NETCReliance* reliance, int32_t* empty);
// The receive path of one reliable message (an unscrambled header and body) from address/port
// for session sid. Runs on "netc_conn_hdlr"; takes gSessionLock itself and looks the channel's
// reliance up under it.
void NETC_Reliable_RecvPacket(const uint8_t* message, const char* address, uint16_t port,
                              int32_t sid);
// The resend task.
void NETC_Reliable_ResendTaskCB(TaskMngTask* task, uint32_t period, uint16_t argument, void* user,
                                int32_t expired);
}
