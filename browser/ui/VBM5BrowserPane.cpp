/*
 * Builds the browser's widgets and stands between them and the controller: user actions go to the
 * controller, and its calls come back as changes to rows, selection, buttons, menus and alerts.
 * The controller must be set before the view is loaded, because loadView hands its raw pointer to
 * models, delegates, the key watcher and the signal handlers. The grid and the list each have a
 * model and a delegate over the same controller, and one of the two is shown at a time. Selection
 * changes made by the pane itself run with syncing_ set, so they are not reported back as the
 * user's.
 */
#include "browser/ui/VBM5BrowserPane.h"

#include <QAbstractItemView>
#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "browser/VBM5BrowserViewController.h"
#include "browser/ui/VBBrowserGridDelegate.h"
#include "browser/ui/VBBrowserListDelegate.h"
#include "browser/ui/VBBrowserRowModel.h"
#include "browser/ui/VBM5MySpaceCollectionView.h"
#include "browser/ui/VBM5MySpaceTableView.h"
#include "browser/ui/VBPathControl.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "platform/ui/KeyEvent.h"
#include "session/ui/KKProgressHUD.h"
#include "transfer/ui/VBRepeatFileWarnWindowController.h"
#include "transfer/ui/VBTaskProcessWindowController.h"

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A click leaves the focus where it was, since NoFocus is set. An image name that is not known
// leaves the button with its title alone, or blank if the title is empty too.
QPushButton* toolButton(QWidget* parent, const char* name, const char* title, const char* image) {
    auto* b = new QPushButton(QString::fromUtf8(title), parent);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    if (plat::ui::hasNamedImage(image)) {
        b->setIcon(QIcon(plat::ui::namedImage(image)));
        b->setIconSize(QSize(18, 18));
    }
    return b;
}

// The menu owns the returned action, as QMenu::addAction makes itself the parent. A checkable
// entry can carry a tick, which Qt also flips by itself on a click.
QAction* entry(QMenu* menu, const char* name, const char* title, bool checkable = false) {
    auto* a = menu->addAction(QString::fromUtf8(title));
    a->setObjectName(name);
    a->setCheckable(checkable);
    return a;
}

// Watches the root view for the browser's own keys and for being hidden.
class RootWatcher : public QObject {
  public:
    RootWatcher(QObject* parent, VBM5BrowserViewController* controller)
        : QObject(parent), controller_(controller) {}
    // Public so that the pane's destructor can set it to null; the watcher belongs to the root
    // view, which may live on after the pane.
    VBM5BrowserViewController* controller_;

  protected:
    // The answer is false in each case, so the root view still handles the event itself after the
    // controller has been told.
    bool eventFilter(QObject*, QEvent* e) override {
        if (!controller_) {
            return false;
        }
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            auto key = plat::ui::keyEventFromQt(*static_cast<QKeyEvent*>(e));
            if (e->type() == QEvent::KeyPress) {
                // Only the modifier flags are passed on, not which key was pressed.
                controller_->keyDown(key.modifierFlags);
            } else if (!key.isModifierChange) {
                // A release flagged as a modifier change is not passed on, while a press is passed
                // on either way.
                controller_->keyUp(key.modifierFlags);
            }
        } else if (e->type() == QEvent::Hide) {
            // Qt sends Hide also when the window around the root is hidden, not just the root
            // itself.
            controller_->viewWillDisappear();
        }
        return false;
    }
};

// A selection holds one index per cell, so a row selected over three columns comes in three times;
// the set keeps it once. For example the cells (4,0), (4,1), (4,2) and (5,0) give {4, 5}.
std::set<size_t> rowsOf(const QItemSelection& selection) {
    std::set<size_t> rows;
    for (const auto& index : selection.indexes()) {
        if (index.row() >= 0) {
            rows.insert(size_t(index.row()));
        }
    }
    return rows;
}

}  // namespace

VBM5BrowserPane::VBM5BrowserPane(bool mySpace)
    : mySpace_(mySpace), guard_(std::make_unique<QObject>()) {}

VBM5BrowserPane::~VBM5BrowserPane() {
    // The views may outlive the pane (a window that holds them): they stop asking the
    // controller, and nothing reaches the pane any more.
    guard_.reset();
    // Before the view is loaded none of the objects touched below exist.
    if (isViewLoaded()) {
        // The pointer is cleared before the reload, so that the reload cannot ask the controller
        // for rows again.
        gridModel_->setController(nullptr);
        gridModel_->reload();
        listModel_->setController(nullptr);
        listModel_->reload();
        // These callbacks, like onClick below, have no context object, so destroying guard_ does
        // not disconnect them and they are cleared one by one.
        for (VBBrowserViewEvents* e : {&collectionView->events(), &tableView->events()}) {
            e->operationBlock = nullptr;
            e->flagBlock = nullptr;
            e->destBlock = nullptr;
            e->keyUpBlock = nullptr;
        }
        pathControl->onClick = nullptr;
        if (watcher_) {
            static_cast<RootWatcher*>(watcher_.data())->controller_ = nullptr;
        }
        // A HUD over another browser's view stays; only one placed over this pane is taken down.
        if (KKProgressHUD* hud = KKProgressHUD::existingInstance();
            hud && hud->parentView() == loadingView) {
            KKProgressHUD::dismiss();
        }
    }
    // Comes last, after the models, callbacks and watcher above have let go of their raw pointers
    // to it.
    controller_.reset();
}

