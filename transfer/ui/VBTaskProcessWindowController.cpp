/*
 * Shows the copy batches as table rows and keeps the window's height in step with them. Each
 * notification fetches a whole new snapshot from the task model and refills the table from it.
 * Loading the view prepares the table, subscribes and takes the first snapshot, in that order. The
 * window controller creates the view controller on first use and fits the window once the view is
 * its content.
 */
#include "transfer/ui/VBTaskProcessWindowController.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "transfer/VBTaskControlManager.h"

VBTaskProcessViewController::VBTaskProcessViewController() = default;

// The observer tokens are let go first, since their callbacks hold a raw `this`.
VBTaskProcessViewController::~VBTaskProcessViewController() {
    startedToken_.reset();
    progressToken_.reset();
}

QWidget* VBTaskProcessViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBTaskProcessViewController");
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(0, 0, 0, 0);
    processTableView = new QTableWidget(v);
    processTableView->setObjectName("processTableView");
    processTableView->setMinimumHeight(0);
    col->addWidget(processTableView);
    return v;
}

void VBTaskProcessViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    setupSubviews();
    addNotification();
    loadData();
}

void VBTaskProcessViewController::setupSubviews() {
    auto* t = processTableView;
    t->setColumnCount(1);
    t->horizontalHeader()->hide();
    t->verticalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // autoResizeWindow computes the height as rows times this value, and the cell fixes its own
    // height from a separate constant, also 52. If they differ, rows are cut off or leave gaps.
    t->verticalHeader()->setDefaultSectionSize(kRowHeight);
    t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setShowGrid(false);
    t->setFrameShape(QFrame::NoFrame);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void VBTaskProcessViewController::addNotification() {
    auto& center = plat::NotificationCenter::defaultCenter();
    startedToken_ = center.addObserver(kVBTaskHasStartedNoti,
                                       [this](const plat::Notification&) { addTasks(); });
    progressToken_ = center.addObserver(kVBTaskInfoNotification,
                                        [this](const plat::Notification&) { taskProcess(); });
}

void VBTaskProcessViewController::loadData() {
    dataSource_ = VBTaskProcessModel::processInfosFromTaskInfoList();
    reloadData();
    autoResizeWindow();
}

void VBTaskProcessViewController::addTasks() {
    dataSource_ = VBTaskProcessModel::processInfosFromTaskInfoList();
    reloadData();
}

void VBTaskProcessViewController::taskProcess() {
    dataSource_ = VBTaskProcessModel::processInfosFromTaskInfoList();
    // No rows would give a height of 0, so a visible host window is closed here instead of
    // resized. A view that is its own window is left open.
    if (dataSource_.empty()) {
        QWidget* w = view()->window();
        if (w && w != view() && w->isVisible()) {
            w->close();
        }
        reloadData();
        return;
    }
    autoResizeWindow();
    reloadData();
}

void VBTaskProcessViewController::reloadData() {
    auto* t = processTableView;
    const int n = static_cast<int>(dataSource_.size());
    // Lowering the count makes Qt remove the cells of the dropped rows. Cells that remain are
    // reused and refilled, row number included, so a batch that moves up gets its new position.
    t->setRowCount(n);
    for (int i = 0; i < n; ++i) {
        auto* cell = dynamic_cast<VBTaskProcessCell*>(t->cellWidget(i, 0));
        if (!cell) {
            cell = new VBTaskProcessCell;
            t->setCellWidget(i, 0, cell);
        }
        cell->setupCellWithInfo(dataSource_[static_cast<size_t>(i)], i, this);
    }
}

void VBTaskProcessViewController::autoResizeWindow() {
    const size_t rows = dataSource_.size();
    // Three rows give 156, nine give 468, and ten or more give 520.
    const int h = rows > 9 ? kMaxContentHeight : static_cast<int>(rows) * kRowHeight;
    QWidget* w = view()->window();
    // A view not placed in any window is its own window in Qt; then only the view's height is
    // changed.
    if (!w || w == view()) {
        view()->resize(view()->width(), h);
        return;
    }
    const QPoint origin = w->pos();
    w->resize(w->width(), h);
    w->move(origin);
    w->update();
}

VBTaskProcessWindowController::VBTaskProcessWindowController() = default;
VBTaskProcessWindowController::~VBTaskProcessWindowController() = default;

// Can be called before the window is loaded; windowDidLoad then takes the same instance as its
// content.
std::shared_ptr<VBTaskProcessViewController> VBTaskProcessWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBTaskProcessViewController>();
    }
    return vc_;
}

QWidget* VBTaskProcessWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBTaskProcessWindowController");
    w->resize(kWindowWidth, VBTaskProcessViewController::kRowHeight);
    return w;
}

void VBTaskProcessWindowController::windowDidLoad() {
    window()->setWindowTitle(QString());
    setContentViewController(vc());
    // A fit made while the view was still without a host window resized only the view, so it is
    // repeated now that the content is set.
    vc()->autoResizeWindow();
}
