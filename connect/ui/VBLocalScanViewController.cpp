/*
 * Runs the window that searches the local network for boxes, takes the chosen one through
 * activation and hands it to the login form. A search fills searchDeviceDic on the main queue; its
 * end builds a carousel whose selection, selectedDeviceInfo, the later steps work on. The next
 * button leads either straight to the connected page or into the activation flow, which drives the
 * pages, alerts and disk list through hooks set in flow(). The start button closes the window and
 * posts the selection as a notification. Work that is queued holds a weak pointer and gives up
 * when the controller is gone.
 */
#include "connect/ui/VBLocalScanViewController.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

#include "connect/VBActivationFlow.h"
#include "connect/ui/VBM5CertainDiskView.h"
#include "connect/ui/VBM5DeviceView.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "session/ui/KKProgressHUD.h"

namespace {

// One tile is as wide as the carousel itself. deviceView is sized with this constant and
// placeTiles() steps by it, so exactly one tile fits at a time.
constexpr int kCarouselWidth = 240;
constexpr int kCarouselHeight = 190;

// Reads the bytes as UTF-8 and stops at the first NUL, since it goes through c_str().
QString q(const std::string& s) {
    return QString::fromUtf8(s.c_str());
}

void infoAlert(const std::string& message, const std::string& info) {
    plat::ui::Alert a;
    a.messageText = message;
    a.informativeText = info;
    a.style = plat::ui::AlertStyle::Informational;
    a.buttons = {"确定"};
    plat::ui::runModal(a);
}

// Same single-button alert as infoAlert(), with the QR image as an accessory. It uses nothing of
// the controller, so the flow's hook for it captures nothing.
void activateWithAppAlert() {
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText =
        "设备未激活，请扫描如下二维码或在应用商店搜索并安装\"维兰云盒\"App，按照指引进行设备激活";
    a.style = plat::ui::AlertStyle::Informational;
    a.buttons = {"确定"};
    a.accessoryImage = plat::ui::AlertImage{"AppQRcode", 160, 160};
    plat::ui::runModal(a);
}

QPushButton* button(QWidget* parent, const char* name) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setMinimumWidth(90);
    return b;
}

// A page laid over the list. A plain child QWidget paints no background of its own, so without the
// auto fill and the white palette the list would show through.
QWidget* page(QWidget* parent, const char* name) {
    auto* p = new QWidget(parent);
    p->setObjectName(name);
    p->setAutoFillBackground(true);
    QPalette pal = p->palette();
    pal.setColor(QPalette::Window, Qt::white);
    p->setPalette(pal);
    return p;
}

// Return in the password fields: the first moves on, the second submits; the field's own
// handling goes on either way.
class ReturnKeys : public QObject {
  public:
    ReturnKeys(QObject* parent, std::function<void(QObject*)> fn)
        : QObject(parent), fn_(std::move(fn)) {}

  protected:
    // Runs fn_ before the field itself sees the key. Returning false lets the event travel on, so
    // typing in the field is not affected by the filter.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            const int k = static_cast<QKeyEvent*>(e)->key();
            // Key_Return is the main key and Key_Enter the one on the keypad; both count.
            if (k == Qt::Key_Return || k == Qt::Key_Enter) {
                fn_(o);
            }
        }
        return false;
    }

  private:
    std::function<void(QObject*)> fn_;
};

}  // namespace

VBLocalScanViewController::VBLocalScanViewController() = default;
VBLocalScanViewController::~VBLocalScanViewController() = default;

// Makes the controller, gives it its services and shows its view as an application-modal window
// over the parent. The services go in before view() is asked for, because loading the view queues
// the first scan.
std::shared_ptr<VBLocalScanViewController> VBLocalScanViewController::present(
    QWidget* parent, VBLoginServices services) {
    auto vc = VBM5BaseViewController::create<VBLocalScanViewController>();
    // A set without a search function is replaced as a whole by the standard services, not filled
    // up with the missing part.
    vc->services = services.search ? std::move(services) : VBLoginServices::standard();
    QWidget* w = vc->view();
    // The Qt::Window flag keeps the view a window of its own although it has a parent. Parent,
    // flags and modality are set before show(), as Qt does not apply a new modality to a window
    // already visible.
    w->setParent(parent, Qt::Window);
    w->setWindowModality(Qt::ApplicationModal);
    w->setWindowTitle(QString::fromUtf8("局域网扫描"));
    w->setFixedSize(400, 350);
    if (parent) {
        // Over the window it was opened from, not wherever the screen begins.
        const QRect p = parent->window()->frameGeometry();
        // Half of the fixed 400 by 350 size, so that the two centres meet.
        w->move(p.center() - QPoint(200, 175));
    }
    w->show();
    // Arms the start button for one use; startButtonClick() clears it again.
    vc->canExperience = true;
    return vc;
}

