/*
 * Shows the current box's serial number, version, addresses and disks, and opens the QR code
 * window. Loading the view registers the observers and starts a batch of two GET requests, whose
 * replies fill the labels and dataSource, from which the table rows are rebuilt. The same fetch
 * runs again after a successful disk format, which is announced by notifications. batch_ is set
 * while a fetch runs and blocks a second one. The progress display is shared with other views, so
 * hudShown tells whether it currently lies over this one.
 */
#include "shell/ui/VBM5DeviceInfoViewController.h"

#include <any>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "connect/ui/VBM5CertainDiskView.h"
#include "connect/ui/VBM5QrCodeWindowController.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/json/Table.h"
#include "platform/ui/VBM5BaseWindowController.h"
#include "session/VBBatchRequest.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "session/VBSessionHooks.h"
#include "session/ui/KKProgressHUD.h"

namespace {

QString q(const std::string& s) {
    return QString::fromUtf8(s.c_str());
}

// "<label>  <value>" in 14-point dark grey, the label part in black.
QString labelled(const char* label, const std::string& value) {
    // The labels are set to rich text, so both parts are escaped; a value such as "a<b" becomes
    // "a&lt;b" and is shown as written instead of being read as markup.
    return "<span style=\"color:#000000\">" + q(label).toHtmlEscaped() +
           "</span><span style=\"color:#555555\">  " + q(value).toHtmlEscaped() + "</span>";
}

// One GET of the REST client with a plain parameter record of version "1.0".
std::shared_ptr<VBHttpRequest> plainGet(const char* module, const char* action) {
    VBRequestParam param;
    param.action = action;
    param.urlVersion = "1.0";
    auto r = VBHttpRequest::request();
    // The module goes into the path and the action into the arguments: "config" with
    // "get_sys_info" requests the path "1.0/config" and carries the action as a parameter.
    r->path = std::string("1.0/") + module;
    r->method = VBHttpRequest::kMethodGet;
    r->arguments = param.argumentDictionary();
    return r;
}

QFrame* separator(QWidget* parent, const char* name) {
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFixedHeight(1);
    line->setStyleSheet("background: rgba(211, 211, 211, 128);");
    return line;
}

}  // namespace

VBM5DeviceInfoViewController::VBM5DeviceInfoViewController() = default;

// Stops a fetch that is still running and takes down the progress display only if it lies over
// this view, so one shown by another view stays up.
VBM5DeviceInfoViewController::~VBM5DeviceInfoViewController() {
    if (batch_) {
        batch_->stop();
    }
    if (hudShown()) {
        KKProgressHUD::dismiss();
    }
}

QWidget* VBM5DeviceInfoViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5DeviceInfoViewController");
    v->resize(520, 560);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(24, 18, 24, 18);
    col->setSpacing(10);
    QFont header = v->font();
    header.setPixelSize(16);
    header.setBold(true);
    QFont body = v->font();
    body.setPixelSize(14);
    // Makes one label with rich text, which the coloured spans of labelled() need, and with mouse
    // selection, so that values such as the serial number can be copied.
    auto label = [&](const char* name, const QFont& f) {
        auto* l = new QLabel(v);
        l->setObjectName(name);
        l->setFont(f);
        l->setTextFormat(Qt::RichText);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    basicInfoHeader = label("basicInfoHeader", header);
    col->addWidget(basicInfoHeader);
    firstLine = separator(v, "firstLine");
    col->addWidget(firstLine);
    serialNoField = label("serialNoField", body);
    firmwareNoField = label("firmwareNoField", body);
    ipAddressField = label("ipAddressField", body);
    macAddressField = label("macAddressField", body);
    for (QLabel* l : {serialNoField, firmwareNoField, ipAddressField, macAddressField}) {
        col->addWidget(l);
    }
    col->addSpacing(8);
    auto* diskHead = new QHBoxLayout;
    diskInfoHeader = label("diskInfoHeader", header);
    diskHead->addWidget(diskInfoHeader, 1);
    qrCodeButton = new QPushButton(v);
    qrCodeButton->setObjectName("qrCodeButton");
    qrCodeButton->setCursor(Qt::PointingHandCursor);
    diskHead->addWidget(qrCodeButton);
    col->addLayout(diskHead);
    secondLine = separator(v, "secondLine");
    col->addWidget(secondLine);
    tableView = new QListWidget(v);
    tableView->setObjectName("tableView");
    tableView->setFrameShape(QFrame::NoFrame);
    tableView->setSelectionMode(QAbstractItemView::NoSelection);
    tableView->setFocusPolicy(Qt::NoFocus);
    col->addWidget(tableView, 1);
    QObject::connect(qrCodeButton, &QPushButton::clicked, v, [this] { qrCodeButtonClick(); });
    return v;
}