// Must come before loadView and must not be repeated after it: the models, delegates, watcher and
// lambdas hold the raw pointer, and a second call would destroy the old controller under them.
void VBM5BrowserPane::setController(std::unique_ptr<VBM5BrowserViewController> controller) {
    controller_ = std::move(controller);
}

// --- building ---

QWidget* VBM5BrowserPane::buildToolView1(QWidget* parent) {
    auto* bar = new QWidget(parent);
    toolView1 = bar;
    bar->setObjectName("toolView1");
    // A child widget does not fill its background unless this is set, so the white Window colour
    // below would not show.
    bar->setAutoFillBackground(true);
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, Qt::white);
    bar->setPalette(p);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 6, 10, 6);
    homeButton = toolButton(bar, "homeButton", "", "b_home");
    backButton = toolButton(bar, "backButton", "", "b_back");
    frontButton = toolButton(bar, "frontButton", "", "b_front");
    for (auto* b : {homeButton, backButton, frontButton}) {
        b->setFixedWidth(34);
        row->addWidget(b);
    }
    homeButton->setToolTip(QString::fromUtf8("主页"));
    pathControl = new VBPathControl(bar);
    // The path takes the width that the three buttons and the fixed search field leave over.
    row->addWidget(pathControl, 1);
    searchTextField = new QLineEdit(bar);
    searchTextField->setObjectName("searchTextField");
    searchTextField->setFixedWidth(200);
    searchTextField->setClearButtonEnabled(true);
    searchTextField->setAttribute(Qt::WA_MacShowFocusRect, false);
    if (mySpace_) {
        searchTextField->setPlaceholderText(QString::fromUtf8("搜索"));
    }
    row->addWidget(searchTextField);
    return bar;
}

QWidget* VBM5BrowserPane::buildToolView2(QWidget* parent) {
    auto* bar = new QWidget(parent);
    toolView2 = bar;
    bar->setObjectName("toolView2");
    bar->setAutoFillBackground(true);
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, Qt::white);
    bar->setPalette(p);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 4, 10, 4);
    uploadButton = toolButton(bar, "uploadButton", "上传", "b_upload");
    createButton = toolButton(bar, "createButton", "新建", "b_create");
    downloadButton = toolButton(bar, "downloadButton", "下载", "b_download");
    deleteButton = toolButton(bar, "deleteButton", "删除", "b_delete");
    refreshButton = toolButton(bar, "refreshButton", "", "b_refresh");
    refreshButton->setToolTip(QString::fromUtf8("刷新"));
    listButton = toolButton(bar, "listButton", "排序", "b_sort");
    viewButton = toolButton(bar, "viewButton", "视图", "b_view");
    for (auto* b : {uploadButton, createButton, downloadButton, deleteButton, refreshButton}) {
        row->addWidget(b);
    }
    // The stretch pushes the sort and view buttons to the right end, apart from the buttons that
    // act on files.
    row->addStretch(1);
    row->addWidget(listButton);
    row->addWidget(viewButton);
    return bar;
}

// Each display and sort choice exists twice, in the submenus of the context menu and in the tool
// bar's pop-up menus, and the file commands exist twice, in mouseRightMenu and in itemMenu. A new
// entry also needs its handler in connectViews and its tick or visibility in the matching update
// method.
void VBM5BrowserPane::buildMenus(QWidget* parent) {
    mouseRightMenu = new QMenu(parent);
    mouseRightMenu->setObjectName("mouseRightMenu");
    refreshMenuItem = entry(mouseRightMenu, "refreshMenuItem", "刷新");
    createMenuItem = entry(mouseRightMenu, "createMenuItem", "新建文件夹");
    viewSubMenu = mouseRightMenu->addMenu(QString::fromUtf8("显示"));
    viewSubMenu->setObjectName("viewSubMenu");
    gridMenuItem = entry(viewSubMenu, "gridMenuItem", "为图标", true);
    listMenuItem = entry(viewSubMenu, "listMenuItem", "为列表", true);
    listSubMenu = mouseRightMenu->addMenu(QString::fromUtf8("排列方式按"));
    listSubMenu->setObjectName("listSubMenu");
    nameMenuItem = entry(listSubMenu, "nameMenuItem", "名称", true);
    sizeMenuItem = entry(listSubMenu, "sizeMenuItem", "大小", true);
    mouseRightMenu->addSeparator();
    openMenuItem = entry(mouseRightMenu, "openMenuItem", "打开");
    downloadMenuItem = entry(mouseRightMenu, "downloadMenuItem", "下载");
    moveMenuItem = entry(mouseRightMenu, "moveMenuItem", "剪切");
    dulpMenuItem = entry(mouseRightMenu, "dulpMenuItem", "复制");
    pasteMenuItem = entry(mouseRightMenu, "pasteMenuItem", "粘贴");
    renameMenuItem = entry(mouseRightMenu, "renameMenuItem", "重命名");
    deleteMenuItem = entry(mouseRightMenu, "deleteMenuItem", "删除");

    viewRightMenu = new QMenu(parent);
    viewRightMenu->setObjectName("viewRightMenu");
    toolGridMenuItem = entry(viewRightMenu, "toolGridMenuItem", "图标", true);
    toolListMenuItem = entry(viewRightMenu, "toolListMenuItem", "列表", true);
    listRightMenu = new QMenu(parent);
    listRightMenu->setObjectName("listRightMenu");
    toolNameMenuItem = entry(listRightMenu, "toolNameMenuItem", "名称", true);
    toolSizeMenuItem = entry(listRightMenu, "toolSizeMenuItem", "大小", true);

    // The menu for an item of the grid. Its object names partly repeat those of mouseRightMenu,
    // openMenuItem for one, so a search by name has to start from the right menu.
    itemMenu = new QMenu(parent);
    itemMenu->setObjectName("itemMenu");
    itemOpenMenuItem = entry(itemMenu, "openMenuItem", "打开");
    itemDownloadMenuItem = entry(itemMenu, "downloadMenuItem", "下载");
    itemMoveMenuItem = entry(itemMenu, "moveMenuItem", "剪切");
    itemDuplMenuItem = entry(itemMenu, "duplMenuItem", "复制");
    itemPasteMenuItem = entry(itemMenu, "pasteMenuItem", "粘贴");
    itemRenameMenuItem = entry(itemMenu, "renameMenuItem", "重命名");
    itemDeleteMenuItem = entry(itemMenu, "deleteMenuItem", "删除");
}

