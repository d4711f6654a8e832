#pragma once
// A NETC message as the SDK puts it on the wire (scrambled header and body), for tests that talk
// to cloudsim's servers and devices directly.

#include <cstdint>
#include <vector>

#include "netc/Include/netc_message.h"
#include "tools/cloudsim/NetcBytes.h"

namespace cloudsimtest {

// A message of the given type and protocol version whose body is bodyLength zero bytes.
inline std::vector<uint8_t> scrambledMessage(uint16_t type, uint8_t version, uint16_t bodyLength) {
    std::vector<uint8_t> plain(NETC_HEADER_SIZE + bodyLength, 0);
    cloudsim::wr16(plain.data(), NETC_MAGIC);
    plain[2] = version;
    plain[3] = NETC_FLAG_SCRAMBLED;
    cloudsim::wr16(plain.data() + 4, bodyLength);
    cloudsim::wr16(plain.data() + 8, type);
    std::vector<uint8_t> out(plain.size());
    _NETC_Scramble(plain.data(), out.data(), uint16_t(plain.size()), uint16_t(plain.size()));
    return out;
}

}  // namespace cloudsimtest
