#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QPointer>

#include "browser/VBM5BrowserView.h"
#include "browser/ui/VBBrowserFileWindows.h"
#include "platform/ui/VBM5BaseViewController.h"

class QAbstractItemView;
class QAction;
class QLineEdit;
class QMenu;
class QObject;
class QPoint;
class QPushButton;
class VBBrowserGridDelegate;
class VBBrowserListDelegate;
class VBBrowserRowModel;
class VBM5BrowserViewController;
class VBM5MySpaceCollectionView;
class VBM5MySpaceTableView;
class VBPathControl;
class VBRepeatFileWarnWindowController;
class VBTaskProcessWindowController;

// The window content of one browser (my space or share space: VBM5MySpacePane,
// VBM5ShareSpacePane): the upper tool bar (home, back, forward, the path bar, the search
// field), the lower tool bar (upload, new folder, download, delete, refresh, sort, view), and the
// grid and the list over the browser's controller, which it implements VBM5BrowserView for.
//
// Widgets carry the outlet names as objectName ("toolView1", "pathControl", "uploadButton",
// "collectionView", "tableView", ...), the menus and their entries too ("mouseRightMenu",
// "refreshMenuItem", ..., "viewRightMenu", "listRightMenu", and a grid item's "itemMenu" with
// "openMenuItem", ...). The grid and the list are model/view: the rows are read from the
// controller, and cells exist only for rows in sight. Questions are sheets on the window and
// alerts go through platform/ui's dialog runner; the busy HUD covers `loadingView`.
//
// The main window places view() and calls controller().setupMouseRightMenuShow() as it
// switches; the file windows of other features call the controller's open entry points
// (doubleClickRowOrItemWithIndex). Main thread only.
class VBM5BrowserPane : public VBM5BaseViewController, public VBM5BrowserView {
  public:
    ~VBM5BrowserPane() override;

    VBM5BrowserViewController& controller() { return *controller_; }

    // --- widgets (valid once view() was called) ---
    QWidget* toolView1 = nullptr;
    QWidget* toolView2 = nullptr;
    QWidget* loadingView = nullptr;
    QPushButton* homeButton = nullptr;
    QPushButton* backButton = nullptr;
    QPushButton* frontButton = nullptr;
    VBPathControl* pathControl = nullptr;
    QLineEdit* searchTextField = nullptr;
    QPushButton* uploadButton = nullptr;
    QPushButton* createButton = nullptr;
    QPushButton* downloadButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* listButton = nullptr;
    QPushButton* viewButton = nullptr;
    QWidget* colScrollView = nullptr;
    VBM5MySpaceCollectionView* collectionView = nullptr;
    QWidget* tabScrollView = nullptr;
    VBM5MySpaceTableView* tableView = nullptr;

    QMenu* mouseRightMenu = nullptr;
    QMenu* viewSubMenu = nullptr;
    QMenu* listSubMenu = nullptr;
    QMenu* viewRightMenu = nullptr;
    QMenu* listRightMenu = nullptr;
    QMenu* itemMenu = nullptr;
    QAction *refreshMenuItem = nullptr, *createMenuItem = nullptr, *gridMenuItem = nullptr,
            *listMenuItem = nullptr, *nameMenuItem = nullptr, *sizeMenuItem = nullptr,
            *openMenuItem = nullptr, *downloadMenuItem = nullptr, *moveMenuItem = nullptr,
            *dulpMenuItem = nullptr, *pasteMenuItem = nullptr, *renameMenuItem = nullptr,
            *deleteMenuItem = nullptr;
    QAction *toolGridMenuItem = nullptr, *toolListMenuItem = nullptr, *toolNameMenuItem = nullptr,
            *toolSizeMenuItem = nullptr;
    QAction *itemOpenMenuItem = nullptr, *itemDownloadMenuItem = nullptr,
            *itemMoveMenuItem = nullptr, *itemDuplMenuItem = nullptr, *itemPasteMenuItem = nullptr,
            *itemRenameMenuItem = nullptr, *itemDeleteMenuItem = nullptr;

    // --- what a user's pointer does, for tests and the main window ---

