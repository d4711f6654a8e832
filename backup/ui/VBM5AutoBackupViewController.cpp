/*
 * Runs the list of automatic backup folders: it builds the view, adds and deletes folders, and
 * decides which folder is backed up next. dataSource_ and the table rows run in parallel, so an
 * index means the same folder in both, and each insertion or removal must change both. A start is
 * a change of state: the folder is marked running in the list and in its record, and binding its
 * row makes the status cell start the engine. Notifications about finished, stopped or manually
 * begun runs and changed hours lead to the next start. Most follow-up work is queued on the main
 * queue with a weak reference.
 */
#include "backup/ui/VBM5AutoBackupViewController.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "backup/VBBackupAppDelegate.h"
#include "backup/VBBackupManager.h"
#include "backup/VBBackupNotifications.h"
#include "backup/VBBackupRules.h"
#include "backup/ui/VBBackupListTable.h"
#include "backup/ui/VBBackupNameView.h"
#include "backup/ui/VBBackupOperationView.h"
#include "backup/ui/VBBackupStatusView.h"
#include "backup/ui/VBBackupTimeView.h"
#include "backup/ui/VBM5BackupTimeWindowController.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/VBM5BaseWindowController.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"

namespace {

QString q(const char* s) {
    return QString::fromUtf8(s);
}

constexpr const char* kStartKey = "backupStartTime";
constexpr const char* kEndKey = "backupEndTime";
constexpr long kNoSuchPath = -2009;
constexpr const char* kBlue = "rgb(0, 122, 255)";

// Gives null both for a missing "item" entry and for an empty pointer, so the observers below can
// skip either with one test.
std::shared_ptr<VBBackupModel> itemOf(const plat::Notification& n) {
    auto* p = n.userInfo.get<std::shared_ptr<VBBackupModel>>("item");
    return p ? *p : nullptr;
}

// A chosen folder's path as it is stored: absolute, without a trailing separator.
std::string folderPath(const std::string& chosen) {
    std::string p = chosen;
    // The size test protects the root: "/data/docs//" becomes "/data/docs", while "/" stays "/".
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// Whether this process may list the folder and enter it (a backup reads every file below it),
// by its effective rights.
bool readableFolder(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports a missing or unreachable path as false instead of throwing.
    if (!std::filesystem::is_directory(path, ec) ||
        ::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        return false;
    }
    // The system can refuse a folder whose permission bits look fine, so it is opened once as the
    // final test.
    DIR* d = ::opendir(path.c_str());
    if (!d) {
        return false;
    }
    ::closedir(d);
    return true;
}

// The sheet has a single button and nothing depends on the answer, hence the empty callback.
void warn(const std::string& text, QWidget* window) {
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = text;
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = {"确定"};
    plat::ui::beginSheet(a, window, [](int) {});
}

}  // namespace

VBM5AutoBackupViewController::VBM5AutoBackupViewController() = default;

VBM5AutoBackupViewController::~VBM5AutoBackupViewController() {
    endObservations();
}

// Builds the widgets and their layout without texts; setupSubViews fills those in once the view is
// loaded. Every widget gets v as its parent directly or through the layout, so Qt deletes them
// together with the view.
QWidget* VBM5AutoBackupViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5AutoBackupViewController");
    v->resize(760, 500);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(10);

    auto* head = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titleLabel = new QLabel(v);
    titleLabel->setObjectName("titleLabel");
    QFont big = titleLabel->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    titleLabel->setFont(big);
    titleDescLabel = new QLabel(v);
    titleDescLabel->setObjectName("titleDescLabel");
    titleDescLabel->setStyleSheet("color: gray;");
    titles->addWidget(titleLabel);
    titles->addWidget(titleDescLabel);
    head->addLayout(titles, 1);
    addBackupFolder = new QPushButton(v);
    addBackupFolder->setObjectName("addBackupFolder");
    setupBackupTimeButton = new QPushButton(v);
    setupBackupTimeButton->setObjectName("setupBackupTime");
    for (QPushButton* b : {addBackupFolder, setupBackupTimeButton}) {
        b->setMinimumSize(120, 30);
        b->setCursor(Qt::PointingHandCursor);
        head->addWidget(b);
    }
    col->addLayout(head);

