/*
 * Builds Qt key events by hand, passes them through keyEventFromQt and checks the key code and
 * modifier word that come out. The conversion remembers between events which left and right
 * modifier keys are down, so the order of presses and releases matters and each test starts from a
 * reset state.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "platform/ui/KeyEvent.h"
#include "platform/ui/testing/UiTesting.h"

using namespace plat::ui;

namespace {

// X11 key symbols, passed as the native virtual key; they tell left from right, which Qt's own key
// value does not.
constexpr quint32 kShiftL = 0xffe1, kShiftR = 0xffe2, kCtrlL = 0xffe3, kCtrlR = 0xffe4,
                  kAltL = 0xffe9;

KeyEvent press(int key, Qt::KeyboardModifiers mods, quint32 sym = 0, quint32 nativeMods = 0) {
    QKeyEvent e(QEvent::KeyPress, key, mods, 0, sym, nativeMods);
    return keyEventFromQt(e);
}
KeyEvent release(int key, Qt::KeyboardModifiers mods, quint32 sym = 0) {
    QKeyEvent e(QEvent::KeyRelease, key, mods, 0, sym, 0);
    return keyEventFromQt(e);
}

class KeyEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::ui::testing::ensureApplication();
        resetModifierState();
    }
};

}  // namespace

TEST_F(KeyEventTest, KeyCodesOfTheBrowserKeys) {
    // A is 0, so a zero code is a real key; F13 gives kKeyUnknown.
    struct Row {
        int qt;
        uint16_t code;
    } rows[] = {{Qt::Key_Backspace, 51}, {Qt::Key_Delete, 117}, {Qt::Key_C, 8},
                {Qt::Key_V, 9},          {Qt::Key_X, 7},        {Qt::Key_Left, 123},
                {Qt::Key_A, 0},          {Qt::Key_Return, 36},  {Qt::Key_F13, kKeyUnknown}};
    for (const auto& r : rows) {
        EXPECT_EQ(press(r.qt, Qt::NoModifier).keyCode, r.code) << r.qt;
    }
}

TEST_F(KeyEventTest, LeftCtrlAloneIsTheLeftCommandWord) {
    // Synthetic events (no key symbol) count a held modifier as the left key.
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier).modifierFlags, 0x100108u);
    EXPECT_EQ(press(Qt::Key_X, Qt::AltModifier).modifierFlags, 0x80120u);
    EXPECT_EQ(press(Qt::Key_V, Qt::ShiftModifier).modifierFlags, 0x20102u);
    EXPECT_EQ(press(Qt::Key_V, Qt::NoModifier).modifierFlags, 0x100u);
    // Caps Lock on adds its flag, so the word is no longer the exact left-Command word.
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier, 0, 0x2).modifierFlags, 0x110108u);
    // The word is a sum of parts: 0x100 as base, 0x100000 + 0x08 for left Control and 0x20000 +
    // 0x02 for left Shift make 0x12010A.
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier).modifierFlags, 0x12010Au);
}

TEST_F(KeyEventTest, LeftAndRightModifierKeysAreToldApart) {
    KeyEvent down = press(Qt::Key_Control, Qt::ControlModifier, kCtrlR);
    EXPECT_TRUE(down.isModifierChange);
    EXPECT_EQ(down.modifierFlags, 0x100110u);
    // This event has no symbol, so the side comes from the remembered right key: 0x10 in place of
    // 0x08.
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier).modifierFlags, 0x100110u);
    // Releasing it: no modifier left.
    KeyEvent up = release(Qt::Key_Control, Qt::NoModifier, kCtrlR);
    EXPECT_EQ(up.modifierFlags, 0x100u);
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier, 0).modifierFlags, 0x100108u);

    resetModifierState();
    // Qt may report a modifier key's own press without its flag and its release with it.
    EXPECT_EQ(press(Qt::Key_Shift, Qt::NoModifier, kShiftL).modifierFlags, 0x20102u);
    EXPECT_EQ(press(Qt::Key_Shift, Qt::ShiftModifier, kShiftR).modifierFlags, 0x20106u);
    // Right Shift is still down, so just the left bit 0x02 goes: 0x20106 becomes 0x20104. The next
    // release clears 0x20000 too, although Qt still reports Shift.
    EXPECT_EQ(release(Qt::Key_Shift, Qt::ShiftModifier, kShiftL).modifierFlags, 0x20104u);
    EXPECT_EQ(release(Qt::Key_Shift, Qt::ShiftModifier, kShiftR).modifierFlags, 0x100u);

    resetModifierState();
    press(Qt::Key_Shift, Qt::ShiftModifier, kShiftL);
    // The base 0x100, left Shift (0x20000 + 0x02) remembered from the press before, and left Alt
    // (0x80000 + 0x20).
    EXPECT_EQ(press(Qt::Key_Alt, Qt::ShiftModifier | Qt::AltModifier, kAltL).modifierFlags,
              0xA0122u);
    (void)kCtrlL;
}