// Builds all four pages at once. The list is the view's own layout; the other three are opaque
// children that cover it when shown, so going back to the list means hiding them. Texts and
// enabled states follow in viewDidLoad().
QWidget* VBLocalScanViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBLocalScanViewController");
    v->setFixedSize(400, 350);
    // Page 0: the list.
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(20, 20, 20, 16);
    searchImageView = new QLabel(v);
    searchImageView->setObjectName("searchImageView");
    searchImageView->setAlignment(Qt::AlignCenter);
    searchRemindLabel = new QLabel(v);
    searchRemindLabel->setObjectName("searchRemindLabel");
    searchRemindLabel->setAlignment(Qt::AlignCenter);
    checkImageView = new QLabel(v);
    checkImageView->setObjectName("checkImageView");
    checkImageView->setPixmap(plat::ui::namedImage("scan_check"));
    auto* head = new QHBoxLayout;
    head->addStretch(1);
    head->addWidget(checkImageView);
    head->addWidget(searchRemindLabel);
    head->addStretch(1);
    col->addLayout(head);
    col->addWidget(searchImageView);
    auto* carousel = new QHBoxLayout;
    lastDeviceButton = button(v, "lastDeviceButton");
    lastDeviceButton->setText("‹");
    // Narrower than the 90 that button() sets. Inside the margins 360 are left for the row: 240
    // for the carousel and twice 30 make 300, while twice 90 would make 420 and not fit.
    lastDeviceButton->setMinimumWidth(30);
    nextDeviceButton = button(v, "nextDeviceButton");
    nextDeviceButton->setText("›");
    nextDeviceButton->setMinimumWidth(30);
    deviceView = new QWidget(v);
    deviceView->setObjectName("deviceView");
    deviceView->setFixedSize(kCarouselWidth, kCarouselHeight);
    carousel->addWidget(lastDeviceButton);
    carousel->addWidget(deviceView, 1, Qt::AlignCenter);
    carousel->addWidget(nextDeviceButton);
    col->addLayout(carousel, 1);
    auto* steps = new QHBoxLayout;
    lastStep = button(v, "lastStep");
    nextStep = button(v, "nextStep");
    steps->addWidget(lastStep);
    steps->addStretch(1);
    steps->addWidget(nextStep);
    col->addLayout(steps);

    // Page 1: the password.
    createPassWdView = page(v, "createPassWdView");
    auto* p1 = new QVBoxLayout(createPassWdView);
    p1->setContentsMargins(40, 40, 40, 16);
    usingRemindLabel = new QLabel(createPassWdView);
    usingRemindLabel->setObjectName("usingRemindLabel");
    usingRemindLabel->setAlignment(Qt::AlignCenter);
    passWdTextField = new QLineEdit(createPassWdView);
    passWdTextField->setObjectName("passWdTextField");
    passWdTextField->setEchoMode(QLineEdit::Password);
    passWdSureTextField = new QLineEdit(createPassWdView);
    passWdSureTextField->setObjectName("passWdSureTextField");
    passWdSureTextField->setEchoMode(QLineEdit::Password);
    passWdRemindLabel = new QLabel(createPassWdView);
    passWdRemindLabel->setObjectName("passWdRemindLabel");
    passWdRemindLabel->setAlignment(Qt::AlignCenter);
    p1->addWidget(usingRemindLabel);
    p1->addSpacing(12);
    p1->addWidget(passWdTextField);
    p1->addWidget(passWdSureTextField);
    p1->addWidget(passWdRemindLabel);
    p1->addStretch(1);
    auto* p1b = new QHBoxLayout;
    lastStepButton = button(createPassWdView, "lastStepButton");
    nextStepButton = button(createPassWdView, "nextStepButton");
    p1b->addWidget(lastStepButton);
    p1b->addStretch(1);
    p1b->addWidget(nextStepButton);
    p1->addLayout(p1b);

    // Page 2: the disks.
    diskFormatView = page(v, "diskFormatView");
    auto* p2 = new QVBoxLayout(diskFormatView);
    p2->setContentsMargins(20, 20, 20, 16);
    tableView = new QListWidget(diskFormatView);
    tableView->setObjectName("tableView");
    tableView->setSelectionMode(QAbstractItemView::NoSelection);
    tableView->setFocusPolicy(Qt::NoFocus);
    p2->addWidget(tableView, 1);
    auto* p2b = new QHBoxLayout;
    formatLastStep = button(diskFormatView, "formatLastStep");
    formatNextStep = button(diskFormatView, "formatNextStep");
    p2b->addWidget(formatLastStep);
    p2b->addStretch(1);
    p2b->addWidget(formatNextStep);
    p2->addLayout(p2b);

    // Page 3: connected.
    connectedView = page(v, "connectedView");
    auto* p3 = new QVBoxLayout(connectedView);
    p3->setContentsMargins(40, 40, 40, 16);
    remindLabel = new QLabel(connectedView);
    remindLabel->setObjectName("remindLabel");
    remindLabel->setAlignment(Qt::AlignCenter);
    QFont big = remindLabel->font();
    big.setPointSize(big.pointSize() + 4);
    remindLabel->setFont(big);
    auto* connectedCheck = new QLabel(connectedView);
    connectedCheck->setPixmap(plat::ui::namedImage("scan_check"));
    connectedCheck->setAlignment(Qt::AlignCenter);
    p3->addStretch(1);
    p3->addWidget(connectedCheck);
    p3->addWidget(remindLabel);
    p3->addStretch(1);
    auto* p3b = new QHBoxLayout;
    connectedLastStep = button(connectedView, "connectedLastStep");
    startButton = button(connectedView, "startButton");
    p3b->addWidget(connectedLastStep);
    p3b->addStretch(1);
    p3b->addWidget(startButton);
    p3->addLayout(p3b);

    // These pages belong to no layout, so they get the view's full size by hand. A change of the
    // window's size has to be made here, in loadView() and in present() alike.
    for (QWidget* p : {createPassWdView, diskFormatView, connectedView}) {
        p->setGeometry(0, 0, 400, 350);
    }

    // The view is the context object of these connections, so they end when it is destroyed.
    QObject::connect(lastDeviceButton, &QPushButton::clicked, v,
                     [this] { scrollDeviceInfoViewWithFlag(0); });
    QObject::connect(nextDeviceButton, &QPushButton::clicked, v,
                     [this] { scrollDeviceInfoViewWithFlag(1); });
    QObject::connect(lastStep, &QPushButton::clicked, v, [this] { lastStepButtonClick(); });
    QObject::connect(nextStep, &QPushButton::clicked, v, [this] { nextStepButtonClick(); });
    QObject::connect(lastStepButton, &QPushButton::clicked, v,
                     [this] { createLastStepButtonClick(); });
    QObject::connect(nextStepButton, &QPushButton::clicked, v,
                     [this] { createNextStepButtonClick(); });
    QObject::connect(formatNextStep, &QPushButton::clicked, v,
                     [this] { diskFormatNextButtonClick(); });
    QObject::connect(connectedLastStep, &QPushButton::clicked, v,
                     [this] { frontStartButtonClick(); });
    QObject::connect(startButton, &QPushButton::clicked, v, [this] { startButtonClick(); });
    // The filter is a child of the view and goes with it. Return in the second field takes the
    // same path as the next button, password check included.
    auto* keys = new ReturnKeys(v, [this](QObject* o) {
        if (o == passWdTextField) {
            passWdSureTextField->setFocus();
        } else if (o == passWdSureTextField) {
            createNextStepButtonClick();
        }
    });
    passWdTextField->installEventFilter(keys);
    passWdSureTextField->installEventFilter(keys);
    return v;
}

