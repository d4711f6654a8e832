/*
 * Turns a disk's status text into its numeric state by searching a small constant table.
 */
#include "browser/VBDiskInfoOperation.h"

VBDiskState VBDiskInfoOperation::diskStateWithStatusString(std::string_view status) {
    struct Entry {
        std::string_view text;
        VBDiskState state;
    };
    static constexpr Entry kStates[] = {
        {"mounted", kVBDiskStateMounted},
        {"umount", kVBDiskStateUmount},
        {"umounting", kVBDiskStateUmounting},
        {"umounted", kVBDiskStateUmounted},
        {"error", kVBDiskStateError},
        {"5", kVBDiskState5},
        {"6", kVBDiskState6},
        {"7", kVBDiskState7},
    };
    for (const auto& e : kStates) {
        if (e.text == status) {
            return e.state;
        }
    }
    // A text such as "Mounted" ends here, so its disk is neither listed in my space nor writable.
    return kVBDiskStateUmount;
}