// Returns a root that has no parent yet; the widgets built here hang below it and go with it.
QWidget* VBM5BrowserPane::loadView() {
    auto* root = new QWidget;
    root->setObjectName(mySpace_ ? "VBM5MySpaceViewController" : "VBM5ShareSpaceViewController");
    // Lets a click on the root itself take the focus, so that key events can reach RootWatcher.
    root->setFocusPolicy(Qt::ClickFocus);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildToolView1(root));
    column->addWidget(buildToolView2(root));

    // Holds both views and serves as the parent of the HUD, which is how dismissHUD and the
    // destructor recognise this pane's HUD.
    loadingView = new QWidget(root);
    loadingView->setObjectName("loadingView");
    auto* stack = new QVBoxLayout(loadingView);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    colScrollView = new QWidget(loadingView);
    colScrollView->setObjectName("colScrollView");
    auto* colLayout = new QVBoxLayout(colScrollView);
    colLayout->setContentsMargins(0, 0, 0, 0);
    collectionView = new VBM5MySpaceCollectionView(colScrollView);
    collectionView->setObjectName("collectionView");
    colLayout->addWidget(collectionView);
    tabScrollView = new QWidget(loadingView);
    tabScrollView->setObjectName("tabScrollView");
    auto* tabLayout = new QVBoxLayout(tabScrollView);
    tabLayout->setContentsMargins(0, 0, 0, 0);
    tableView = new VBM5MySpaceTableView(tabScrollView);
    tableView->setObjectName("tableView");
    tabLayout->addWidget(tableView);
    stack->addWidget(colScrollView);
    stack->addWidget(tabScrollView);
    column->addWidget(loadingView, 1);

    // Each view has its own model, so a name can be made editable in one view without the other;
    // both models read the same controller.
    gridModel_ = new VBBrowserRowModel(collectionView);
    gridModel_->setController(controller_.get());
    listModel_ = new VBBrowserRowModel(tableView);
    listModel_->setController(controller_.get());
    collectionView->setModel(gridModel_);
    tableView->setModel(listModel_);
    gridDelegate_ = new VBBrowserGridDelegate(collectionView, controller_.get());
    listDelegate_ = new VBBrowserListDelegate(tableView, controller_.get());
    collectionView->setItemDelegate(gridDelegate_);
    tableView->setItemDelegate(listDelegate_);
    // The header has columns only once the model is set; a width given earlier would be lost.
    tableView->horizontalHeader()->resizeSection(0, 320);
    tableView->horizontalHeader()->resizeSection(1, 180);
    tableView->horizontalHeader()->resizeSection(2, 90);

    buildMenus(root);
    // The grid shows first.
    colScrollView->show();
    tabScrollView->hide();
    auto* watcher = new RootWatcher(root, controller_.get());
    root->installEventFilter(watcher);
    watcher_ = watcher;
    // Comes after the rest because it needs the buttons, the menu actions and the views' selection
    // models, and setModel gives a view a new selection model.
    connectViews();
    return root;
}

void VBM5BrowserPane::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    controller_->viewDidLoad();
}

// The counterpart, viewWillDisappear, is reported by RootWatcher when the root is hidden.
void VBM5BrowserPane::viewWillAppear() {
    VBM5BaseViewController::viewWillAppear();
    controller_->viewWillAppear();
}