    backupTimeDescLabel = new QLabel(v);
    backupTimeDescLabel->setObjectName("backupTimeDescLabel");
    col->addWidget(backupTimeDescLabel);

    tableView = new VBBackupListTable(4, v);
    tableView->setObjectName("tableView");
    tableView->setAccessibleName(q("备份文件夹"));
    tableView->setRowHeight(36);
    tableView->setColumnWidth(backupTimeColumn, 140);
    tableView->setColumnWidth(statusColumn, 150);
    tableView->setColumnWidth(operationColumn, 190);
    col->addWidget(tableView, 1);

    // With v as the context object, Qt drops these connections when the view is destroyed.
    QObject::connect(addBackupFolder, &QPushButton::clicked, v, [this] { addbackupFolder(); });
    QObject::connect(setupBackupTimeButton, &QPushButton::clicked, v,
                     [this] { setupBackupTime(); });
    return v;
}

void VBM5AutoBackupViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    // The observers come first because setupSubViews loads the rows, and that can already start a
    // backup whose notifications the list has to receive.
    registerNotifications();
    setupSubViews();
}

void VBM5AutoBackupViewController::registerNotifications() {
    auto& center = plat::NotificationCenter::defaultCenter();
    // The returned tokens are collected in observers_, so clearing that vector ends all the
    // subscriptions at once.
    auto add = [&](const char* name, std::function<void(const plat::Notification&)> fn) {
        observers_.push_back(center.addObserver(name, std::move(fn)));
    };
    add(vbbackupnote::kAutoBackupTimeChanged,
        [this](const plat::Notification&) { fetchNewBackupTime(); });
    add("kNotiNetworkOffline", [this](const plat::Notification&) { networkOffLine(); });
    // The end of one run is the trigger for the next waiting folder; this is how the list works
    // through its queue.
    add(vbbackupnote::kBackupTaskFinished,
        [this](const plat::Notification&) { certainTaskFinished(); });
    add(vbbackupnote::kTransmitStopped, [this](const plat::Notification& n) {
        if (auto item = itemOf(n)) {
            transmitStopped(item->backupPath);
        }
    });
    add(plat::ui::kWindowWillCloseNotification, [this](const plat::Notification& n) {
        // The pointer form of any_cast gives null when the object has another type, so close
        // events of other kinds of windows are skipped without an exception.
        if (auto* p = std::any_cast<VBM5BaseWindowController*>(&n.object)) {
            windowWillClose(*p);
        }
    });
    add("manualBackupTaskBegin", [this](const plat::Notification& n) {
        if (auto item = itemOf(n)) {
            manualBackupBegin(item->backupPath);
        }
    });
}

void VBM5AutoBackupViewController::endObservations() {
    observers_.clear();
}

void VBM5AutoBackupViewController::setupSubViews() {
    view()->setStyleSheet(view()->styleSheet() +
                          "QWidget#VBM5AutoBackupViewController { background: white; }");
    titleLabel->setText(q("自动备份文件夹"));
    titleDescLabel->setText(q("最多备份10个文件夹"));
    addBackupFolder->setText(q("添加备份文件夹"));
    setupBackupTimeButton->setText(q("设置备份时间"));
    addBackupFolder->setStyleSheet(QString("QPushButton { color: white; background: %1; border: "
                                           "1px solid %1; border-radius: 6px; padding: 0 10px; }")
                                       .arg(kBlue));
    setupBackupTimeButton->setStyleSheet(
        QString("QPushButton { color: %1; background: white; border: 1px solid %1; "
                "border-radius: 6px; padding: 0 10px; }")
            .arg(kBlue));

    auto& defaults = plat::UserDefaults::standard();
    // The default hours are written just when both keys are missing. If either one exists, the
    // stored values are left as they are.
    if (!defaults.contains(kStartKey) && !defaults.contains(kEndKey)) {
        defaults.setString(kStartKey, "18");
        defaults.setString(kEndKey, "24");
    }
    // Only the hours text: opening leaves the daily reminder as it is.
    showHours();

    tableView->setHorizontalHeaderLabels({q("文件夹"), q("最近备份时间"), q("状态"), q("操作")});
    loadRows();
}