// Needs the controller to be held by a shared_ptr already, because shared_from_this() is used
// below; the view must therefore not be loaded from a constructor.
void VBLocalScanViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    searchImageView->setPixmap(plat::ui::namedImage("loading"));
    searchRemindLabel->setText(QString::fromUtf8("正在扫描设备…"));
    lastStep->setText(QString::fromUtf8("上一步"));
    nextStep->setText(QString::fromUtf8("下一步"));
    lastStep->setEnabled(false);
    // There is no device to go on with yet; searchEnded() enables the button once boxes have been
    // found.
    nextStep->setEnabled(false);
    passWdTextField->setPlaceholderText(QString::fromUtf8("请输入密码"));
    passWdSureTextField->setPlaceholderText(QString::fromUtf8("请再次输入密码"));
    lastStepButton->setText(QString::fromUtf8("上一步"));
    nextStepButton->setText(QString::fromUtf8("下一步"));
    usingRemindLabel->setText(QString::fromUtf8("该密码将用于管理您的M5"));
    passWdRemindLabel->setText(QString::fromUtf8("8-16位，包含大小写字母、数字"));
    formatLastStep->setText(QString::fromUtf8("上一步"));
    formatNextStep->setText(QString::fromUtf8("下一步"));
    remindLabel->setText(QString::fromUtf8("设备连接成功"));
    connectedLastStep->setText(QString::fromUtf8("上一步"));
    startButton->setText(QString::fromUtf8("马上体验"));
    auto& nc = plat::NotificationCenter::defaultCenter();
    observers_.push_back(
        nc.addObserver("diskFormatStart", [this](const plat::Notification&) { formatStart(); }));
    observers_.push_back(
        nc.addObserver("diskFormatEnd", [this](const plat::Notification& n) { formatEnd(n); }));
    // The first scan starts once the services are in (present() sets them right after).
    std::weak_ptr<VBM5BaseViewController> weak = shared_from_this();
    // Queued rather than called, so the scan begins after the current call has returned to the
    // event loop. The lock proves that the controller still exists before the bare this is used.
    plat::mainQueue().async([weak, this] {
        if (weak.lock()) {
            scanLocalDevice();
        }
    });
    showTheViewWithStatus(VBActivationPage::List);
}