    // A right click at `pos` (viewport coordinates) in the grid or the list: the item's own
    // menu on a grid item, else the context menu while it is attached. Returns the menu that
    // opened, or null.
    QMenu* rightClick(QAbstractItemView* view, const QPoint& pos);
    // The sort and view buttons' menus.
    void listButtonClick();
    void viewButtonClick();
    // Cells and items alive now (one per row in sight).
    size_t gridItemCount() const;
    size_t listCellCount() const;
    bool contextMenuAttached() const { return menuAttached_; }
    QAbstractItemView* visibleView() const;

    // --- VBM5BrowserView ---
    void reloadViews() override;
    void reloadGrid() override;
    void reloadRow(size_t row) override;
    void setShownPath(const std::string& shownPath) override;
    void setButtonEnabled(Button button, bool enabled) override;
    std::string searchText() const override;
    void setSearchText(const std::string& text) override;
    void selectListRows(const std::set<size_t>& rows) override;
    void deselectAllListRows() override;
    void selectGridItems(const std::set<size_t>& rows) override;
    void deselectGridItems(const std::set<size_t>& rows) override;
    void setGridItemNameEditable(size_t row, bool editable) override;
    void setListCellNameEditable(size_t row, bool editable) override;
    void editName(size_t row, size_t selectedLength) override;
    void showHUD(const std::string& status) override;
    void dismissHUD() override;
    void showInfoAlert(const std::string& message, const std::string& informative,
                       const std::string& button) override;
    bool runWarningAlert(const std::string& message, const std::string& informative,
                         const std::string& sureButton, const std::string& cancelButton) override;
    void setContextMenuAttached(bool attached) override;
    void showGridView(bool grid) override;
    void setViewMenuTicks(bool grid) override;
    void setSortMenuTicks(int entry) override;
    void beginUploadPanel(std::function<void(std::vector<std::string>)> chosen) override;
    void beginSheet(const VBBrowserSheet& sheet,
                    std::function<void(int button, bool checked)> done) override;
    void showTaskWindow() override;
    void closeTaskWindow() override;
    void askSameNameChoice(std::function<void(int64_t choice)> choose) override;
    void openVideoWindow(const std::string& filePath) override {
        fileWindows_.openVideoWindow(filePath);
    }
    void openImageWindow(const std::string& filePath) override {
        fileWindows_.openImageWindow(filePath);
    }
    // The player and picture windows opened from the search results.
    VBBrowserFileWindows& fileWindows() { return fileWindows_; }

    VBTaskProcessWindowController* taskWindow() const { return taskWindow_.get(); }

  protected:
    explicit VBM5BrowserPane(bool mySpace);
    void setController(std::unique_ptr<VBM5BrowserViewController> controller);

    QWidget* loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

  private:
    QWidget* buildToolView1(QWidget* parent);
    QWidget* buildToolView2(QWidget* parent);
    void buildMenus(QWidget* parent);
    void connectViews();
    void applyContextEntries(std::optional<size_t> clickedRow);
    void startItemRename(size_t row);
    void gridSelectionChanged(const std::set<size_t>& selected, const std::set<size_t>& deselected);
    void listSelectionChanged();
    void scrolled(QAbstractItemView* view);
    void selectRowsIn(QAbstractItemView* view, const std::set<size_t>& rows, bool clearFirst);
    QPushButton* buttonFor(Button button) const;

    bool mySpace_;
    std::unique_ptr<VBM5BrowserViewController> controller_;
    std::unique_ptr<QObject> guard_;  // context of every connection: they end with the pane
    QPointer<QObject> watcher_;       // the root view's key and hide watcher
    VBBrowserRowModel* gridModel_ = nullptr;
    VBBrowserRowModel* listModel_ = nullptr;
    VBBrowserGridDelegate* gridDelegate_ = nullptr;
    VBBrowserListDelegate* listDelegate_ = nullptr;
    bool syncing_ = false;  // the controller changes a view's selection: no report back
    bool menuAttached_ = false;
    std::optional<size_t> clickedRow_;
    size_t itemMenuRow_ = 0;
    std::shared_ptr<VBTaskProcessWindowController> taskWindow_;
    std::shared_ptr<VBRepeatFileWarnWindowController> sameNameWindow_;
    VBBrowserFileWindows fileWindows_{mySpace_};  // my space forgets a closed one
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