void VBM5AutoBackupViewController::showHours() {
    auto& defaults = plat::UserDefaults::standard();
    // A missing value becomes an empty string. With the defaults "18" and "24" the sentence reads
    // 文件夹将在18点到24点自动备份.
    const std::string start = defaults.string(kStartKey).value_or("");
    const std::string end = defaults.string(kEndKey).value_or("");
    backupTimeDescLabel->setText(q("文件夹将在%1点到%2点自动备份")
                                     .arg(QString::fromStdString(start))
                                     .arg(QString::fromStdString(end)));
}

// Reads the folders, picks at most one to start, and then rebuilds the table. The choice has to
// come before the rows are built, because binding a row marked running is what starts the engine.
void VBM5AutoBackupViewController::loadRows() {
    dataSource_ = vbbackup::foldersOfCurrentUser();
    // Start at opening: the first waiting folder, when nothing runs or is paused and the hour
    // is inside the hours (end excluded). Its last backup time stays.
    const int waiting = firstWaitingRow();
    if (waiting >= 0 && !anyRunningOrPaused() && vbbackup::withinHours(false)) {
        auto& m = dataSource_[size_t(waiting)];
        m.backStatus = VBBackupStatusRunning;
        // The same state goes into the stored record, since storedState prefers the record over
        // the list's copy.
        if (!vbbackup::updateFolder(
                m.modelID, [](VBBackupModel& f) { f.backStatus = VBBackupStatusRunning; })) {
            plat::logf("backup list: could not start %s", m.folderName.c_str());
        }
    }
    tableView->clearRows();
    for (int r = 0; r < int(dataSource_.size()); ++r) {
        // The empty table row has to exist before insertRow of this class places its cells in it.
        tableView->insertRow(r);
        insertRow(r);
    }
}

// Creates the four cells of a row that is already in the table, then fills them through bindRow.
// The entry in dataSource_ must exist by then, or bindRow returns and the cells stay blank.
void VBM5AutoBackupViewController::insertRow(int row) {
    tableView->setCellWidget(row, folderNameColumn, new VBBackupNameView);
    tableView->setCellWidget(row, backupTimeColumn, new VBBackupTimeView);
    tableView->setCellWidget(row, statusColumn, new VBBackupStatusView);
    tableView->setCellWidget(row, operationColumn, new VBBackupOperationView);
    bindRow(row);
}

// Copies one entry of dataSource_ into its four cells. It serves new rows as well as rows whose
// state has changed, and for a running entry it has the side effect of starting the engine through
// the status cell.
void VBM5AutoBackupViewController::bindRow(int row) {
    if (row < 0 || row >= int(dataSource_.size())) {
        return;
    }
    const VBBackupModel& m = dataSource_[size_t(row)];
    tableView->setRowName(row, QString::fromStdString(m.folderName));
    if (auto* name =
            dynamic_cast<VBBackupNameView*>(tableView->cellWidget(row, folderNameColumn))) {
        name->setFolderName(m.folderName);
    }
    if (auto* time =
            dynamic_cast<VBBackupTimeView*>(tableView->cellWidget(row, backupTimeColumn))) {
        time->setModel(m);
    }
    if (auto* status =
            dynamic_cast<VBBackupStatusView*>(tableView->cellWidget(row, statusColumn))) {
        status->setItem(m);  // may start the engine; the text comes after
        status->setStatus(m.backStatus);
    }
    if (auto* op =
            dynamic_cast<VBBackupOperationView*>(tableView->cellWidget(row, operationColumn))) {
        op->operation = nullptr;
        op->setItem(m);
        // The cell belongs to this controller's own table, so a strong reference in its handler
        // could keep the controller alive through its own cell.
        std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
        op->operation = [weak](int64_t code, const VBBackupModel& item) {
            if (auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock())) {
                self->operation(code, item);
            }
        };
    }
}

