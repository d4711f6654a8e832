// Any datagram heard by the discovery library: what it hands on and what the search service
// reads from it stay inside the bytes given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "connect/VBFoundBoxReader.h"
#include "platform/discovery/Trvp.h"
#include "platform/discovery/TrvpProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    (void)plat::discovery::isInquiry(d);
    // The record exactly as long as the datagram (no padding): reads stay inside it.
    std::vector<uint8_t> exact(data, data + size);
    auto direct = VBFoundBoxReader::fromRecord(exact.data(), exact.size());
    if (direct && (direct->string("szSerialNO").empty() ||
                   !plat::discovery::isIPv4(direct->string("ipAddress")))) {
        __builtin_trap();
    }
    // The record as the library hands it on: padded or cut to its fixed size.
    if (plat::discovery::isAnswer(d)) {
        uint8_t record[TRVP_RECORD_SIZE] = {};
        std::memcpy(record, data, size < sizeof record ? size : sizeof record);
        (void)VBFoundBoxReader::fromRecord(record, sizeof record);
    }
    return 0;
}