void VBM5BrowserPane::connectViews() {
    // The context of the signal connections below. Once it is destroyed Qt drops them, and no
    // lambda holding a raw pane or controller pointer runs any more.
    QObject* ctx = guard_.get();
    VBM5BrowserViewController* c = controller_.get();

    QObject::connect(homeButton, &QPushButton::clicked, ctx, [c] { c->homeButtonClick(); });
    QObject::connect(backButton, &QPushButton::clicked, ctx, [c] { c->backButtonClick(); });
    QObject::connect(frontButton, &QPushButton::clicked, ctx, [c] { c->frontButtonClick(); });
    QObject::connect(refreshButton, &QPushButton::clicked, ctx, [c] { c->refreshButtonClick(); });
    QObject::connect(uploadButton, &QPushButton::clicked, ctx, [c] { c->uploadButtonClick(); });
    QObject::connect(createButton, &QPushButton::clicked, ctx, [c] { c->createFileButtonClick(); });
    QObject::connect(downloadButton, &QPushButton::clicked, ctx, [c] { c->downloadButtonClick(); });
    QObject::connect(deleteButton, &QPushButton::clicked, ctx, [c] { c->deleteButtonClick(); });
    QObject::connect(listButton, &QPushButton::clicked, ctx, [this] { listButtonClick(); });
    QObject::connect(viewButton, &QPushButton::clicked, ctx, [this] { viewButtonClick(); });
    // Return is handed over as a text command name, the form that searchFieldDoCommand takes.
    QObject::connect(searchTextField, &QLineEdit::returnPressed, ctx,
                     [c] { c->searchFieldDoCommand("insertNewline:"); });
    // Only an emptied field is reported here, not each typed letter. textChanged also fires when
    // setSearchText empties a field that held text, so the controller hears of that too.
    QObject::connect(searchTextField, &QLineEdit::textChanged, ctx, [c](const QString& text) {
        if (text.isEmpty()) {
            c->searchFieldCleared();
        }
    });
    pathControl->onClick = [c](const std::string& path) { c->pathControlClick(path); };

    // Menus.
    QObject::connect(refreshMenuItem, &QAction::triggered, ctx,
                     [c] { c->refreshMenuItemAction(); });
    QObject::connect(createMenuItem, &QAction::triggered, ctx, [c] { c->createMenuItemAction(); });
    // The context menu's entry and the tool bar's entry lead to the same controller call, here and
    // in the three loops that follow.
    for (QAction* a : {gridMenuItem, toolGridMenuItem}) {
        QObject::connect(a, &QAction::triggered, ctx, [c] { c->gridMenuItemAction(); });
    }
    for (QAction* a : {listMenuItem, toolListMenuItem}) {
        QObject::connect(a, &QAction::triggered, ctx, [c] { c->listMenuItemAction(); });
    }
    for (QAction* a : {nameMenuItem, toolNameMenuItem}) {
        QObject::connect(a, &QAction::triggered, ctx, [c] { c->nameMenuItemAction(); });
    }
    for (QAction* a : {sizeMenuItem, toolSizeMenuItem}) {
        QObject::connect(a, &QAction::triggered, ctx, [c] { c->sizeMenuItemAction(); });
    }
    // For entries of mouseRightMenu that act on one row. The row is read when the entry is
    // triggered, not when the connection is made, and without a clicked row nothing is called;
    // applyContextEntries sets it just before the menu pops up.
    auto onRow = [this, ctx](QAction* a, void (VBM5BrowserViewController::*op)(size_t)) {
        QObject::connect(a, &QAction::triggered, ctx, [this, op] {
            if (clickedRow_) {
                (controller_.get()->*op)(*clickedRow_);
            }
        });
    };
    onRow(openMenuItem, &VBM5BrowserViewController::openMenuItemAction);
    onRow(downloadMenuItem, &VBM5BrowserViewController::downloadMenuItemAction);
    onRow(moveMenuItem, &VBM5BrowserViewController::moveMenuItemAction);
    onRow(dulpMenuItem, &VBM5BrowserViewController::dulpMenuItemAction);
    // A name opens for editing once the menu has closed and given the focus back.
    QObject::connect(renameMenuItem, &QAction::triggered, ctx, [this] {
        if (clickedRow_) {
            // Copied now, as another right click could change clickedRow_ before the queued block
            // runs.
            const size_t row = *clickedRow_;
            // The queued block is not tied to guard_, so it has to check for itself that the pane
            // still exists: the weak pointer expires with the pane's alive_ and the block then
            // does nothing.
            std::weak_ptr<int> alive = alive_;
            plat::mainQueue().async([this, alive, row] {
                if (alive.lock()) {
                    controller_->renameMenuItemAction(row);
                }
            });
        }
    });
    onRow(deleteMenuItem, &VBM5BrowserViewController::deleteMenuItemAction);
    // Paste takes no row, so it also works on a click beside the rows, when clickedRow_ is empty.
    QObject::connect(pasteMenuItem, &QAction::triggered, ctx, [c] { c->pasteMenuItemAction(); });
    QObject::connect(mouseRightMenu, &QMenu::aboutToShow, ctx,
                     [] { plat::log("item menu will open"); });
    QObject::connect(mouseRightMenu, &QMenu::aboutToHide, ctx,
                     [] { plat::log("item menu did close"); });

    // Needs no check for an empty row as onRow does, because rightClick sets itemMenuRow_ before
    // it shows itemMenu.
    auto onItem = [this, ctx](QAction* a, void (VBM5BrowserViewController::*op)(size_t)) {
        QObject::connect(a, &QAction::triggered, ctx,
                         [this, op] { (controller_.get()->*op)(itemMenuRow_); });
    };
    onItem(itemOpenMenuItem, &VBM5BrowserViewController::menuOpenItemWithIndexPath);
    onItem(itemDownloadMenuItem, &VBM5BrowserViewController::menuDownloadItemWithIndexPath);
    onItem(itemMoveMenuItem, &VBM5BrowserViewController::menuMoveItemWithIndexPath);
    onItem(itemDuplMenuItem, &VBM5BrowserViewController::menuDuplItemWithIndexPath);
    onItem(itemPasteMenuItem, &VBM5BrowserViewController::menuPasteItemWithIndexPath);
    onItem(itemDeleteMenuItem, &VBM5BrowserViewController::menuDeleteItemWithIndexPath);
    QObject::connect(itemRenameMenuItem, &QAction::triggered, ctx, [this] {
        // The same delay, row copy and lifetime check as for renameMenuItem, but the editor is
        // opened by this pane's startItemRename, which works on the grid.
        const size_t row = itemMenuRow_;
        std::weak_ptr<int> alive = alive_;
        plat::mainQueue().async([this, alive, row] {
            if (alive.lock()) {
                startItemRename(row);
            }
        });
    });

    // The views' callbacks.
    auto& grid = collectionView->events();
    grid.operationBlock = [c](uint64_t code) { c->gridOperation(code); };
    grid.flagBlock = [c](uint64_t code) { c->modifierChanged(code); };
    grid.destBlock = [c](const std::vector<std::string>& urls) { c->dropURLs(urls); };
    grid.keyUpBlock = [c](uint64_t flags) { c->keyUp(flags); };
    auto& list = tableView->events();
    // Operation codes go to separate controller methods for grid and list; the other three
    // callbacks are shared.
    list.operationBlock = [c](uint64_t code) { c->listOperation(code); };
    // These are copies, so the grid's callbacks have to be filled in first.
    list.flagBlock = grid.flagBlock;
    list.destBlock = grid.destBlock;
    list.keyUpBlock = grid.keyUpBlock;

    // Selection.
    QObject::connect(collectionView->selectionModel(), &QItemSelectionModel::selectionChanged, ctx,
                     [this](const QItemSelection& selected, const QItemSelection& deselected) {
                         gridSelectionChanged(rowsOf(selected), rowsOf(deselected));
                     });
    QObject::connect(
        tableView->selectionModel(), &QItemSelectionModel::selectionChanged, ctx,
        [this](const QItemSelection&, const QItemSelection&) { listSelectionChanged(); });
    // Double clicks.
    QObject::connect(
        collectionView, &QAbstractItemView::doubleClicked, ctx,
        [c](const QModelIndex& index) { c->selectCurrentItemWithIndexPath(size_t(index.row())); });
    QObject::connect(tableView, &QAbstractItemView::doubleClicked, ctx,
                     [c](const QModelIndex&) { c->tableviewDoubleClick(); });
    // Right clicks.
    QObject::connect(collectionView, &QWidget::customContextMenuRequested, ctx,
                     [this](const QPoint& pos) { rightClick(collectionView, pos); });
    QObject::connect(tableView, &QWidget::customContextMenuRequested, ctx,
                     [this](const QPoint& pos) { rightClick(tableView, pos); });
    // Scrolling.
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(collectionView),
                                 static_cast<QAbstractItemView*>(tableView)}) {
        // Both bars are watched, and scrolled() ignores the view that is hidden at the time.
        QObject::connect(v->verticalScrollBar(), &QScrollBar::valueChanged, ctx,
                         [this, v](int) { scrolled(v); });
    }
}