void VBM5AutoBackupViewController::removeRow(int row) {
    tableView->removeRow(row);
}

// The record wins over the list's copy because the engine writes the end of a run there, so
// dataSource_ can lag behind. Without a record the copy decides. The row must be a valid index; it
// is not checked here.
int64_t VBM5AutoBackupViewController::storedState(size_t row) const {
    const VBBackupModel& m = dataSource_[row];
    if (auto stored = vbbackup::folderWithPath(m.backupPath)) {
        return stored->backStatus;
    }
    return m.backStatus;
}

// A paused folder counts as well: it still occupies the engine, so the callers that ask this start
// no other folder beside it.
bool VBM5AutoBackupViewController::anyRunningOrPaused() const {
    for (size_t i = 0; i < dataSource_.size(); ++i) {
        const int64_t s = storedState(i);
        if (s == VBBackupStatusRunning || s == VBBackupStatusPaused) {
            return true;
        }
    }
    return false;
}

// List order is the order of the queue: the topmost waiting folder goes first. The result is -1
// when none waits.
int VBM5AutoBackupViewController::firstWaitingRow() const {
    for (size_t i = 0; i < dataSource_.size(); ++i) {
        if (storedState(i) == VBBackupStatusWaiting) {
            return int(i);
        }
    }
    return -1;
}

// Queued tasks look a row up by path instead of carrying an index, because removals shift the
// indices. The result is -1 for a folder that is not in the list.
int VBM5AutoBackupViewController::rowOfPath(const std::string& backupPath) const {
    for (size_t i = 0; i < dataSource_.size(); ++i) {
        if (dataSource_[i].backupPath == backupPath) {
            return int(i);
        }
    }
    return -1;
}

// Starts a folder in three steps: the list's copy, the stored record, then the row. bindRow must
// come last, since it hands the copy to the engine and has to find the running state in it. The
// row must be valid.
void VBM5AutoBackupViewController::startRow(int row, bool keepTime) {
    auto& m = dataSource_[size_t(row)];
    // Taken once, so that the list and the record get exactly the same time.
    const std::string now = vbbackup::backupTimeNow();
    m.backStatus = VBBackupStatusRunning;
    if (!keepTime) {
        m.backupTime = now;
    }
    const bool written = vbbackup::updateFolder(m.modelID, [&](VBBackupModel& f) {
        f.backStatus = VBBackupStatusRunning;
        if (!keepTime) {
            f.backupTime = now;
        }
    });
    if (!written) {
        plat::logf("backup list: could not start %s", m.folderName.c_str());
    }
    bindRow(row);
}

// --- adding ---

void VBM5AutoBackupViewController::addbackupFolder() {
    plat::ui::OpenPanelOptions o;
    o.canChooseFiles = false;
    o.canChooseDirectories = true;
    o.allowsMultipleSelection = false;
    // The panel may outlive this controller, so its callback holds a weak reference and gives up
    // when the lock fails.
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    plat::ui::beginOpenPanel(o, view()->window(), [weak](bool ok, std::vector<std::string> paths) {
        auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
        if (!self || !ok || paths.empty()) {
            return;
        }
        const std::string path = folderPath(paths.front());
        if (!readableFolder(path)) {
            warn(kUnreadableFolderText, self->view()->window());
            return;
        }
        // Checked before adding, so the new folder is counted in: with a limit of 10, as the
        // message says, 9 rows pass (9 > 9 is false) and 10 rows are refused (10 > 9).
        if (self->dataSource_.size() > vbbackup::kMaxFolders - 1) {
            warn("最多备份10个文件夹", self->view()->window());
            return;
        }
        // Adding runs as a later task, after the panel's callback has returned. The controller may
        // be gone by then, so the weak reference is locked again.
        plat::mainQueue().async([weak, path] {
            if (auto s = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock())) {
                s->addFolderAtPath(path);
            }
        });
    });
}

