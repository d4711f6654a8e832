/*
 * Shows the control strip of one section of the transfer list and turns its clicks into
 * notifications. setSubItem() binds a section and rebuilds what depends on its status: the visible
 * widgets, the observers and the timer. Upload progress arrives by notification and is measured
 * against byte totals in the user defaults, while download progress is polled from the rows every
 * half second; both end in showProgress(). Call setQueueState() before setSubItem(), which is
 * where its two flags reach the widgets. Deferred callbacks hold alive_ weakly and do nothing once
 * the strip is gone.
 */
#include "transfer/ui/VBM5TransmitSubHeader.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferRecordWriter.h"

namespace {

const char* kPauseAll = "全部暂停";
// Also read back as state: appWillTerminate() takes this text on the button to mean that the
// section is already paused.
const char* kStartAll = "全部开始";

plat::NotificationCenter& center() {
    return plat::NotificationCenter::defaultCenter();
}

QPushButton* stripButton(QWidget* parent, const char* name, const char* title) {
    auto* b = new QPushButton(QString::fromUtf8(title), parent);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        "QPushButton { background: white; color: rgb(51,51,51); border: 1px solid "
        "rgb(206,206,206); border-radius: 4px; font-size: 12px; padding: 0 8px; }"
        "QPushButton:pressed { background: rgb(235,235,235); }");
    b->setFixedHeight(24);
    return b;
}

}  // namespace