// --- events of the views ---

void VBM5BrowserPane::gridSelectionChanged(const std::set<size_t>& selected,
                                           const std::set<size_t>& deselected) {
    // Set while the pane itself changes the selection; such a change must not go back to the
    // controller as if the user had made it.
    if (syncing_) {
        return;
    }
    // Deselection goes first: when a click moves the selection from row 2 to row 5, the controller
    // is given {2} to drop and then {5} to add.
    if (!deselected.empty()) {
        controller_->collectionViewDidDeselectItems(deselected);
    }
    if (!selected.empty()) {
        controller_->collectionViewDidSelectItems(selected);
    }
}

// Unlike the grid, the list reports its whole selection each time, not the difference.
void VBM5BrowserPane::listSelectionChanged() {
    if (syncing_) {
        return;
    }
    std::set<size_t> rows;
    // selectedRows() returns only rows whose columns are all selected, which is why selectRowsIn
    // selects from the first column to the last.
    for (const auto& index : tableView->selectionModel()->selectedRows()) {
        rows.insert(size_t(index.row()));
    }
    controller_->tableViewSelectionIndexesForProposedSelection(rows);
}

void VBM5BrowserPane::scrolled(QAbstractItemView* view) {
    // A hidden view's bar can move too, for example on a reload, but its position says nothing
    // about what the user sees.
    if (!view->isVisible()) {
        return;
    }
    QScrollBar* bar = view->verticalScrollBar();
    const double visible = bar->pageStep();
    // The bar's maximum is the content length less one page, so adding the page gives the full
    // length. With value 900, maximum 1200 and page step 600 the call gets 900, 1800 and 600: the
    // visible part ends at 1500 of 1800.
    controller_->boundsDidChange(bar->value(), double(bar->maximum()) + visible, visible);
}

// Null until the views are built; after that the controller's listShown() decides.
QAbstractItemView* VBM5BrowserPane::visibleView() const {
    if (!tableView) {
        return nullptr;
    }
    return controller_->listShown() ? static_cast<QAbstractItemView*>(tableView)
                                    : static_cast<QAbstractItemView*>(collectionView);
}

void VBM5BrowserPane::applyContextEntries(std::optional<size_t> clickedRow) {
    // Kept for the handlers made by onRow, which run only after the menu has popped up.
    clickedRow_ = clickedRow;
    const VBContextMenuEntries e = controller_->menuNeedsUpdate(clickedRow);
    refreshMenuItem->setVisible(e.refresh);
    createMenuItem->setVisible(e.create);
    // A submenu is shown or hidden through its menuAction, the entry that stands for it in the
    // parent menu.
    viewSubMenu->menuAction()->setVisible(e.viewSub);
    listSubMenu->menuAction()->setVisible(e.sortSub);
    openMenuItem->setVisible(e.open);
    downloadMenuItem->setVisible(e.download);
    moveMenuItem->setVisible(e.cut);
    dulpMenuItem->setVisible(e.copy);
    pasteMenuItem->setVisible(e.paste);
    renameMenuItem->setVisible(e.rename);
    deleteMenuItem->setVisible(e.remove);
}