void VBM5AutoBackupViewController::addFolderAtPath(const std::string& path) {
    // A filled optional holds the reason for the refusal, which is shown to the user as it stands;
    // an empty one means the folder may be added.
    if (auto refusal = vbbackup::refusalToAdd(path)) {
        showHUD(*refusal, 1);
        return;
    }
    VBBackupModel m = VBBackupModel::folderWithPath(path);
    // One folder runs at a time. If another is running or paused, the new one waits whatever the
    // hour; otherwise it starts at once inside the hours and waits outside them.
    if (anyRunningOrPaused()) {
        m.backStatus = VBBackupStatusWaiting;
    } else {
        m.backStatus = vbbackup::withinHours(true) ? VBBackupStatusRunning : VBBackupStatusWaiting;
    }
    if (!vbbackup::writeFolder(m)) {
        plat::logf("backup list: could not store %s", m.folderName.c_str());
    }
    // The entry goes in before the table row, because insertRow ends in bindRow, which reads
    // dataSource_ at this index. For a folder stored as running, that binding also starts the
    // backup.
    dataSource_.push_back(m);
    const int row = int(dataSource_.size()) - 1;
    tableView->insertRow(row);
    insertRow(row);
}

// --- row operations ---

void VBM5AutoBackupViewController::operation(int64_t code, const VBBackupModel& item) {
    switch (code) {
        case VBBackupOperationView::kPause:
        case VBBackupOperationView::kRestart:
            // The list does not pause or restart anything itself. It posts the request with the
            // code as text, "1" for pause and "2" for restart, and a copy of the item that lives
            // on with the notification.
            plat::NotificationCenter::defaultCenter().post(
                vbbackupnote::kOperationToRequest, {},
                plat::Dict{{"item", std::make_shared<VBBackupModel>(item)},
                           {"operation", std::to_string(code)}});
            showHUD("", 1);
            break;
        case VBBackupOperationView::kOpen:
            openOnTheBox(item);
            break;
        case VBBackupOperationView::kDelete: {
            std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
            // The question is asked in a later task, once the click handler of the cell has
            // returned. The item is captured by value because the reference belongs to the cell.
            plat::mainQueue().async([weak, item] {
                auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
                if (!self) {
                    return;
                }
                plat::ui::Alert a;
                a.messageText = "自动备份";
                a.informativeText = "是否取消备份？";
                a.style = plat::ui::AlertStyle::Warning;
                a.buttons = {"取消", "确定"};
                plat::ui::beginSheet(a, self->view()->window(), [weak, item](int button) {
                    auto s = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
                    // The index follows the order of the buttons: 0 is 取消 and 1 is 确定, so anything
                    // but 1 leaves the folder in place.
                    if (s && button == 1) {
                        s->deleteFolder(item);
                    }
                });
            });
            break;
        }
        default:
            break;
    }
}

void VBM5AutoBackupViewController::openOnTheBox(const VBBackupModel& item) {
    // The folder lies directly below the user's backup folder under its own name: "/backup" and
    // "docs" give "/backup/docs".
    const std::string boxPath = VBUserEntity::sharedEntity().backupFolder() + "/" + item.folderName;
    VBFileMetaParam p;
    p.action = "get_info";
    p.urlVersion = "1.0";
    p.path = boxPath;
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    VBHttpRequest::fileMetaWithParam(
        p,
        [weak, boxPath](std::shared_ptr<VBFileMetaResult> r) {
            auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
            // The answer comes later, when the controller may be gone or have no view to show a
            // message on or hide.
            if (!self || !self->isViewLoaded()) {
                return;
            }
            // This one code means that the folder is not on the box, so the user gets a short
            // message and the list stays open.
            if (r && r->codeValue(0) == kNoSuchPath) {
                self->showHUD("文件不存在", 0.3);
                return;
            }
            plat::NotificationCenter::defaultCenter().post(vbbackupnote::kOpenBackupFolder, {},
                                                           plat::Dict{{"path", boxPath}});
            self->view()->window()->hide();  // ordered out, not closed
        },
        [](const plat::Error& e) {
            plat::logf("backup list: get_info failed: %s", e.message.c_str());
        });
}

