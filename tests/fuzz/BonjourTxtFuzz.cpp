// Any value of a Bonjour "TXT" entry: read bounded, reported only with a serial number.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connect/VBFoundBoxReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view txt(reinterpret_cast<const char*>(data), size);
    auto box = VBFoundBoxReader::fromTxt(txt, {"fe80::1", "192.0.2.10"});
    if (box && (box->string("szSerialNO").empty() || box->string("ipAddress") != "192.0.2.10")) {
        __builtin_trap();
    }
    return 0;
}
