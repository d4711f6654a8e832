/*
 * Lets the user pick a local download folder and writes it to the user defaults only on
 * confirmation. loadView creates and connects the widgets, viewDidLoad fills in texts and styles,
 * and viewWillAppear decides whether the browse button can be used. A folder picked in
 * changeLocation waits in tempPath, with the path field showing it, until confirmOperation stores
 * it. The transfer database is only counted here, not changed.
 */
#include "shell/ui/VBM5BasicSetViewController.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/foundation/UserDefaults.h"
#include "platform/store/Query.h"
#include "platform/ui/Alert.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBUserEntity.h"
#include "shell/ui/VBM5AboutViewController.h"
#include "transfer/VBTransmittingItem.h"

namespace {

// Decodes the literal as UTF-8, which the Chinese captions below need to come out right.
QString q(const char* s) {
    return QString::fromUtf8(s);
}

// Kept as style-sheet text, not as a QColor, because it is pasted into the sheets through %1. The
// alpha of 153 out of 255 makes it 60 % opaque.
constexpr const char* kBlue = "rgba(0, 122, 255, 153)";

// The one arg() call fills both places of %1, text and border. The disabled rule is needed because
// the fixed colours would otherwise stay blue when refreshBrowseButton turns the button off.
QString outline() {
    return QString(
               "QPushButton { color: %1; background: white; border: 1px solid %1; "
               "border-radius: 4px; padding: 3px 14px; }"
               "QPushButton:disabled { color: rgb(190, 190, 190); border-color: rgb(210, 210, "
               "210); }")
        .arg(kBlue);
}

QFrame* line(QWidget* parent, const char* name) {
    auto* l = new QFrame(parent);
    l->setObjectName(name);
    l->setFixedHeight(1);
    l->setStyleSheet("background: rgba(211, 211, 211, 153);");
    return l;
}

}  // namespace

VBM5BasicSetViewController::VBM5BasicSetViewController() = default;
VBM5BasicSetViewController::~VBM5BasicSetViewController() = default;

// Every widget is a child of v, directly or once its layout is installed, so v owns them and the
// member pointers are valid only as long as the view exists.
QWidget* VBM5BasicSetViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5BasicSetViewController");
    v->resize(520, 300);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(30, 22, 30, 22);
    col->setSpacing(12);
    QFont head = v->font();
    head.setPixelSize(15);
    head.setBold(true);
    startLabel = new QLabel(v);
    startLabel->setObjectName("startLabel");
    startLabel->setFont(head);
    col->addWidget(startLabel);
    firstLine = line(v, "firstLine");
    col->addWidget(firstLine);
    autoStartWhenPowerOn = new QCheckBox(v);
    autoStartWhenPowerOn->setObjectName("autoStartWhenPowerOn");
    col->addWidget(autoStartWhenPowerOn);
    col->addSpacing(8);
    downloadPathLabel = new QLabel(v);
    downloadPathLabel->setObjectName("downloadPathLabel");
    downloadPathLabel->setFont(head);
    col->addWidget(downloadPathLabel);
    secondLine = line(v, "secondLine");
    col->addWidget(secondLine);
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(10);
    filePathLabel = new QLabel(v);
    filePathLabel->setObjectName("filePathLabel");
    pathRow->addWidget(filePathLabel);
    locationField = new QLineEdit(v);
    locationField->setObjectName("locationField");
    // Typing is blocked so that a path can only come from the folder panel; otherwise the field
    // could show a path that tempPath does not hold.
    locationField->setReadOnly(true);
    pathRow->addWidget(locationField, 1);
    changeLocationButton = new QPushButton(v);
    changeLocationButton->setObjectName("changeLocationButton");
    pathRow->addWidget(changeLocationButton);
    col->addLayout(pathRow);
    col->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    buttons->addStretch(1);
    cancelButton = new QPushButton(v);
    cancelButton->setObjectName("cancelButton");
    confirmButton = new QPushButton(v);
    confirmButton->setObjectName("confirmButton");
    for (QPushButton* b : {cancelButton, confirmButton}) {
        b->setFixedSize(90, 30);
        buttons->addWidget(b);
    }
    col->addLayout(buttons);
    // Passing v as context ends these connections when the view is destroyed. The lambdas hold a
    // bare this, so the view must not outlive the controller.
    QObject::connect(changeLocationButton, &QPushButton::clicked, v, [this] { changeLocation(); });
    QObject::connect(confirmButton, &QPushButton::clicked, v, [this] { confirmOperation(); });
    QObject::connect(cancelButton, &QPushButton::clicked, v, [this] { cancelOperation(); });
    return v;
}