VBM5TransmitSubHeader::VBM5TransmitSubHeader(QWidget* parent) : QWidget(parent) {
    setObjectName("transmitSubHeader");
    setFixedHeight(kHeight);
    setAutoFillBackground(true);
    iconView = new QLabel(this);
    iconView->setObjectName("iconView");
    iconView->setPixmap(
        plat::ui::namedImage("done").scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    titleField = new QLabel(this);
    titleField->setObjectName("titleField");
    titleField->setStyleSheet("color: rgb(90,90,90); font-size: 12px;");
    progressField = new QLabel(this);
    progressField->setObjectName("progressField");
    progressField->setStyleSheet("color: rgb(90,90,90); font-size: 12px;");
    progressIndicator = new QProgressBar(this);
    progressIndicator->setObjectName("progressIndicator");
    progressIndicator->setRange(0, 1000);
    progressIndicator->setTextVisible(false);
    progressIndicator->setStyleSheet(
        "QProgressBar { border: none; background: rgb(226,226,226); border-radius: 2px; }"
        "QProgressBar::chunk { background: rgb(52,199,89); border-radius: 2px; }");
    autoShutDownAfterTransmit = new QCheckBox(QString::fromUtf8("本次传输完成自动关机"), this);
    autoShutDownAfterTransmit->setObjectName("autoShutDownAfterTransmit");
    autoShutDownAfterTransmit->setStyleSheet("font-size: 12px; color: rgb(90,90,90);");
    allCancel = stripButton(this, "allCancel", "全部取消");
    allPause = stripButton(this, "allPause", kPauseAll);
    allPause->setCheckable(true);
    clearAllRecords = stripButton(this, "clearAllRecords", "清除所有记录");
    // clicked, unlike toggled, is not emitted by setChecked(), so setToggle() and setSubItem() can
    // set the buttons without posting a notification.
    QObject::connect(allPause, &QPushButton::clicked, this, [this] { allPauseClicked(); });
    QObject::connect(allCancel, &QPushButton::clicked, this, [this] { allCancelClicked(); });
    QObject::connect(clearAllRecords, &QPushButton::clicked, this,
                     [this] { clearAllRecordsAction(); });
    QObject::connect(autoShutDownAfterTransmit, &QCheckBox::clicked, this,
                     [this] { checkToShutDown(); });
}

VBM5TransmitSubHeader::~VBM5TransmitSubHeader() {
    *alive_ = false;
    // Callbacks test whether alive_ still exists, not its value, and it exists until the members
    // are destroyed; observers and timer are therefore dropped here first.
    observers_.clear();
    timer_.reset();
}

// Only stores the flags; the widgets keep their old state until the next setSubItem() for a
// section in progress.
void VBM5TransmitSubHeader::setQueueState(bool allPaused, bool autoShutDown) {
    queuePaused_ = allPaused;
    queueShutDown_ = autoShutDown;
}

// Checked means the section is paused, and the label names what the next click will do: startAll
// true shows kStartAll on a checked button.
void VBM5TransmitSubHeader::setToggle(bool startAll) {
    allPause->setChecked(startAll);
    allPause->setText(QString::fromUtf8(startAll ? kStartAll : kPauseAll));
}

void VBM5TransmitSubHeader::setSubItem(std::shared_ptr<VBM5TransmitSubHeaderModel> item) {
    item_ = std::move(item);
    // Dropped before anything is registered again, so binding the strip repeatedly leaves one
    // observer per notification.
    observers_.clear();
    titleField->setText(item_ ? QString::fromStdString(item_->subHeaderName) : QString());
    tempItems_.clear();
    currentProgress_ = 0;
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    const int64_t s = status();
    const bool inProgress = s == VBTransmitSectionUploading || s == VBTransmitSectionDownloading;
    titleField->setVisible(!inProgress);
    progressField->setVisible(inProgress);
    progressIndicator->setVisible(inProgress);
    autoShutDownAfterTransmit->setVisible(inProgress);
    allCancel->setVisible(inProgress);
    allPause->setVisible(inProgress);
    clearAllRecords->setVisible(s == VBTransmitSectionCompleted);
    if (inProgress) {
        autoShutDownAfterTransmit->setChecked(queueShutDown_);
        setToggle(queuePaused_);
        if (s == VBTransmitSectionDownloading) {
            // The rows the download progress sums (the upload progress comes with its
            // notification): a list of thousands of uploads is not copied at each reload.
            tempItems_ = item_->transmitItems;
        }
        totalSize_ = 0;
        // A reload during a transfer keeps the percentage and the bar as they were; only a label
        // that was never filled gets the 0%.
        if (progressField->text().isEmpty()) {
            progressField->setText(QString::fromUtf8("当前进度:0%"));
        }
        std::weak_ptr<bool> alive = alive_;
        // The lambda given to the center outlives this call, so it copies alive and fn; `on`
        // itself may capture by reference because it is used only here.
        auto on = [&](const char* name, std::function<void(const plat::Notification&)> fn) {
            observers_.push_back(
                center().addObserver(name, [alive, fn](const plat::Notification& n) {
                    if (alive.lock()) {
                        fn(n);
                    }
                }));
        };
        on(vbnote::kPrepareForAppExit, [this](const plat::Notification&) { appWillTerminate(); });
        on(vbnote::kStopCertainTask, [this](const plat::Notification& n) { certainTaskDelete(n); });
        on(vbnote::kPauseToRestart,
           [this](const plat::Notification& n) { changePauseToRestart(n); });
        on(vbnote::kResumeNetwork,
           [this](const plat::Notification&) { resumeBackupWithNetwork(); });
        on(vbnote::kUpdateUploadAll,
           [this](const plat::Notification& n) { uploadAllUploadProgress(n); });
    } else if (s == VBTransmitSectionCompleted) {
        totalSize_ = 0;
    } else {
        progressField->setText(QString::fromUtf8("当前进度:0%"));
        // downloadProgressStep() never lowers the bar, so without this reset a later queue on the
        // same strip would show nothing until it had passed the old value.
        progressIndicator->setValue(0);
    }
    // Only downloads need the timer: uploadAllUploadProgress() is driven by its notification
    // instead.
    if (s == VBTransmitSectionDownloading) {
        std::weak_ptr<bool> alive = alive_;
        timer_.emplace(0.5, true, [this, alive] {
            if (alive.lock()) {
                downloadProgressStep();
            }
        });
    }
    layoutStrip();
}

void VBM5TransmitSubHeader::allPauseClicked() {
    // Qt flips a checkable button before it emits clicked, so this is already the new state:
    // checked posts condition 1 (pause), unchecked posts 0 (start). A caller from code must flip
    // the button itself first.
    const bool startAll = allPause->isChecked();
    allPause->setText(QString::fromUtf8(startAll ? kStartAll : kPauseAll));
    center().post(vbnote::kAllStartOrPause, {},
                  {{"status", status()}, {"condition", int64_t(startAll ? 1 : 0)}});
}

void VBM5TransmitSubHeader::allCancelClicked() {
    center().post(vbnote::kCancelAllTransmit, {}, {{"status", status()}});
}

void VBM5TransmitSubHeader::clearAllRecordsAction() {
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "确定要清除所有记录吗？";
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = {"确定", "取消"};
    std::weak_ptr<bool> alive = alive_;
    plat::ui::beginSheet(a, window(), [this, alive](int button) {
        // The answer comes after this method has returned, so the strip, its item and the rows are
        // checked again here. Button 0 is the first in the list above, the confirming one.
        if (button != 0 || !alive.lock() || !item_ || item_->transmitItems.empty()) {
            return;
        }
        // The last row's direction stands for the whole section, which is why an empty list had to
        // be turned away.
        center().post(vbnote::kClearAllRecords, {},
                      {{"isUpload", item_->transmitItems.back()->isUpload}});
    });
}

void VBM5TransmitSubHeader::checkToShutDown() {
    center().post(vbnote::kIsAutoShutDown, {}, {{"is", autoShutDownAfterTransmit->isChecked()}});
}

void VBM5TransmitSubHeader::appWillTerminate() {
    const int64_t s = status();
    if (s != VBTransmitSectionUploading && s != VBTransmitSectionDownloading) {
        return;
    }
    auto pauseAll = [this] {
        // Flipping a section that is already paused would start it again, so it is left alone.
        if (allPause->text() == QString::fromUtf8(kStartAll)) {
            return;
        }
        // setChecked() emits no clicked signal, so the handler is called by hand after the flip.
        allPause->setChecked(!allPause->isChecked());
        allPauseClicked();
    };
    if (s == VBTransmitSectionUploading) {
        pauseAll();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // A download section pauses in a later turn of the main queue, not inside the notification as
    // an upload section does; the strip may be gone by then.
    plat::mainQueue().async([alive, pauseAll] {
        if (alive.lock()) {
            pauseAll();
        }
    });
}

void VBM5TransmitSubHeader::resumeBackupWithNetwork() {
    const int64_t s = status();
    if (s != VBTransmitSectionUploading && s != VBTransmitSectionDownloading) {
        return;
    }
    // The toggle is set without a signal, so the start is posted explicitly, whatever the button
    // showed before.
    setToggle(false);
    center().post(vbnote::kAllStartOrPause, {}, {{"status", s}, {"condition", int64_t(0)}});
}

// Brings the button back to "pause all" without posting anything; a notification that lacks
// isUpload counts as a download.
void VBM5TransmitSubHeader::changePauseToRestart(const plat::Notification& n) {
    const bool upload = n.userInfo.boolean("isUpload").value_or(false);
    if ((upload && status() == VBTransmitSectionUploading) ||
        (!upload && status() == VBTransmitSectionDownloading)) {
        setToggle(false);
    }
}

void VBM5TransmitSubHeader::certainTaskDelete(const plat::Notification& n) {
    auto const* item = n.userInfo.get<VBM5TransmitModelPtr>("item");
    // A finished upload stays in the total because its bytes also stay in currentUpload: with 100
    // of 300 bytes finished, removing that row's 100 would give 100 of 200, a jump from 33% to
    // 50%.
    if (!item || !*item || (*item)->isFinish) {
        return;
    }
    const auto& m = **item;
    // The totals go through the transfer records' writer (the settings file is written off the
    // main thread); an upload's size is the one it was queued with (0 when its file is gone).
    auto& writer = VBTransferRecordWriter::shared();
    // The section must match the row's direction, so a strip of the other section that hears the
    // same notification subtracts nothing.
    if (status() == VBTransmitSectionUploading && m.isUpload) {
        writer.addToTotal("uploadTotalSizeKey", -m.totalLength());
    } else if (status() == VBTransmitSectionDownloading && !m.isUpload) {
        writer.addToTotal("downloadTotalSize", -m.downloadParam.fileSize);
    }
}

// The fraction is the bytes of finished files (currentUpload) plus those of the running file, over
// uploadTotalSizeKey. With 300 finished, 200 sent of a 400-byte file and a total of 1000 it is
// 0.5; when that file finishes, currentUpload becomes 700.
void VBM5TransmitSubHeader::uploadAllUploadProgress(const plat::Notification& n) {
    if (status() != VBTransmitSectionUploading) {
        return;
    }
    auto& defaults = plat::UserDefaults::standard();
    double done = static_cast<double>(defaults.integer("currentUpload"));
    const auto upload = n.userInfo.boolean("isUpload");
    const auto finish = n.userInfo.boolean("isFinish");
    // Tests that both keys are present, not that they are true: isFinish false is the normal
    // report of a running file.
    if (!upload || !finish) {
        return;  // not a report of the upload rows
    }
    if (*upload && *finish) {
        const std::string path = n.userInfo.string("filePath");
        // A repeated finish report would add the file's size twice. Only the last finished path is
        // kept, so this catches repeats that follow one another.
        if (path == filePath_) {
            return;
        }
        filePath_ = path;
        done += n.userInfo.number("fileSize").value_or(0);
        VBTransferRecordWriter::shared().setTotal("currentUpload", static_cast<int64_t>(done));
    } else if (*upload) {
        done += n.userInfo.number("bytesTransmitted").value_or(0);
    }
    const double total = static_cast<double>(defaults.integer("uploadTotalSizeKey"));
    const double fraction = done / total;
    // A total of 0 gives infinity or, with nothing done, NaN; written as a negation, the test
    // turns away both.
    if (!(fraction >= 0 && fraction <= 1)) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    plat::mainQueue().async([this, alive, fraction] {
        if (alive.lock()) {
            showProgress(fraction);
        }
    });
}

// Expects a fraction from 0 to 1 and cuts off the rest: 0.375 gives "37%" and 375 of the bar's
// 1000 steps, so 100% appears only at 1.
void VBM5TransmitSubHeader::showProgress(double fraction) {
    progressField->setText(
        QString::fromUtf8("当前进度:%1%").arg(static_cast<long>(fraction * 100)));
    progressIndicator->setValue(static_cast<int>(fraction * 1000));
}

void VBM5TransmitSubHeader::downloadProgressStep() {
    totalSize_ = plat::UserDefaults::standard().integer("downloadTotalSize");
    double sum = 0;
    // The rows are read through their pointers at each tick, so the list taken in setSubItem()
    // still yields current counts: 50 and 100 bytes of a total of 600 make 0.25.
    for (const auto& m : tempItems_) {
        sum += static_cast<double>(m->bytesTransmitted);
    }
    if (totalSize_ <= 0) {
        return;
    }
    const double fraction = sum / static_cast<double>(totalSize_);
    // Stored even when the tests below keep it off the screen.
    currentProgress_ = fraction;
    if (!(fraction > 0) || fraction > 1) {
        return;
    }
    if (progressIndicator->value() > static_cast<int>(fraction * 1000)) {
        return;  // the bar never moves back
    }
    showProgress(fraction);
}

void VBM5TransmitSubHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutStrip();
}

// Places the controls from the right edge inwards, each as wide as its text needs, and gives the
// bar what is left. At a width of 600 with toggle and cancel 80 wide and the check box 160, they
// start at 504, 414 and 240, and the bar gets 240 - 54 - 20 = 166.
void VBM5TransmitSubHeader::layoutStrip() {
    const int w = width();
    iconView->setGeometry(16, 16, 28, 28);
    titleField->setGeometry(54, 20, std::max(0, w - 54 - 140), 20);
    progressField->setGeometry(54, 10, 160, 18);
    const int toggleW = allPause->sizeHint().width();
    const int cancelW = allCancel->sizeHint().width();
    const int checkW = autoShutDownAfterTransmit->sizeHint().width();
    int x = w - 16 - toggleW;
    allPause->setGeometry(x, 18, toggleW, 24);
    x -= 10 + cancelW;
    allCancel->setGeometry(x, 18, cancelW, 24);
    x -= 14 + checkW;
    autoShutDownAfterTransmit->setGeometry(x, 18, checkW, 24);
    // The floor of 40 keeps the bar visible in a narrow window, where it may then run under the
    // controls.
    progressIndicator->setGeometry(54, 34, std::max(40, x - 54 - 20), 6);
    const int clearW = clearAllRecords->sizeHint().width();
    // Shares the right edge with allPause, as setSubItem() never shows the two together.
    clearAllRecords->setGeometry(w - 16 - clearW, 18, clearW, 24);
}