// --- scan ------------------------------------------------------------------------------------

void VBLocalScanViewController::scanLocalDevice() {
    searchRemindLabel->setText(QString::fromUtf8("正在扫描设备…"));
    searchImageView->show();
    deviceView->hide();
    checkImageView->hide();
    lastDeviceButton->hide();
    nextDeviceButton->hide();
    std::weak_ptr<VBM5BaseViewController> weak = shared_from_this();
    auto onFind = [weak, this](const plat::Dict& d) {
        plat::mainQueue().async([weak, this, d] {
            if (weak.lock()) {
                foundBox(d);
            }
        });
    };
    auto onEnd = [weak, this] {
        plat::mainQueue().async([weak, this] {
            if (weak.lock()) {
                searchEnded();
            }
        });
    };
    if (services.search) {
        services.search(4, onFind, onEnd);
    } else {
        // Without a search function the scan ends at once with whatever is already known. The end
        // is still queued, so when searchEnded() starts another try, that call returns before the
        // next end is handled.
        onEnd();
    }
}

// Takes a box into the dictionary unless it has no readable bean, its description names no known
// model, or its serial number is empty or already there. The first answer of a box is the one
// kept, so repeated answers add no second tile and leave the selected bean in place.
void VBLocalScanViewController::foundBox(const plat::Dict& d) {
    auto bean = VBM5DeviceInfoBean::beanWithDictionary(d);
    if (!bean || !VBLoginChain::modelIn(bean->szDevDesc) || bean->szSerialNO.empty() ||
        searchDeviceDic.count(bean->szSerialNO)) {
        return;
    }
    searchDeviceDic.emplace(bean->szSerialNO, bean);
}

// With at least one box it builds the carousel and swaps the searching state for it. With none it
// asks whether to try again: the first button, index 0, starts a new scan, the other closes the
// window.
void VBLocalScanViewController::searchEnded() {
    // A scan can end after the window has been closed; without this check its alert would still
    // come up.
    if (closed_) {
        return;
    }
    if (!searchDeviceDic.empty()) {
        loadDeviceViews();
        // Large enough: the fixed text takes 21 bytes in UTF-8, an int at most 11 and the
        // terminator one, 33 in all.
        char text[64];
        std::snprintf(text, sizeof text, "共搜索到%i台设备", int(searchDeviceDic.size()));
        searchRemindLabel->setText(QString::fromUtf8(text));
        searchImageView->hide();
        deviceView->show();
        checkImageView->show();
        lastDeviceButton->show();
        nextDeviceButton->show();
        nextStep->setEnabled(true);
        return;
    }
    plat::ui::Alert a;
    a.messageText = "搜索失败，请检查网络";
    a.informativeText = "搜索失败，是否尝试重新搜索";
    a.buttons = {"是", "否"};
    if (plat::ui::runModal(a) == 0) {
        scanLocalDevice();
    } else {
        closeWindow();
    }
}

