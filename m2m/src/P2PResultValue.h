#pragma once

#include <cstdint>
#include <string>

// Result codes of the kit's session operations (0 success). 1001..1006 are the rendezvous
// server's own error numbers, passed on unchanged.
enum P2PResultCode : int32_t {
    P2P_SUCCESS = 0,
    P2P_RDZ_UNKNOWN_FORMAT = 1001,
    P2P_RDZ_UNKNOWN_ROLE = 1002,
    P2P_RDZ_INVALID_SID = 1003,
    P2P_RDZ_NO_TAT_SERVER = 1004,
    P2P_RDZ_HOST_NOT_REGISTERED = 1005,
    P2P_RDZ_UNKNOWN_INFO = 1006,
    P2P_HOST_RDZ_ERROR = 2000,
    P2P_HOST_REGISTER_TIMEOUT = 2001,
    P2P_HOST_REGISTER_FAIL = 2002,
    P2P_HOST_SID_NOT_REGISTERED = 2003,
    P2P_HOST_SID_ALREADY_REGISTERED = 2004,
    P2P_HOST_NO_TUNNEL = 2005,
    P2P_HOST_PORT_USED = 2006,
    P2P_HOST_PORT_NOT_MAPPED = 2007,
    P2P_HOST_PORT_NOT_LISTENED = 2008,
    P2P_HOST_NO_CONFIG_FILE = 2009,
    P2P_HOST_OUT_OF_MEMORY = 2010,
    P2P_CLIENT_RDZ_ERROR = 3000,
    P2P_CLIENT_CONNECT_TIMEOUT = 3001,
    P2P_CLIENT_CONNECT_FAIL = 3002,
    P2P_CLIENT_NO_SERVER_ID = 3003,
    P2P_CLIENT_INSTANCE_EXISTS = 3004,
    P2P_CLIENT_NO_TUNNEL = 3005,
    P2P_CLIENT_PORT_USED = 3006,
    P2P_CLIENT_PORT_NOT_MAPPED = 3007,
    P2P_CLIENT_PORT_NOT_LISTENED = 3008,
    P2P_CLIENT_NO_CONFIG_FILE = 3009,
    P2P_CLIENT_OUT_OF_MEMORY = 3010,
    P2P_LAN_HOST_EXISTS = 4002,
};

// The result of every session operation: a code and a text (after a client start, the new
// session's server ID; otherwise what the producer puts there, usually empty).
struct P2PResultValue {
    int32_t code = P2P_SUCCESS;
    std::string text;
};

// The text of a result code ("invalid result value." for any code not in the table).
std::string P2PResultText(int32_t code);
