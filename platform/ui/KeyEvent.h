#pragma once

#include <cstdint>

class QKeyEvent;

namespace plat::ui {

// Key events in the words the views of the file browsers test: a hardware key code of the
// platform the client was written for (C is 8, Delete 51, Left Arrow 123...) and its whole
// modifier-flags word (generic flags, the non-coalesced bit 0x100, and one device bit per
// physical modifier key, so left and right keys are told apart).
//
// On this system the Ctrl key plays Command, the Alt key Option, the Super (Meta) key Control.
// Left and right are taken from the X key symbol of the modifier key's own events; when a
// modifier is held but its side is unknown (synthetic events, as in tests), it counts as the
// left key. So left Ctrl alone gives 0x100108, left Alt alone 0x80120, left Shift alone
// 0x20102, nothing held 0x100.
enum ModifierFlag : uint64_t {
    kFlagCapsLock = 0x10000,
    kFlagShift = 0x20000,
    kFlagControl = 0x40000,
    kFlagOption = 0x80000,
    kFlagCommand = 0x100000,
    kFlagNonCoalesced = 0x100,
    kDeviceLeftControl = 0x1,
    kDeviceLeftShift = 0x2,
    kDeviceRightShift = 0x4,
    kDeviceLeftCommand = 0x8,
    kDeviceRightCommand = 0x10,
    kDeviceLeftOption = 0x20,
    kDeviceRightOption = 0x40,
    kDeviceRightControl = 0x2000,
};

enum KeyCode : uint16_t {
    kKeyX = 7,
    kKeyC = 8,
    kKeyV = 9,
    kKeyReturn = 36,
    kKeyTab = 48,
    kKeySpace = 49,
    kKeyDelete = 51,
    kKeyEscape = 53,
    kKeyForwardDelete = 117,
    kKeyLeftArrow = 123,
    kKeyRightArrow = 124,
    kKeyDownArrow = 125,
    kKeyUpArrow = 126,
    kKeyUnknown = 0xFFFF,
};

struct KeyEvent {
    uint16_t keyCode = kKeyUnknown;
    uint64_t modifierFlags = kFlagNonCoalesced;
    // True for the press or release of a modifier key itself (a "flags changed" event).
    bool isModifierChange = false;
};

// Translates a Qt key press or release. Feed every key event of a view through it (presses
// and releases of modifier keys keep track of which side is down). Main thread only.
KeyEvent keyEventFromQt(const QKeyEvent& event);

// The key code for a Qt key (Qt::Key value), kKeyUnknown when the key has none.
uint16_t keyCodeForQtKey(int qtKey);

// Forgets which modifier keys are down (tests).
void resetModifierState();

}  // namespace plat::ui