// The boxes in the dictionary's order. loadDeviceViews() makes its tiles in the same order, so
// index k here is also index k in deviceViewArray.
std::vector<std::shared_ptr<VBM5DeviceInfoBean>> VBLocalScanViewController::deviceArray() const {
    std::vector<std::shared_ptr<VBM5DeviceInfoBean>> out;
    for (const auto& [sn, bean] : searchDeviceDic) {  // ordered by serial number
        out.push_back(bean);
    }
    return out;
}

// Rebuilds the tiles from the dictionary and selects the first box, whatever was selected before.
// The old tiles are destroyed later by the event loop, but their pointers leave the array at once.
void VBLocalScanViewController::loadDeviceViews() {
    for (VBM5DeviceView* t : deviceViewArray) {
        t->deleteLater();
    }
    deviceViewArray.clear();
    for (const auto& bean : deviceArray()) {
        auto* tile = new VBM5DeviceView(deviceView);
        tile->viewSn = bean->szSerialNO;
        tile->setDescString(bean->szDevDesc, bean->szSerialNO, bean->isActive);
        tile->show();
        deviceViewArray.push_back(tile);
    }
    auto beans = deviceArray();
    selectedDeviceInfo = beans.empty() ? nullptr : beans.front();
    selectedDeviceView = deviceViewArray.empty() ? nullptr : deviceViewArray.front();
    placeTiles(0);
    updateScrollButtonStatus();
}

// Shifts the whole row so that the selected tile sits at 0 and the parent clips the rest. With
// three boxes and the second selected the tiles lie at -240, 0 and 240.
void VBLocalScanViewController::placeTiles(int selected) {
    for (size_t j = 0; j < deviceViewArray.size(); ++j) {
        deviceViewArray[j]->setGeometry((int(j) - selected) * kCarouselWidth, 0, kCarouselWidth,
                                        kCarouselHeight);
    }
}

// Flag 1 moves to the next box, any other value to the previous one. The position is found by
// serial number. With three boxes and the last selected, flag 1 gives index 3, which is out of
// range, and nothing changes.
void VBLocalScanViewController::scrollDeviceInfoViewWithFlag(int flag) {
    auto beans = deviceArray();
    if (beans.empty() || !selectedDeviceInfo) {
        return;
    }
    int i = int(beans.size());
    for (size_t k = 0; k < beans.size(); ++k) {
        if (beans[k]->szSerialNO == selectedDeviceInfo->szSerialNO) {
            i = int(k);
        }
    }
    const int d = flag == 1 ? i + 1 : i - 1;
    if (d < 0 || d >= int(beans.size())) {
        return;  // the carousel stays on its ends
    }
    selectedDeviceInfo = beans[size_t(d)];
    // Relies on tiles and beans having the same order and count. During a scan the dictionary can
    // grow ahead of the tiles, which is why scanLocalDevice() hides the two arrows.
    selectedDeviceView = deviceViewArray[size_t(d)];
    placeTiles(d);
    updateScrollButtonStatus();
}

// Switches off the arrow that would lead past an end. Of three boxes with the first selected, only
// the next arrow works; a single box disables both. With no box or no selection the arrows stay as
// they are.
void VBLocalScanViewController::updateScrollButtonStatus() {
    const auto beans = deviceArray();
    if (beans.size() == 1) {
        lastDeviceButton->setEnabled(false);
        nextDeviceButton->setEnabled(false);
        return;
    }
    if (beans.empty() || !selectedDeviceInfo) {
        return;
    }
    size_t s = 0;
    for (size_t k = 0; k < beans.size(); ++k) {
        if (beans[k]->szSerialNO == selectedDeviceInfo->szSerialNO) {
            s = k;
        }
    }
    lastDeviceButton->setEnabled(s != 0);
    nextDeviceButton->setEnabled(s != beans.size() - 1);
}

