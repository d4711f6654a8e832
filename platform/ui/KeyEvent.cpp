/*
 * Turns Qt key events into KeyEvents whose code and flags tell left modifier keys from right ones.
 * Qt's modifier word does not name the side, so a process-wide record of the keys held is updated
 * from each modifier event, then checked against Qt's word and turned into flags. Events must
 * therefore arrive in the order they happened, and resetModifierState() starts the record afresh.
 */
#include "platform/ui/KeyEvent.h"

#include <QKeyEvent>
#include <unordered_map>

namespace plat::ui {

namespace {

// X key symbols of the modifier keys.
// (The left keys are 0xffe1, 0xffe3, 0xffe7, 0xffe9, 0xffeb; anything but a right key counts
// as left.)
constexpr uint32_t kXShiftR = 0xffe2, kXControlR = 0xffe4, kXMetaR = 0xffe8, kXAltR = 0xffea,
                   kXSuperR = 0xffec;
// X modifier state bit of Caps Lock.
constexpr uint32_t kXLockMask = 0x2;

// Both can be true at once, which is why releasing one key need not end the modifier.
struct SideState {
    bool left = false;
    bool right = false;
};

// Named after the output flags, not the Qt keys: Qt's Control feeds command, Alt feeds option and
// Meta feeds control.
struct ModifierState {
    SideState command, option, control, shift;
};

ModifierState& state() {
    static ModifierState s;
    return s;
}

// Right alone gives the generic and right bits, both keys give all three, and no known side gives
// generic and left. A held modifier thus has at least one side bit.
uint64_t sideBits(const SideState& s, uint64_t generic, uint64_t leftBit, uint64_t rightBit) {
    uint64_t bits = generic;
    if (s.right) {
        bits |= rightBit;
    }
    if (s.left || !s.right) {
        bits |= leftBit;
    }
    return bits;
}

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_CapsLock:
        case Qt::Key_AltGr:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The table is built on the first call. Code 0 is the A key, so a key that is not listed gets
// kKeyUnknown rather than 0. The modifiers listed carry their left key's code, which
// keyEventFromQt replaces for a right key.
uint16_t keyCodeForQtKey(int qtKey) {
    static const std::unordered_map<int, uint16_t> table = {
        {Qt::Key_A, 0},         {Qt::Key_S, 1},          {Qt::Key_D, 2},
        {Qt::Key_F, 3},         {Qt::Key_H, 4},          {Qt::Key_G, 5},
        {Qt::Key_Z, 6},         {Qt::Key_X, 7},          {Qt::Key_C, 8},
        {Qt::Key_V, 9},         {Qt::Key_B, 11},         {Qt::Key_Q, 12},
        {Qt::Key_W, 13},        {Qt::Key_E, 14},         {Qt::Key_R, 15},
        {Qt::Key_Y, 16},        {Qt::Key_T, 17},         {Qt::Key_1, 18},
        {Qt::Key_2, 19},        {Qt::Key_3, 20},         {Qt::Key_4, 21},
        {Qt::Key_6, 22},        {Qt::Key_5, 23},         {Qt::Key_Equal, 24},
        {Qt::Key_9, 25},        {Qt::Key_7, 26},         {Qt::Key_Minus, 27},
        {Qt::Key_8, 28},        {Qt::Key_0, 29},         {Qt::Key_BracketRight, 30},
        {Qt::Key_O, 31},        {Qt::Key_U, 32},         {Qt::Key_BracketLeft, 33},
        {Qt::Key_I, 34},        {Qt::Key_P, 35},         {Qt::Key_Return, 36},
        {Qt::Key_L, 37},        {Qt::Key_J, 38},         {Qt::Key_Apostrophe, 39},
        {Qt::Key_K, 40},        {Qt::Key_Semicolon, 41}, {Qt::Key_Backslash, 42},
        {Qt::Key_Comma, 43},    {Qt::Key_Slash, 44},     {Qt::Key_N, 45},
        {Qt::Key_M, 46},        {Qt::Key_Period, 47},    {Qt::Key_Tab, 48},
        {Qt::Key_Space, 49},    {Qt::Key_QuoteLeft, 50}, {Qt::Key_Backspace, 51},
        {Qt::Key_Escape, 53},   {Qt::Key_Enter, 76},     {Qt::Key_F5, 96},
        {Qt::Key_F6, 97},       {Qt::Key_F7, 98},        {Qt::Key_F3, 99},
        {Qt::Key_F8, 100},      {Qt::Key_F9, 101},       {Qt::Key_F11, 103},
        {Qt::Key_F10, 109},     {Qt::Key_F12, 111},      {Qt::Key_Home, 115},
        {Qt::Key_PageUp, 116},  {Qt::Key_Delete, 117},   {Qt::Key_F4, 118},
        {Qt::Key_End, 119},     {Qt::Key_F2, 120},       {Qt::Key_PageDown, 121},
        {Qt::Key_F1, 122},      {Qt::Key_Left, 123},     {Qt::Key_Right, 124},
        {Qt::Key_Down, 125},    {Qt::Key_Up, 126},       {Qt::Key_Shift, 56},
        {Qt::Key_Control, 55},  {Qt::Key_Alt, 58},       {Qt::Key_Meta, 59},
        {Qt::Key_CapsLock, 57},
    };
    auto it = table.find(qtKey);
    return it == table.end() ? uint16_t(kKeyUnknown) : it->second;
}

void resetModifierState() {
    state() = ModifierState{};
}

KeyEvent keyEventFromQt(const QKeyEvent& event) {
    ModifierState& st = state();
    const bool press = event.type() == QEvent::KeyPress;
    const uint32_t sym = event.nativeVirtualKey();
    KeyEvent out;
    out.keyCode = keyCodeForQtKey(event.key());
    out.isModifierChange = isModifierKey(event.key());

    Qt::KeyboardModifiers mods = event.modifiers();
    // Auto-repeat can deliver releases while the key is still held, so repeats must not change the
    // record.
    if (out.isModifierChange && !event.isAutoRepeat()) {
        SideState* side = nullptr;
        Qt::KeyboardModifier mod = Qt::NoModifier;
        bool right = false;
        switch (event.key()) {
            case Qt::Key_Control:
                side = &st.command;
                mod = Qt::ControlModifier;
                right = sym == kXControlR;
                if (right) {
                    out.keyCode = 54;
                }
                break;
            case Qt::Key_Alt:
            case Qt::Key_AltGr:
                side = &st.option;
                mod = Qt::AltModifier;
                // Qt reports AltGr as a key of its own; it counts as the right key whatever its
                // native symbol.
                right = sym == kXAltR || event.key() == Qt::Key_AltGr;
                if (right) {
                    out.keyCode = 61;
                }
                break;
            case Qt::Key_Meta:
            case Qt::Key_Super_L:
            case Qt::Key_Super_R:
                side = &st.control;
                mod = Qt::MetaModifier;
                right = sym == kXSuperR || sym == kXMetaR || event.key() == Qt::Key_Super_R;
                // Set for both sides, because the table has Key_Meta but neither of the Super
                // keys.
                out.keyCode = right ? 62 : 59;
                break;
            case Qt::Key_Shift:
                side = &st.shift;
                mod = Qt::ShiftModifier;
                right = sym == kXShiftR;
                if (right) {
                    out.keyCode = 60;
                }
                break;
            default:
                break;
        }
        // Caps Lock is a modifier change but has no side, so it leaves the record and the modifier
        // word alone.
        if (side) {
            (right ? side->right : side->left) = press;
            // The event's own modifier word may or may not include the key it is about;
            // decide from the keys still down.
            if (side->left || side->right) {
                // With both Shift keys down, releasing the right one leaves `left` true, so Shift
                // stays on; releasing the left one as well clears it.
                mods |= mod;
            } else {
                mods &= ~Qt::KeyboardModifiers(mod);
            }
        }
    }
    // A modifier that Qt reports held while we saw none of its keys go down (synthetic
    // events, focus gained with the key held) counts as the left key; one we think is down
    // but Qt reports released is forgotten.
    auto settle = [&](SideState& s, Qt::KeyboardModifier m) {
        if (!(mods & m)) {
            s = SideState{};
        }
    };
    // Has to follow the correction of `mods` above. If Qt's word for a Shift press lacks Shift,
    // settling against that word would forget the key just recorded.
    settle(st.command, Qt::ControlModifier);
    settle(st.option, Qt::AltModifier);
    settle(st.control, Qt::MetaModifier);
    settle(st.shift, Qt::ShiftModifier);

    // Example: C pressed while the right Control key is held gives key code 8 and the flags
    // kFlagNonCoalesced, kFlagCommand and kDeviceRightCommand.
    uint64_t flags = kFlagNonCoalesced;
    if (mods & Qt::ControlModifier) {
        flags |= sideBits(st.command, kFlagCommand, kDeviceLeftCommand, kDeviceRightCommand);
    }
    if (mods & Qt::AltModifier) {
        flags |= sideBits(st.option, kFlagOption, kDeviceLeftOption, kDeviceRightOption);
    }
    if (mods & Qt::MetaModifier) {
        flags |= sideBits(st.control, kFlagControl, kDeviceLeftControl, kDeviceRightControl);
    }
    if (mods & Qt::ShiftModifier) {
        flags |= sideBits(st.shift, kFlagShift, kDeviceLeftShift, kDeviceRightShift);
    }
    // Read from the native state because Qt's modifier word has no Caps Lock. It tells whether the
    // lock is on, not whether the key is down.
    if (event.nativeModifiers() & kXLockMask) {
        flags |= kFlagCapsLock;
    }
    out.modifierFlags = flags;
    return out;
}

}  // namespace plat::ui