void VBM5BasicSetViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    startLabel->setText(q("启动"));
    autoStartWhenPowerOn->setText(q("开机时启动") +
                                  QString::fromStdString(VBM5AboutViewController::displayName()));
    downloadPathLabel->setText(q("文件下载路径"));
    filePathLabel->setText(q("文件路径"));
    locationField->setText(QString::fromStdString(VBUserEntity::sharedEntity().downloadPath()));
    changeLocationButton->setText(q("浏览"));
    changeLocationButton->setStyleSheet(outline());
    cancelButton->setText(q("取消"));
    cancelButton->setStyleSheet(outline());
    confirmButton->setText(q("确定"));
    confirmButton->setStyleSheet(QString("QPushButton { color: white; background: %1; border: 1px "
                                         "solid %1; border-radius: 4px; }")
                                     .arg(kBlue));
}

void VBM5BasicSetViewController::viewWillAppear() {
    VBM5BaseViewController::viewWillAppear();
    refreshBrowseButton();
}

// Counts the list entries that match user, box serial number and download direction. The state of
// a transfer is not part of the query, so one entry is enough: two downloads give 2 > 0 and
// disable the button, while a list with only uploads gives 0 and enables it.
void VBM5BasicSetViewController::refreshBrowseButton() {
    using plat::store::field;
    auto& store = VBDeviceRLMManager::defaultManager();
    const auto device = store.deviceInfoWithSn(store.currentSn());
    bool downloading = false;
    // Without a database or a record of the current box nothing can be counted, and the button
    // ends up enabled. The device test must also come before the query, which dereferences it.
    if (auto db = vbtransfer::defaultDatabase(); db && device) {
        downloading =
            db->objects<VBTransmittingItem>()
                .where(field("userName") == VBUserEntity::sharedEntity().userName() &&
                       field("serialNum") == device->serialNum && field("isUpload") == false)
                .count() > 0;
    }
    changeLocationButton->setEnabled(!downloading);
}

void VBM5BasicSetViewController::changeLocation() {
    plat::ui::OpenPanelOptions o;
    o.canChooseFiles = false;
    o.canChooseDirectories = true;
    o.allowsMultipleSelection = false;
    // A second visit to the panel starts at the folder picked before, even if it is not stored
    // yet; without one it starts at the user's current download path.
    o.directory = tempPath.value_or(VBUserEntity::sharedEntity().downloadPath());
    // The panel may answer after this controller is gone, so the callback holds it weakly.
    // shared_from_this requires that the controller is already owned by a shared_ptr.
    std::weak_ptr<VBM5BasicSetViewController> weak =
        std::static_pointer_cast<VBM5BasicSetViewController>(shared_from_this());
    plat::ui::beginOpenPanel(o, view()->window(), [weak](bool ok, std::vector<std::string> paths) {
        auto self = weak.lock();
        if (!self || !ok || paths.empty()) {
            return;  // cancelled: nothing changes
        }
        // tempPath and the field change together, so the field shows exactly what confirmOperation
        // would write.
        self->tempPath = paths.front();
        self->locationField->setText(QString::fromStdString(paths.front()));
    });
}

void VBM5BasicSetViewController::confirmOperation() {
    // With no folder picked the stored path is left alone, so confirming an untouched form writes
    // nothing.
    if (tempPath) {
        auto& defaults = plat::UserDefaults::standard();
        defaults.setString("downloadPathKey", *tempPath);
        defaults.synchronize();
    }
    view()->window()->hide();
}

void VBM5BasicSetViewController::cancelOperation() {
    view()->window()->hide();
}