// --- deleting ---

void VBM5AutoBackupViewController::deleteFolder(const VBBackupModel& item) {
    // The item is the copy the cell held at the click, and the state may have changed while the
    // question was open, so the stored record decides when there is one.
    const auto stored = vbbackup::folderWithPath(item.backupPath);
    const int64_t state = stored ? stored->backStatus : item.backStatus;
    if (state == VBBackupStatusRunning || state == VBBackupStatusPaused) {
        // The engine ends the run (at once, also when it is stalled) and answers with
        // "transmitStopped"; the row goes then. A folder it does not hold keeps its row.
        auto held = VBBackupManager::sharedInstance().model();
        const int row = rowOfPath(item.backupPath);
        // The removal text is shown just when the engine really holds this folder, because then an
        // answer is expected that takes the row away.
        if (held && held->backupPath == item.backupPath && row >= 0) {
            if (auto* status =
                    dynamic_cast<VBBackupStatusView*>(tableView->cellWidget(row, statusColumn))) {
                status->showRemoving();
            }
        }
        // "3" is the delete code. Nothing is erased here: the list, the record and the row stay
        // until transmitStopped handles the engine's answer.
        plat::NotificationCenter::defaultCenter().post(
            vbbackupnote::kOperationToRequest, {},
            plat::Dict{{"item", std::make_shared<VBBackupModel>(stored ? *stored : item)},
                       {"operation", "3"}});
        return;
    }
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    const std::string path = item.backupPath;
    plat::mainQueue().async([weak, path] {
        auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
        if (!self) {
            return;
        }
        // The state is read again inside the task, since another event may have started or removed
        // the folder after the check above.
        const auto now = vbbackup::folderWithPath(path);
        if (!now || now->backStatus == VBBackupStatusRunning) {
            return;  // gone, or started meanwhile
        }
        plat::NotificationCenter::defaultCenter().post(vbbackupnote::kRemoveBackupTask, {},
                                                       plat::Dict{{"path", path}});
        // The index is found before the entry is erased and is used again below for the table row,
        // so both sides lose the same position.
        const int row = self->rowOfPath(path);
        if (row >= 0) {
            self->dataSource_.erase(self->dataSource_.begin() + row);
        }
        // Without folders there is nothing to remind the user of, so the reminders go together
        // with the last entry.
        if (self->dataSource_.empty()) {
            self->removeAllUserNotifications();
        }
        // The folder record is found by modelID and its file records by path, so both have to be
        // deleted separately. A failure of one does not keep the other from being tried.
        if (!vbbackup::deleteFolder(now->modelID)) {
            plat::logf("backup list: could not delete %s", now->folderName.c_str());
        }
        if (!vbbackup::deleteFileItemsOfFolder(path)) {
            plat::logf("backup list: could not delete the file records of %s",
                       now->folderName.c_str());
        }
        if (row >= 0) {
            self->removeRow(row);
        }
    });
}

// Finishes the deletion of a running or paused folder after the engine has stopped it. The row is
// looked up inside the queued task, because other rows may be removed before it runs and shift the
// index.
void VBM5AutoBackupViewController::transmitStopped(const std::string& backupPath) {
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    plat::mainQueue().async([weak, backupPath] {
        auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
        if (!self) {
            return;
        }
        const int row = self->rowOfPath(backupPath);
        if (row < 0) {
            plat::logf("backup list: no row for the stopped folder %s", backupPath.c_str());
            return;
        }
        if (auto stored = vbbackup::folderWithPath(backupPath)) {
            vbbackup::deleteFolder(stored->modelID);
        }
        self->dataSource_.erase(self->dataSource_.begin() + row);
        if (self->dataSource_.empty()) {
            self->removeAllUserNotifications();
        }
        self->removeRow(row);
        // The stopped folder leaves the engine free, so the next waiting one gets its turn just as
        // after a normal end. Its entry is already erased and cannot be chosen again.
        self->certainTaskFinished();
    });
}

// --- starts ---