// The captions come first so that the window is readable while the fetch runs, and the observers
// are in place before the first request goes out.
void VBM5DeviceInfoViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    setupSubViews();
    registerNotifications();
    httpRequest();
}

// Sets bare captions without values. They stand until the first successful fetch replaces the four
// field texts, and remain if that fetch fails.
void VBM5DeviceInfoViewController::setupSubViews() {
    basicInfoHeader->setText(q("设备信息"));
    serialNoField->setText(q("序列号"));
    firmwareNoField->setText(q("设备版本"));
    ipAddressField->setText(q("IP地址"));
    macAddressField->setText(q("MAC地址"));
    diskInfoHeader->setText(q("硬盘信息"));
    qrCodeButton->setText(q("查看二维码"));
    // Selecting by object name limits the white background to the root widget; a plain rule would
    // pass down to the children as well.
    view()->setStyleSheet("QWidget#VBM5DeviceInfoViewController { background: white; }");
}

// The observers hold weak pointers, so being registered does not keep this controller alive.
void VBM5DeviceInfoViewController::registerNotifications() {
    auto& nc = plat::NotificationCenter::defaultCenter();
    std::weak_ptr<VBM5DeviceInfoViewController> weak =
        std::static_pointer_cast<VBM5DeviceInfoViewController>(shared_from_this());
    tokens_.push_back(nc.addObserver("diskFormatStart", [weak](const plat::Notification&) {
        if (auto self = weak.lock()) {
            self->formatStart();
        }
    }));
    tokens_.push_back(nc.addObserver("diskFormatEnd", [weak](const plat::Notification& n) {
        if (auto self = weak.lock()) {
            self->formatEnd(n);
        }
    }));
    tokens_.push_back(
        nc.addObserver(plat::ui::kWindowWillCloseNotification, [weak](const plat::Notification& n) {
            auto self = weak.lock();
            if (!self || !self->qrCodeWindowController) {
                return;
            }
            // The notice arrives for other windows too, so the sender is compared with the QR code
            // controller. The pointer form of any_cast gives null instead of throwing when the
            // object is of another type.
            auto* closing = std::any_cast<VBM5BaseWindowController*>(&n.object);
            if (closing && *closing == self->qrCodeWindowController.get()) {
                // Dropped once the close notice has gone round.
                plat::mainQueue().async([weak] {
                    if (auto s = weak.lock()) {
                        s->qrCodeWindowController.reset();
                    }
                });
            }
        }));
}

void VBM5DeviceInfoViewController::httpRequest() {
    if (batch_) {
        return;  // one fetch at a time; the running one fills the window
    }
    KKProgressHUD::showStatus("", view());
    std::weak_ptr<VBM5DeviceInfoViewController> weak =
        std::static_pointer_cast<VBM5DeviceInfoViewController>(shared_from_this());
    // The order of the two requests matters: the success block reads the system information from
    // index 0 and the disk space from index 1.
    batch_ =
        VBBatchRequest::batch({plainGet("config", "get_sys_info"), plainGet("quota", "get_space")});
    batch_->startWithCompletionBlockWithSuccess(
        [weak](VBBatchRequest& b) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Clears the mark of a running fetch, so that a later httpRequest, such as the one
            // after a format, is not turned away.
            self->batch_.reset();
            const auto& rs = b.requestArray();
            auto device = plat::json::makeRecord<VBDeviceInfoResult>(rs[0]->responseJSONObject());
            auto disks = plat::json::makeRecord<VBAllDisksInfoResult>(rs[1]->responseJSONObject());
            // A reply that gives no record is replaced by an empty one, so the version and MAC
            // address show blank and the disk list becomes empty.
            self->refreshUIAfterRequestWithDevice(device ? *device : VBDeviceInfoResult{},
                                                  disks ? *disks : VBAllDisksInfoResult{});
            // The progress display goes in a later turn of the main queue, after the labels and
            // rows are filled. hudShown is asked at that time, since another view may have taken
            // the display over.
            plat::mainQueue().async([weak] {
                if (auto s = weak.lock(); s && s->hudShown()) {
                    KKProgressHUD::dismiss();
                }
            });
        },
        [weak](VBBatchRequest& b) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->batch_.reset();
            // Nothing in the window is touched on failure, so it keeps the values of the last
            // successful fetch; only the error is handed to the session hooks.
            if (auto failed = b.failedRequest(); failed && failed->error()) {
                VBSessionHooks::shared().requestFailed(*failed->error());
            }
            if (self->hudShown()) {
                KKProgressHUD::dismiss();
            }
        });
}

