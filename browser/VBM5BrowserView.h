#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "browser/VBBrowserClipboard.h"

// A question shown as a sheet on the browser's window: a warning with its buttons (left to
// right) and, when `checkbox` is not empty, an unchecked check box of that title.
struct VBBrowserSheet {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    std::string checkbox;
};

// What a browser controller (my space, share space) asks of its window: the grid and the list
// that show the controller's rows, the path bar, the tool-bar buttons, the search field, the
// shared loading HUD, the application-modal alerts, the context menu and the view options, the
// sheets and the open panel of uploads and downloads, and the task and same-name windows of the
// clipboard (VBClipboardPresenter). The widgets implement it; the controller never includes
// them. Row numbers are indexes into the controller's shown rows.
// Main thread only.
class VBM5BrowserView : public VBClipboardPresenter {
  public:
    enum class Button { Upload, Create, Sort, Download, Delete, Back, Front };

    virtual ~VBM5BrowserView() = default;

    // --- rows ---

    // Both views show the controller's rows anew.
    virtual void reloadViews() = 0;
    // The grid alone shows the rows anew (the selected looks follow the rows' marks).
    virtual void reloadGrid() = 0;
    // One row anew: its name cell in the list and its grid item.
    virtual void reloadRow(size_t row) = 0;

    // --- path bar, buttons, search field ---

    virtual void setShownPath(const std::string& shownPath) = 0;
    virtual void setButtonEnabled(Button button, bool enabled) = 0;
    virtual std::string searchText() const = 0;
    virtual void setSearchText(const std::string& text) = 0;

    // --- selection of the two views ---

    // The list selects exactly these rows (its old selection goes).
    virtual void selectListRows(const std::set<size_t>& rows) = 0;
    virtual void deselectAllListRows() = 0;
    // Each of these grid items gets (loses) the selected look and the grid selects (deselects)
    // it, without scrolling.
    virtual void selectGridItems(const std::set<size_t>& rows) = 0;
    virtual void deselectGridItems(const std::set<size_t>& rows) = 0;
    // Whether the name field of a grid item / of a list row's name cell may be edited.
    virtual void setGridItemNameEditable(size_t row, bool editable) = 0;
    virtual void setListCellNameEditable(size_t row, bool editable) = 0;
    // Selects the row in both views and opens its name for editing in the visible one, with
    // the first `selectedLength` bytes of the name selected (the name without its last
    // extension).
    virtual void editName(size_t row, size_t selectedLength) = 0;

    // --- HUD and alerts ---

    // The shared HUD with a status text over the controller's loading view; a second show
    // replaces the text, one dismiss hides it.
    virtual void showHUD(const std::string& status) = 0;
    virtual void dismissHUD() = 0;
    // An information alert with one button; returns when it was pressed.
    virtual void showInfoAlert(const std::string& message, const std::string& informative,
                               const std::string& button) = 0;
    // A warning with two buttons; true when the first (sure) was pressed.
    virtual bool runWarningAlert(const std::string& message, const std::string& informative,
                                 const std::string& sureButton,
                                 const std::string& cancelButton) = 0;

    // --- menus and view options ---

    // The context menu belongs to both the grid and the list (true) or to neither.
    virtual void setContextMenuAttached(bool attached) = 0;
    // Shows the grid (true) or the list, hides the other and gives the shown one the focus.
    virtual void showGridView(bool grid) = 0;
    // Ticks the grid entries of the view menus (true) or the list entries.
    virtual void setViewMenuTicks(bool grid) = 0;
    // Ticks the name entries of the sort menus (0) or the size entries (1).
    virtual void setSortMenuTicks(int entry) = 0;

    // --- uploads and downloads ---

    // The open panel of uploads as a sheet (files and folders, several at once); `chosen`
    // runs later with the chosen paths, and not at all when the panel is cancelled.
    virtual void beginUploadPanel(std::function<void(std::vector<std::string> paths)> chosen) = 0;
    // A sheet; `done` runs later with the index of the pressed button (-1: none) and the
    // state of the check box.
    virtual void beginSheet(const VBBrowserSheet& sheet,
                            std::function<void(int button, bool checked)> done) = 0;

    // --- file windows of search results (a view without them opens nothing) ---

    // The player window streaming a film or a piece of music of the box.
    virtual void openVideoWindow(const std::string& /*filePath*/) {}
    // The picture window of a picture of the box.
    virtual void openImageWindow(const std::string& /*filePath*/) {}
};
