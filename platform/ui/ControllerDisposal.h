#pragma once

#include <functional>

namespace plat::ui {

// Frees a window or view controller at a point where no code of its widgets runs.
//
// The last reference to a controller often goes inside a handler of one of its own widgets:
// a menu item of the main window that leads back to the login window, a page's button that
// replaces the page, the accessibility bus pressing either. Deleting the controller there
// deletes its window, menus and widgets while Qt is still inside their event or signal code,
// which then touches freed memory (Qt's rule: never delete an object in a handler of its own
// signals). So while the Qt event loop runs, `free` runs once control is back in the loop
// (Qt's deferred delete, which also waits out any loop started below it); outside a running
// loop (start-up, tests that drive widgets directly, the end of the program), or while another
// controller is being freed this way (its panes' controllers), it runs at once.
// Main thread only. `free` must not throw.
void disposeWhenSafe(std::function<void()> free);

}  // namespace plat::ui
