#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The rules behind the browsers' menus and keys, free of any widget: which entries of the
// context menu and of a grid item's menu are offered, how the grid and the list turn a key into
// an operation code and a modifier change into a modifier code, and which key releases set the
// shift-select flag. The controllers (VBM5BrowserViewController) apply them; the widgets only
// show what they are told. Stateless.

// Entries of the browser's context menu ("mouseRightMenu"); true: shown.
struct VBContextMenuEntries {
    bool refresh = false;   // "刷新"
    bool create = false;    // "新建文件夹"
    bool viewSub = false;   // "显示" (grid / list)
    bool sortSub = false;   // "排列方式按" (name / size)
    bool open = false;      // "打开"
    bool download = false;  // "下载"
    bool cut = false;       // "剪切"
    bool copy = false;      // "复制"
    bool paste = false;     // "粘贴"
    bool rename = false;    // "重命名"
    bool remove = false;    // "删除"
    bool operator==(const VBContextMenuEntries&) const = default;
};

// Entries of a grid item's own menu ("itemMenu"); "打开" is always offered.
struct VBItemMenuEntries {
    bool open = true;
    bool download = false;
    bool cut = false;
    bool copy = false;
    bool paste = false;
    bool rename = false;
    bool remove = false;
    bool operator==(const VBItemMenuEntries&) const = default;
};

// Operation codes the grid and the list hand to their browser.
enum VBOperationCode : uint64_t {
    VBOperationDelete = 1,
    VBOperationCopy = 2,
    VBOperationPaste = 3,
    VBOperationCut = 4,
    VBOperationBack = 5,
};

// Modifier codes of the views' modifier changes (written to the console only).
enum VBModifierCode : uint64_t {
    VBModifierCommand = 1,
    VBModifierOption = 2,
    VBModifierShift = 3,
    VBModifierOther = 5,
};

namespace vbmenus {

// The context menu for one showing. `rowClick`: the click hit a row of the list while the list
// is shown (grid clicks and clicks beside the rows are background clicks). `diskList`: my
// space shows its disks. In search mode the view submenu keeps `lastViewSub`, what the last
// showing set.
VBContextMenuEntries contextMenuEntries(bool searchMode, bool diskList, bool rowClick,
                                        bool clipboardFull, bool lastViewSub);

// A grid item's menu for one showing.
VBItemMenuEntries itemMenuEntries(bool searchMode, bool diskList, bool clipboardFull);

// The operation code of a key press in the grid or the list (key codes and flag words of
// plat::ui::KeyEvent): Delete and Forward Delete with any modifiers give 1, Left Arrow 5; C, X
// and V give 2, 4 and 3 only while the left Command key alone is down (flags exactly
// 0x100108). Any other key gives nothing.
std::optional<uint64_t> operationCodeForKey(uint16_t keyCode, uint64_t modifierFlags);

// The modifier code of a modifier change: 1 left Command alone, 2 left Option alone, 3 left
// Shift alone, 5 anything else (all keys released included).
uint64_t modifierCodeForFlags(uint64_t modifierFlags);

// Whether a key event's generic modifier flags are Command alone or Shift alone (no other
// modifier, caps lock included; the device bits of the left and right keys do not count): a
// key release with them turns shift-select on, a key press with them turns it off.
bool isShiftSelectFlags(uint64_t modifierFlags);

// The console text of a modifier code ("按住了Command", ...).
std::string modifierConsoleText(uint64_t modifierCode);

}  // namespace vbmenus
