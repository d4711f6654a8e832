#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// The 772-byte result record of a tunnel establishment (control answers 108 and 109 of the
// host session, host-side tunnel callbacks). Three NUL-terminated texts in zero-filled fields,
// padding, and the path type bit (little-endian on the wire, which is this platform's order).
// Read the texts with CConnUtils::GetFieldString, which never reads past a field.
struct P2P_PROXY_RESULT_STRUCT {
    char tunnelServerId[255];  // offset 0: the server ID of the tunnel (the field the tunnel fills)
    char serverId[255];        // offset 255
    char clientId[255];        // offset 510
    char reserved[3];          // offset 765: zero
    int32_t type;              // offset 768
};

static_assert(std::endian::native == std::endian::little, "records are sent in host order");
static_assert(sizeof(P2P_PROXY_RESULT_STRUCT) == 772, "wire size");
static_assert(offsetof(P2P_PROXY_RESULT_STRUCT, serverId) == 255, "wire layout");
static_assert(offsetof(P2P_PROXY_RESULT_STRUCT, clientId) == 510, "wire layout");
static_assert(offsetof(P2P_PROXY_RESULT_STRUCT, type) == 768, "wire layout");