// Combines two sources: the serial number and IP address come from the local device store, the
// version and MAC address from the reply. If the store has no record for the serial number, the IP
// address is blank.
void VBM5DeviceInfoViewController::refreshUIAfterRequestWithDevice(
    const VBDeviceInfoResult& device, const VBAllDisksInfoResult& disks) {
    auto& store = VBDeviceRLMManager::defaultManager();
    const std::string sn = store.currentSn();
    const auto record = store.deviceInfoWithSn(sn);
    serialNoField->setText(labelled("序列号", sn));
    firmwareNoField->setText(labelled("设备版本", device.version.value_or("")));
    ipAddressField->setText(labelled("IP地址", record ? record->ipAddress : ""));
    macAddressField->setText(labelled("MAC地址", device.mac.value_or("")));
    // Emptied first, so that a repeated fetch does not list the disks twice and a reply without a
    // disk list leaves no old rows.
    dataSource.clear();
    if (disks.disk_list) {
        for (const auto& d : *disks.disk_list) {
            const std::string type = d.disk_type.value_or("");
            // Only these two types become rows, in the order of the reply. A list of disk_b, an
            // entry without a type and disk_a gives disk_b as row 0 and disk_a as row 1.
            if (type == "disk_a" || type == "disk_b") {
                dataSource.push_back(d);
            }
        }
    }
    reloadTable();
}

// Rebuilds all rows from dataSource. The old row widgets go with their items, so a pointer from
// diskRow must not be kept across this call.
void VBM5DeviceInfoViewController::reloadTable() {
    tableView->clear();
    for (size_t i = 0; i < dataSource.size(); ++i) {
        auto* item = new QListWidgetItem(tableView);
        // An item does not take its height from the widget placed on it, so the row height is set
        // here.
        item->setSizeHint(QSize(0, VBM5CertainDiskView::kRowHeight));
        auto* row = new VBM5CertainDiskView;
        row->setupWithDisk(dataSource[i], static_cast<int>(i));
        tableView->setItemWidget(item, row);
    }
}

// Gives null before the view is loaded and for an index outside the table: with two rows, 0 and 1
// are valid while -1 and 2 give null. The cast holds because reloadTable puts only this widget
// class on the items.
VBM5CertainDiskView* VBM5DeviceInfoViewController::diskRow(int index) const {
    if (!tableView || index < 0 || index >= tableView->count()) {
        return nullptr;
    }
    return static_cast<VBM5CertainDiskView*>(tableView->itemWidget(tableView->item(index)));
}

// The loaded test stands before view(), so that asking about the progress display never requests a
// view that has not been loaded.
bool VBM5DeviceInfoViewController::hudShown() const {
    auto* hud = KKProgressHUD::existingInstance();
    return hud && isViewLoaded() && hud->displaying() &&
           hud->parentView() == const_cast<VBM5DeviceInfoViewController*>(this)->view();
}

// The controller is kept while its window is open, so another click shows the same window; after a
// close the observer drops it and the next click makes a new one.
void VBM5DeviceInfoViewController::qrCodeButtonClick() {
    if (!qrCodeWindowController) {
        qrCodeWindowController = VBM5BaseWindowController::create<VBM5QrCodeWindowController>();
    }
    qrCodeWindowController->showWindow();
}

void VBM5DeviceInfoViewController::formatStart() {
    KKProgressHUD::showStatus("正在格式化…", view());
}

void VBM5DeviceInfoViewController::formatEnd(const plat::Notification& n) {
    // Success is passed as the text "YES"; any other text counts as failure. The flag is read out
    // here so that the queued block does not need the notification.
    const bool ok = n.userInfo.string("success") == "YES";
    std::weak_ptr<VBM5DeviceInfoViewController> weak =
        std::static_pointer_cast<VBM5DeviceInfoViewController>(shared_from_this());
    plat::mainQueue().async([weak, ok] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        KKProgressHUD::dismiss();
        KKProgressHUD::showStatus(ok ? "格式化成功" : "格式化失败，请重试", self->view());
        // The result stays 0.3 s; after a success the new disk states are fetched then.
        plat::mainQueue().after(0.3, [weak, ok] {
            // Locked anew because the controller may have gone during the wait; the timer holds
            // only the weak pointer.
            auto s = weak.lock();
            if (!s) {
                return;
            }
            // The result text is removed before the new fetch, because httpRequest puts up a
            // progress display of its own.
            if (s->hudShown()) {
                KKProgressHUD::dismiss();
            }
            if (ok) {
                s->httpRequest();
            }
        });
    });
}
