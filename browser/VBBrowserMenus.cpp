/*
 * Turns the browser's state into menu entries, and raw key data into small codes. Both menu
 * functions start from the struct's defaults, so an entry that a branch does not name keeps its
 * default. Flag words are compared whole for the operation and modifier codes, but by their
 * generic bits alone for shift-select. Nothing is kept between calls.
 */
#include "browser/VBBrowserMenus.h"

namespace vbmenus {

namespace {
// The flag words the views compare whole (see plat::ui::KeyEvent): the generic flag, the
// non-coalesced bit 0x100 and the device bit of the left key.
constexpr uint64_t kLeftCommandAlone = 0x100108;
constexpr uint64_t kLeftOptionAlone = 0x80120;
constexpr uint64_t kLeftShiftAlone = 0x20102;
constexpr uint64_t kCommandOnly = 0x100000;
constexpr uint64_t kShiftOnly = 0x20000;

constexpr uint16_t kKeyX = 7, kKeyC = 8, kKeyV = 9, kKeyDelete = 51, kKeyForwardDelete = 117,
                   kKeyLeftArrow = 123;
}  // namespace

VBContextMenuEntries contextMenuEntries(bool searchMode, bool diskList, bool rowClick,
                                        bool clipboardFull, bool lastViewSub) {
    VBContextMenuEntries e;
    // Tested first, so search mode overrides both diskList and rowClick.
    if (searchMode) {
        e.refresh = true;
        e.open = rowClick;
        e.viewSub = lastViewSub;
        return e;
    }
    if (rowClick) {
        e.open = true;
        // A disk's row can only be opened; paste also needs a filled clipboard.
        if (!diskList) {
            e.download = e.cut = e.copy = e.rename = e.remove = true;
            e.paste = clipboardFull;
        }
        return e;
    }
    e.refresh = true;
    e.viewSub = true;
    if (!diskList) {
        e.create = true;
        e.sortSub = true;
        e.paste = clipboardFull;
    }
    return e;
}

VBItemMenuEntries itemMenuEntries(bool searchMode, bool diskList, bool clipboardFull) {
    VBItemMenuEntries e;
    // The default entry, open, is all that remains here.
    if (searchMode || diskList) {
        return e;
    }
    e.download = e.cut = e.copy = e.rename = e.remove = true;
    e.paste = clipboardFull;
    return e;
}

std::optional<uint64_t> operationCodeForKey(uint16_t keyCode, uint64_t modifierFlags) {
    switch (keyCode) {
        // Flags are ignored here, so Command+Delete gives VBOperationDelete too.
        case kKeyDelete:
        case kKeyForwardDelete:
            return VBOperationDelete;
        case kKeyLeftArrow:
            return VBOperationBack;
        case kKeyC:
            // Whole-word match: with caps lock (0x10000) also on, the word is 0x110108 and the key
            // gives nothing.
            return modifierFlags == kLeftCommandAlone ? std::optional<uint64_t>(VBOperationCopy)
                                                      : std::nullopt;
        case kKeyV:
            return modifierFlags == kLeftCommandAlone ? std::optional<uint64_t>(VBOperationPaste)
                                                      : std::nullopt;
        case kKeyX:
            return modifierFlags == kLeftCommandAlone ? std::optional<uint64_t>(VBOperationCut)
                                                      : std::nullopt;
        default:
            return std::nullopt;
    }
}

uint64_t modifierCodeForFlags(uint64_t modifierFlags) {
    // Two modifiers held together match no case: left Command with left Shift is 0x12010A, which
    // gives VBModifierOther.
    switch (modifierFlags) {
        case kLeftCommandAlone:
            return VBModifierCommand;
        case kLeftOptionAlone:
            return VBModifierOption;
        case kLeftShiftAlone:
            return VBModifierShift;
        default:
            return VBModifierOther;
    }
}

bool isShiftSelectFlags(uint64_t modifierFlags) {
    // Our key events always carry the non-coalesced bit and one device bit per key held, so
    // "no other bit" is read on the generic modifier flags (caps lock is one of them).
    const uint64_t generic = modifierFlags & ~uint64_t(0xFFFF);
    // For example, 0x20102 masks to 0x20000 and passes, while Command with Shift masks to 0x120000
    // and equals neither.
    return generic == kCommandOnly || generic == kShiftOnly;
}

std::string modifierConsoleText(uint64_t modifierCode) {
    switch (modifierCode) {
        case VBModifierCommand:
            return "按住了Command";
        case VBModifierOption:
            return "按住了Option";
        case VBModifierShift:
            return "按住了Shift";
        default:
            return "按住了其他modif";
    }
}

}  // namespace vbmenus