// Picks one of two menus: itemMenu on an item of the grid, mouseRightMenu on a list row or on the
// free area of either view. Returns the menu shown, or null if there was none.
QMenu* VBM5BrowserPane::rightClick(QAbstractItemView* view, const QPoint& pos) {
    const QModelIndex index = view->indexAt(pos);
    // The position of a context menu request on an item view is relative to its viewport, the part
    // below the list's header, and not to the whole view.
    const QPoint global = view->viewport()->mapToGlobal(pos);
    if (view == collectionView && index.isValid()) {
        const size_t row = size_t(index.row());
        const VBRowList& rows = controller_->dataSource();
        // A row past the end of the data, or one with right clicks switched off, gets no menu at
        // all; mouseRightMenu does not come up in its place.
        if (row >= rows.size() || rows[row]->isRightMouseDisable) {
            return nullptr;
        }
        itemMenuRow_ = row;
        const VBItemMenuEntries e = controller_->menuUpdateWithIndexPath(row);
        itemOpenMenuItem->setVisible(e.open);
        itemDownloadMenuItem->setVisible(e.download);
        itemMoveMenuItem->setVisible(e.cut);
        itemDuplMenuItem->setVisible(e.copy);
        itemPasteMenuItem->setVisible(e.paste);
        itemRenameMenuItem->setVisible(e.rename);
        itemDeleteMenuItem->setVisible(e.remove);
        controller_->openMenuInItemWithIndexPath(row);
        // popup() returns at once; the user's choice arrives later through the triggered signals.
        itemMenu->popup(global);
        return itemMenu;
    }
    // Holds back mouseRightMenu only: the item menu above opens whether or not the context menu is
    // attached.
    if (!menuAttached_) {
        return nullptr;
    }
    // Only a list row fills this. On the free area it stays empty, and the handlers made by onRow
    // then call nothing.
    std::optional<size_t> clicked;
    if (view == tableView && index.isValid()) {
        clicked = size_t(index.row());
    }
    applyContextEntries(clicked);
    mouseRightMenu->popup(global);
    return mouseRightMenu;
}

void VBM5BrowserPane::listButtonClick() {
    // The button's geometry is relative to its parent toolView2, so that is the widget to map
    // from. The menu opens at the button's top left corner, over the button itself.
    listRightMenu->popup(toolView2->mapToGlobal(listButton->geometry().topLeft()));
}

void VBM5BrowserPane::viewButtonClick() {
    viewRightMenu->popup(toolView2->mapToGlobal(viewButton->geometry().topLeft()));
}

// Answers from the delegate, not from the controller's data; 0 before the view is built.
size_t VBM5BrowserPane::gridItemCount() const {
    return gridDelegate_ ? gridDelegate_->itemCount() : 0;
}

size_t VBM5BrowserPane::listCellCount() const {
    return listDelegate_ ? listDelegate_->cellCount() : 0;
}

void VBM5BrowserPane::startItemRename(size_t row) {
    // This runs from the main queue after the menu has closed, so the data may have changed in
    // between: a row that is gone, or is not a file row, is left alone.
    if (row >= controller_->dataSource().size() || !asFileRow(controller_->dataSource()[row])) {
        return;
    }
    const QModelIndex index = gridModel_->index(int(row), 0);
    // An item view opens an editor only on an index that its model reports as editable, so this
    // has to come before edit().
    gridModel_->setNameEditable(int(row), true);
    // No length is asked for here, unlike in editName. It is set before edit() opens the editor.
    gridDelegate_->setNextSelection(-1);
    collectionView->scrollTo(index);
    // NoUpdate moves the current index without touching the selection, so no selection change is
    // reported.
    collectionView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    collectionView->edit(index);
}

// --- VBM5BrowserView: rows ---

void VBM5BrowserPane::selectRowsIn(QAbstractItemView* view, const std::set<size_t>& rows,
                                   bool clearFirst) {
    // Replaces the selection if clearFirst is set and adds to it otherwise. Rows beyond the model
    // are skipped: {1, 7} in a model of 5 rows selects row 1 only.
    auto* model = view->model();
    auto* sm = view->selectionModel();
    // The old value is put back at the end instead of false, so that a caller that had already set
    // syncing_ keeps it set.
    const bool was = syncing_;
    syncing_ = true;
    if (clearFirst) {
        sm->clearSelection();
    }
    QItemSelection selection;
    for (size_t r : rows) {
        if (r < size_t(model->rowCount())) {
            selection.select(model->index(int(r), 0),
                             model->index(int(r), model->columnCount() - 1));
        }
    }
    sm->select(selection, QItemSelectionModel::Select);
    syncing_ = was;
}

void VBM5BrowserPane::reloadViews() {
    if (!gridModel_) {
        return;
    }
    const bool was = syncing_;
    syncing_ = true;
    // The delegates are invalidated before the models, as the reload makes the views ask for their
    // rows again.
    gridDelegate_->invalidate();
    listDelegate_->invalidate();
    gridModel_->reload();
    listModel_->reload();
    syncing_ = was;
    // A reload may lose the views' selection, so both are set again from the controller's
    // selectSet(), with syncing_ on inside selectRowsIn.
    selectRowsIn(collectionView, controller_->selectSet(), true);
    selectRowsIn(tableView, controller_->selectSet(), true);
}

void VBM5BrowserPane::reloadGrid() {
    if (!gridModel_) {
        return;
    }
    const bool was = syncing_;
    syncing_ = true;
    gridDelegate_->invalidate();
    gridModel_->reload();
    syncing_ = was;
    // Here the selection comes from the isSelected flag of each row, not from selectSet() as in
    // reloadViews. With the flag on rows 0 and 3 the grid ends with just {0, 3}.
    std::set<size_t> marked;
    const VBRowList& rows = controller_->dataSource();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->isSelected) {
            marked.insert(i);
        }
    }
    selectRowsIn(collectionView, marked, true);
}

