#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <vector>

#include "BasePacket.h"
#include "BaseReliableClient.h"
#include "P2PProxyInstanceParam.h"

class ConnTunnelBase;

// One traversal path as tunnel establishment drives it: direct TCP (type bit 1), STUN over TCP
// (2), STUN over UDP (4) or TCP relay (8). A path is made on the establishment's loop, started
// once (XListen in the client role, XConnect in the host role) and ended by destruction; it is
// never stopped otherwise.
//
// Hand-over: a path gives a connected stream to the establishment by calling handOver(stream,
// its type bit) from one of its loop callbacks (never inside XListen / XConnect). Ownership
// passes with the call; when the result is false the establishment has already destroyed the
// stream. Inside the call the establishment replaces every callback of the stream, so nothing
// of the stream points into the path afterwards and the path may be destroyed while the stream
// lives on.
//
// The relay path never hands over: it reports isConnected() and gives its stream up through
// getReliableClient() when the establishment's deadline passes without a winner.
//
// Everything runs on the establishment's loop thread.
class ConnTunnelPath {
  public:
    using HandOver = std::function<bool(std::unique_ptr<BaseReliableClient> stream, int type)>;

    virtual ~ConnTunnelPath() = default;

    // Client role: listen or register for the peer, with the establishment's parameters.
    virtual void XListen(const CP2PProxyInstanceParam& params, HandOver handOver) = 0;
    // Host role: connect to the peer.
    virtual void XConnect(const CP2PProxyInstanceParam& params, HandOver handOver) = 0;

    // Relay only: whether a stream is ready to be collected.
    virtual bool isConnected() const { return false; }
    // Relay only: gives the stream away (null when there is none).
    virtual std::unique_ptr<BaseReliableClient> getReliableClient() { return nullptr; }
    // Relay only: frames of the peer that arrived on the stream in the same read as the relay's
    // answer, in order; the establishment takes them with the stream and handles them first.
    virtual std::vector<CBasePacket> takeHeldPackets() { return {}; }
};

// Makes the path object of one type bit for an establishment (owner) on loop; may return null,
// in which case that path class simply never produces a stream. The kit's sessions pass the
// factory of the real path classes; tests pass their own.
using ConnTunnelPathFactory = std::function<std::unique_ptr<ConnTunnelPath>(
    uv_loop_t* loop, ConnTunnelBase* owner, int typeBit)>;