void VBLocalScanViewController::closeWindow() {
    // Set before the close, so that a search still running finds it in searchEnded().
    closed_ = true;
    view()->close();
}

void VBLocalScanViewController::lastStepButtonClick() {
    closeWindow();
}

void VBLocalScanViewController::frontStartButtonClick() {
    scanLocalDevice();
    showTheViewWithStatus(VBActivationPage::List);
}

// isActive keeps the value that nextStepButtonClick() gave it, and the start button posts that
// value.
void VBLocalScanViewController::diskFormatNextButtonClick() {
    showTheViewWithStatus(VBActivationPage::Connected);
}

// Hands the selected box and isActive to whoever observes the notification. The flag lets this
// happen once per window, so a second click posts nothing, and the window is closed before the
// observers run.
void VBLocalScanViewController::startButtonClick() {
    if (!canExperience) {
        return;
    }
    canExperience = false;
    closeWindow();
    plat::NotificationCenter::defaultCenter().post(
        "PostDeviceInfoNoti", {},
        plat::Dict{{"deviceInfo", selectedDeviceInfo}, {"isActive", isActive}});
}

void VBLocalScanViewController::showHUD(const std::string& text) {
    KKProgressHUD::showStatus(text, view());
}

// The HUD is shared: only the one over this window is taken away here.
void VBLocalScanViewController::dismissHUD() {
    if (hudShown()) {
        KKProgressHUD::dismiss();
    }
}

// True only when the shared HUD exists, is showing and lies over this view; one shown over another
// window gives false and is left alone by the callers.
bool VBLocalScanViewController::hudShown() {
    const KKProgressHUD* hud = KKProgressHUD::existingInstance();
    return hud && hud->displaying() && hud->parentView() == view();
}

void VBLocalScanViewController::formatStart() {
    showHUD("正在格式化…");
}

// Any value of "success" other than "YES" counts as a failure. Text and result are copied into the
// queued block, because the notification is just a reference that need not last until then. After
// a success the disks are asked for again, so the list shows their new state.
void VBLocalScanViewController::formatEnd(const plat::Notification& note) {
    const bool ok = note.userInfo.string("success") == "YES";
    const std::string text = ok ? "格式化成功" : "格式化失败，请重试";
    std::weak_ptr<VBM5BaseViewController> weak = shared_from_this();
    plat::mainQueue().async([weak, this, text, ok] {
        if (!weak.lock()) {
            return;
        }
        dismissHUD();
        showHUD(text);
        plat::mainQueue().after(0.3, [weak, this] {
            if (weak.lock()) {
                dismissHUD();
            }
        });
        if (ok) {
            httpRequestForAllDisk();
        }
    });
}

// Shows one page and hides the others; for the list all three covering pages are hidden. The flow
// calls this too, through its showPage hook.
void VBLocalScanViewController::showTheViewWithStatus(VBActivationPage page) {
    // The password page names the selected model. A description other than these three leaves the
    // label's last text standing.
    if (page == VBActivationPage::Password && selectedDeviceInfo) {
        const std::string& d = selectedDeviceInfo->szDevDesc;
        if (d == "VB-RWQ-M5") {
            usingRemindLabel->setText(QString::fromUtf8("该密码将用于管理您的M5"));
        } else if (d == "VB-RWQ-M3") {
            usingRemindLabel->setText(QString::fromUtf8("该密码将用于管理您的M3"));
        } else if (d == "VB-RWQ-M6") {
            usingRemindLabel->setText(QString::fromUtf8("该密码将用于管理您的M6"));
        }
    }
    status_ = page;
    createPassWdView->setVisible(page == VBActivationPage::Password);
    diskFormatView->setVisible(page == VBActivationPage::Disks);
    connectedView->setVisible(page == VBActivationPage::Connected);
    // Raising puts the page above its siblings, and a HUD over this view can be one of them. The
    // HUD therefore has to be raised after this loop, not before.
    for (QWidget* p : {createPassWdView, diskFormatView, connectedView}) {
        if (p->isVisible()) {
            p->raise();
        }
    }
    if (hudShown()) {
        KKProgressHUD::existingInstance()->raise();  // stays over the page it covers
    }
}