// Refreshes one row in both views, the hidden one included, and does not set the selection again
// as the full reloads do.
void VBM5BrowserPane::reloadRow(size_t row) {
    if (!gridModel_) {
        return;
    }
    gridDelegate_->invalidateRow(int(row));
    listDelegate_->invalidateRow(int(row));
    gridModel_->reloadRow(int(row));
    listModel_->reloadRow(int(row));
}

void VBM5BrowserPane::setShownPath(const std::string& shownPath) {
    // A path given before the view is built is dropped, not remembered.
    if (pathControl) {
        pathControl->setPath(shownPath);
    }
}

QPushButton* VBM5BrowserPane::buttonFor(Button button) const {
    switch (button) {
        case Button::Upload:
            return uploadButton;
        case Button::Create:
            return createButton;
        case Button::Sort:
            return listButton;
        case Button::Download:
            return downloadButton;
        case Button::Delete:
            return deleteButton;
        case Button::Back:
            return backButton;
        case Button::Front:
            return frontButton;
    }
    // For a value without a button. setButtonEnabled then does nothing, just as it does before the
    // buttons are built.
    return nullptr;
}

void VBM5BrowserPane::setButtonEnabled(Button button, bool enabled) {
    if (QPushButton* b = buttonFor(button)) {
        b->setEnabled(enabled);
    }
}

// Empty before the view is built, the same as for an empty field.
std::string VBM5BrowserPane::searchText() const {
    return searchTextField ? searchTextField->text().toStdString() : std::string();
}

void VBM5BrowserPane::setSearchText(const std::string& text) {
    if (searchTextField) {
        // Emptying a field that holds text fires textChanged, whose handler calls
        // searchFieldCleared, so this call can lead back into the controller.
        searchTextField->setText(q(text));
    }
}

// Replaces the list's selection without reporting it, as selectRowsIn runs with syncing_ set.
void VBM5BrowserPane::selectListRows(const std::set<size_t>& rows) {
    if (tableView) {
        selectRowsIn(tableView, rows, true);
    }
}

void VBM5BrowserPane::deselectAllListRows() {
    if (!tableView) {
        return;
    }
    // Clearing would otherwise reach listSelectionChanged and be passed on as an empty selection
    // by the user.
    const bool was = syncing_;
    syncing_ = true;
    tableView->selectionModel()->clearSelection();
    syncing_ = was;
}

void VBM5BrowserPane::selectGridItems(const std::set<size_t>& rows) {
    if (!collectionView) {
        return;
    }
    // Adds to the grid's selection, where selectListRows replaces the list's.
    selectRowsIn(collectionView, rows, false);
    for (size_t r : rows) {
        // The item's own mark is kept apart from the view's selection, so both are set. A row for
        // which the delegate has no item is skipped.
        if (auto item = gridDelegate_->existingItem(int(r))) {
            item->setIsSelected(true);
        }
    }
}

void VBM5BrowserPane::deselectGridItems(const std::set<size_t>& rows) {
    if (!collectionView) {
        return;
    }
    const bool was = syncing_;
    syncing_ = true;
    QItemSelection selection;
    for (size_t r : rows) {
        if (r < size_t(gridModel_->rowCount())) {
            selection.select(gridModel_->index(int(r), 0), gridModel_->index(int(r), 0));
        }
        if (auto item = gridDelegate_->existingItem(int(r))) {
            item->setIsSelected(false);
        }
    }
    // One call takes out just the given rows: with {1, 2, 3} selected and {2} given, 1 and 3 stay
    // selected.
    collectionView->selectionModel()->select(selection, QItemSelectionModel::Deselect);
    syncing_ = was;
}

// Changes the grid's model alone; the list's model has its own switch in setListCellNameEditable.
void VBM5BrowserPane::setGridItemNameEditable(size_t row, bool editable) {
    if (gridModel_) {
        gridModel_->setNameEditable(int(row), editable);
    }
}

void VBM5BrowserPane::setListCellNameEditable(size_t row, bool editable) {
    if (listModel_) {
        listModel_->setNameEditable(int(row), editable);
    }
}

// Opens the name editor in the view that is shown, while startItemRename works on the grid in each
// case. A row beyond the model is ignored.
void VBM5BrowserPane::editName(size_t row, size_t selectedLength) {
    if (!gridModel_ || row >= size_t(gridModel_->rowCount())) {
        return;
    }
    // The row is added to what the grid has selected, but becomes the only selected row of the
    // list.
    selectRowsIn(collectionView, {row}, false);
    selectRowsIn(tableView, {row}, true);
    const bool list = controller_->listShown();
    QAbstractItemView* view = list ? static_cast<QAbstractItemView*>(tableView)
                                   : static_cast<QAbstractItemView*>(collectionView);
    VBBrowserRowModel* model = list ? listModel_ : gridModel_;
    // Only the shown view's model is switched, and before edit(), which needs an editable index.
    model->setNameEditable(int(row), true);
    if (list) {
        listDelegate_->setNextSelection(int(selectedLength));
    } else {
        gridDelegate_->setNextSelection(int(selectedLength));
    }
    const QModelIndex index = model->index(int(row), 0);
    view->scrollTo(index);
    // Moves the current index only; the selection was already set above, without a report to the
    // controller.
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    view->edit(index);
}

