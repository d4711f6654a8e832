// Any text read from a QR code: the reader gives one result, never crashes, and a result with
// an identity always has one longer than 20 characters whose first character it reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connect/VBQRCodeDataModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int calls = 0;
    VBQRCodeDataModel().handleQRCodeString(text, [&](const VBQRCodeDataModel::Result& r) {
        ++calls;
        if (!r.info.empty() &&
            (r.info.size() <= 20 || r.info.compare(0, r.firstChar.size(), r.firstChar) != 0)) {
            std::abort();
        }
        if (r.info.empty() && !r.empty()) {
            std::abort();
        }
    });
    if (calls != 1) {
        std::abort();
    }
    return 0;
}
