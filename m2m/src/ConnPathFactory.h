#pragma once

#include <functional>
#include <memory>

#include "ConnTunnelPath.h"

// The kit's real path classes for tunnel establishment: direct TCP (type bit 1) and TCP relay
// (8) are built in; the NAT-traversal paths (2 STUN over TCP, 4 STUN over UDP) register their
// makers with RegisterPathMaker when they are linked in. A type without a maker gets no path
// object (that path class never produces a stream).
namespace ConnPathFactory {

using PathMaker =
    std::function<std::unique_ptr<ConnTunnelPath>(uv_loop_t* loop, ConnTunnelBase* owner)>;

// Replaces the maker of one type bit (1, 2, 4 or 8); an empty maker removes it. Thread-safe;
// applies to establishments made afterwards.
void RegisterPathMaker(int typeBit, PathMaker maker);

// The factory the sessions hand to their establishments.
ConnTunnelPathFactory Default();

}  // namespace ConnPathFactory