// --- VBM5BrowserView: HUD and alerts ---

void VBM5BrowserPane::showHUD(const std::string& status) {
    if (loadingView) {
        KKProgressHUD::showStatus(status, loadingView);
    }
}

void VBM5BrowserPane::dismissHUD() {
    // The HUD is shared: another browser's HUD is left to that browser.
    KKProgressHUD* hud = KKProgressHUD::existingInstance();
    // A HUD without a parent is taken down as well, since it is tied to no browser's view.
    if (hud && (hud->parentView() == loadingView || !hud->parentView())) {
        KKProgressHUD::dismiss();
    }
}

void VBM5BrowserPane::showInfoAlert(const std::string& message, const std::string& informative,
                                    const std::string& button) {
    plat::ui::Alert a;
    a.messageText = message;
    a.informativeText = informative;
    a.style = plat::ui::AlertStyle::Informational;
    a.buttons = {button};
    // The result is dropped, as there is just one button to choose.
    plat::ui::runModal(a);
}

bool VBM5BrowserPane::runWarningAlert(const std::string& message, const std::string& informative,
                                      const std::string& sureButton,
                                      const std::string& cancelButton) {
    plat::ui::Alert a;
    a.messageText = message;
    a.informativeText = informative;
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = {sureButton, cancelButton};
    // The sure button stands first in the list, so result 0 means that it was chosen and anything
    // else counts as a refusal. Changing the order of the buttons would turn the answer round.
    return plat::ui::runModal(a) == 0;
}

// --- VBM5BrowserView: menus and view options ---

void VBM5BrowserPane::setContextMenuAttached(bool attached) {
    menuAttached_ = attached;
}

void VBM5BrowserPane::showGridView(bool grid) {
    if (!colScrollView) {
        return;
    }
    // The containers are switched before the focus is set, because a hidden widget does not get
    // the focus right away. Keys then go to the view on the screen.
    colScrollView->setVisible(grid);
    tabScrollView->setVisible(!grid);
    (grid ? static_cast<QWidget*>(collectionView) : static_cast<QWidget*>(tableView))
        ->setFocus(Qt::OtherFocusReason);
}

void VBM5BrowserPane::setViewMenuTicks(bool grid) {
    if (!gridMenuItem) {
        return;
    }
    // Both menus carry this choice, so all four ticks are set together. This leaves one tick on in
    // each pair, whatever Qt flipped on the click.
    gridMenuItem->setChecked(grid);
    toolGridMenuItem->setChecked(grid);
    listMenuItem->setChecked(!grid);
    toolListMenuItem->setChecked(!grid);
}

void VBM5BrowserPane::setSortMenuTicks(int entry) {
    if (!nameMenuItem) {
        return;
    }
    // Entry 0 is the name and 1 the size; another value, such as -1, clears all four ticks.
    nameMenuItem->setChecked(entry == 0);
    toolNameMenuItem->setChecked(entry == 0);
    sizeMenuItem->setChecked(entry == 1);
    toolSizeMenuItem->setChecked(entry == 1);
}

// --- VBM5BrowserView: uploads, downloads, the clipboard's windows ---

void VBM5BrowserPane::beginUploadPanel(std::function<void(std::vector<std::string>)> chosen) {
    plat::ui::OpenPanelOptions o;
    o.canChooseFiles = true;
    o.canChooseDirectories = true;
    o.allowsMultipleSelection = true;
    o.title = "上传";
    o.prompt = "上传";
    // Without a view there is no window to give the panel, and it gets null.
    QWidget* window = view() ? view()->window() : nullptr;
    // A cancelled panel calls nothing, so a caller must not wait for chosen in order to go on. The
    // handler holds chosen but not the pane.
    plat::ui::beginOpenPanel(o, window,
                             [chosen = std::move(chosen)](bool ok, std::vector<std::string> paths) {
                                 if (ok && chosen) {
                                     chosen(std::move(paths));
                                 }
                             });
}

void VBM5BrowserPane::beginSheet(const VBBrowserSheet& sheet,
                                 std::function<void(int button, bool checked)> done) {
    plat::ui::Alert a;
    a.messageText = sheet.message;
    a.informativeText = sheet.informative;
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = sheet.buttons;
    a.checkboxTitle = sheet.checkbox;
    QWidget* window = view() ? view()->window() : nullptr;
    // The button and the state of the checkbox go straight to done; they are not reduced to yes or
    // no as in runWarningAlert.
    plat::ui::beginSheetWithCheckbox(a, window, std::move(done));
}

void VBM5BrowserPane::showTaskWindow() {
    // Made on first use and kept. closeTaskWindow closes the window but does not give up its
    // controller, so the next call shows the same one again.
    if (!taskWindow_) {
        taskWindow_ = VBM5BaseWindowController::create<VBTaskProcessWindowController>();
    }
    taskWindow_->showWindow();
}

void VBM5BrowserPane::closeTaskWindow() {
    if (taskWindow_) {
        taskWindow_->close();
    }
}

void VBM5BrowserPane::askSameNameChoice(std::function<void(int64_t choice)> choose) {
    // Each question gets a new window controller. The member keeps it after this method returns,
    // and the next question replaces it.
    sameNameWindow_ = VBM5BaseWindowController::create<VBRepeatFileWarnWindowController>();
    // Set before the window shows, so that no choice can be made while there is no receiver for
    // it.
    sameNameWindow_->setTypeBlock(std::move(choose));
    sameNameWindow_->showWindow();
}