void VBLocalScanViewController::clearCreatePassWdViewData() {
    passWdTextField->clear();
    passWdSureTextField->clear();
}

// --- activation and first login ----------------------------------------------------------

VBActivationFlow& VBLocalScanViewController::flow() {
    if (!flow_) {
        VBActivationView v;
        v.showPage = [this](VBActivationPage page) { showTheViewWithStatus(page); };
        v.activateWithApp = [] { activateWithAppAlert(); };
        v.alert = [](const std::string& message, const std::string& info) {
            infoAlert(message, info);
        };
        v.showBusy = [this] { showHUD(""); };
        v.dismissBusy = [this] { dismissHUD(); };
        v.showDisks = [this](std::vector<VBCertainDiskInfoResult> disks) {
            diskDataSource = std::move(disks);
            reloadDisks();
        };
        flow_ = VBActivationFlow::create(std::move(v));
    }
    // Copied on each call, not just at creation, so that services replaced in the meantime are
    // used by the next request.
    flow_->services = services;
    return *flow_;
}

// The controller's isActive is the reverse of the bean's. A bean with the flag false goes straight
// to the connected page and sets ours to true; a bean with it true sets ours to false and leaves
// the next page to the flow.
void VBLocalScanViewController::nextStepButtonClick() {
    if (!selectedDeviceInfo) {
        return;
    }
    if (!selectedDeviceInfo->isActive) {
        isActive = true;
        showTheViewWithStatus(VBActivationPage::Connected);
        return;
    }
    isActive = false;
    flow().checkDeviceStatus(*selectedDeviceInfo);
}

// Empties both fields, so a password typed for one box is not carried over to another chosen from
// the list.
void VBLocalScanViewController::createLastStepButtonClick() {
    clearCreatePassWdViewData();
    showTheViewWithStatus(VBActivationPage::List);
}

// Checks the two entries before anything is sent; a problem is shown and the page stays. The check
// gets UTF-16 and the flow UTF-8: a character such as 密 is one unit in the first but three bytes
// in the second, so lengths must not be compared across the two.
void VBLocalScanViewController::createNextStepButtonClick() {
    const QString pw = passWdTextField->text();
    if (auto problem = VBActivationFlow::passwordProblem(
            pw.toStdU16String(), passWdSureTextField->text().toStdU16String())) {
        infoAlert("", *problem);
        return;
    }
    if (!selectedDeviceInfo) {
        return;
    }
    flow().createAccount(*selectedDeviceInfo, pw.toUtf8().toStdString());
}

// Reads the password from the field at the time of the call, so the field must not have been
// cleared before.
void VBLocalScanViewController::httpRequestForLogin() {
    if (selectedDeviceInfo) {
        flow().httpRequestForLogin(*selectedDeviceInfo,
                                   passWdTextField->text().toUtf8().toStdString());
    }
}

void VBLocalScanViewController::httpRequestForDeviceCap() {
    VBActivationFlow::httpRequestForDeviceCap();
}

void VBLocalScanViewController::httpRequestForAllDisk() {
    flow().httpRequestForAllDisk();
}

// Rebuilds the rows from diskDataSource. Clearing the list also deletes the old row widgets, so
// pointers got from diskRow() do not outlive this call.
void VBLocalScanViewController::reloadDisks() {
    tableView->clear();
    for (size_t i = 0; i < diskDataSource.size(); ++i) {
        auto* item = new QListWidgetItem(tableView);
        item->setData(Qt::UserRole, q(diskDataSource[i].disk_type.value_or("")));
        // The list does not take a row's height from the widget placed on it, so the item has to
        // state it.
        item->setSizeHint(QSize(0, VBM5CertainDiskView::kRowHeight));
        auto* row = new VBM5CertainDiskView;
        row->setupWithDisk(diskDataSource[i], int(i));
        // The list takes ownership of the row, which was made without a parent.
        tableView->setItemWidget(item, row);
    }
}

// Null for a row outside the list. The cast holds because reloadDisks() puts a widget of this type
// on each item it adds.
VBM5CertainDiskView* VBLocalScanViewController::diskRow(int row) const {
    auto* item = tableView->item(row);
    return item ? static_cast<VBM5CertainDiskView*>(tableView->itemWidget(item)) : nullptr;
}