void VBM5AutoBackupViewController::certainTaskFinished() {
    // Outside the hours the chain ends here, and waiting folders keep their state for a later
    // start.
    if (!vbbackup::withinHours(false)) {
        return;
    }
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    plat::mainQueue().async([weak] {
        auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
        if (!self) {
            return;
        }
        // The choice is made when the task runs, from the states valid then. With the states done,
        // waiting, waiting it starts row 1, and the end of that run leads back here and starts row
        // 2.
        const int row = self->firstWaitingRow();
        if (row >= 0) {
            self->startRow(row, false);
        }
    });
}

// Reacts to new backup hours: the sentence in the window changes at once, the reminder is
// confirmed or removed depending on whether there are folders, and a waiting folder starts if the
// new hours include the present.
void VBM5AutoBackupViewController::fetchNewBackupTime() {
    showHours();
    if (dataSource_.empty()) {
        removeAllUserNotifications();
        return;
    }
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kConfirmBackupTimeChanged);
    // The start on opening and the chained start pass false, which excludes the end hour; this
    // check and the one for a new folder pass true.
    if (!vbbackup::withinHours(true)) {
        return;
    }
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    plat::mainQueue().async([weak] {
        auto self = std::static_pointer_cast<VBM5AutoBackupViewController>(weak.lock());
        // Changed hours can arrive in the middle of a run, so a running or paused folder prevents
        // a second start.
        if (!self || self->anyRunningOrPaused()) {
            return;
        }
        const int row = self->firstWaitingRow();
        if (row >= 0) {
            self->startRow(row, false);
        }
    });
}

// Starts a chosen folder without asking for the hours, since the user began it by hand. A running
// folder blocks it, a paused one does not, and a path without a row is ignored.
void VBM5AutoBackupViewController::manualBackupBegin(const std::string& backupPath) {
    for (size_t i = 0; i < dataSource_.size(); ++i) {
        if (storedState(i) == VBBackupStatusRunning) {
            return;
        }
    }
    const int row = rowOfPath(backupPath);
    if (row >= 0) {
        startRow(row, false);
    }
}

// --- the rest ---

void VBM5AutoBackupViewController::setupBackupTime() {
    // The controller is kept as long as its window is open, so a second click brings up the same
    // window instead of creating another.
    if (!backupTimeWindowController_) {
        backupTimeWindowController_ =
            VBM5BaseWindowController::create<VBM5BackupTimeWindowController>();
    }
    backupTimeWindowController_->showWindow();
}

void VBM5AutoBackupViewController::windowWillClose(VBM5BaseWindowController* closing) {
    if (closing && closing == backupTimeWindowController_.get()) {
        // Dropped after the close event is over (the controller owns the closing window).
        auto keep = std::move(backupTimeWindowController_);
        // The task is empty on purpose: its capture holds a reference until the queue gets to it.
        // The move has already cleared the member, so the next click on the time button creates a
        // new window.
        plat::mainQueue().async([keep] {});
        return;
    }
    // The list's own window is recognised by its content controller. Close events of other windows
    // match neither test and change nothing.
    if (closing && closing->contentViewController().get() == this) {
        endObservations();  // the list reacts to nothing while its window is closed
        if (backupTimeWindowController_) {
            backupTimeWindowController_->close();
        }
    }
}

void VBM5AutoBackupViewController::networkOffLine() {
    closeListWindow();
}

void VBM5AutoBackupViewController::closeListWindow() {
    // The view may not be loaded yet when the network goes away, so that is tested before its
    // window is asked for.
    if (isViewLoaded() && view()->window()) {
        view()->window()->close();
    }
}

void VBM5AutoBackupViewController::removeAllUserNotifications() {
    VBBackupAppDelegate::removeAllUserNotifications();
}

void VBM5AutoBackupViewController::showHUD(const std::string& text, double seconds) {
    KKProgressHUD::showStatus(text, view());
    // The delayed task captures nothing, so the message is dismissed on time even if this
    // controller is gone by then. The delay is in seconds: 0.3 for the missing folder, 1 for the
    // others.
    plat::mainQueue().after(seconds, [] { KKProgressHUD::dismiss(); });
}
