/*
 * Runs the login form: device, user and password fields with two check boxes, filled from stored
 * records, a QR picture or a box reported by notification. loadView() builds and wires the
 * widgets, viewDidLoad() sets their texts, and viewWillAppear() reloads the stored choice. A login
 * click passes the fields to a VBLoginChain, which calls back for the status sheet, alerts and the
 * main window. handedOver_ is set when the main window takes over and silences the field handlers,
 * which would otherwise set the connect type to LAN again.
 */
#include "connect/ui/VBIPLoginViewController.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "connect/VBAppDelegateBridge.h"
#include "connect/ui/VBLocalScanViewController.h"
#include "connect/ui/VBLoginStatusViewController.h"
#include "connect/ui/VBQRCodeImage.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Alert.h"
#include "platform/ui/VBM5BaseWindowController.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace {

QString q(const std::string& s) {
    return QString::fromUtf8(s.c_str());
}
std::string s(const QString& t) {
    return t.toUtf8().toStdString();
}

void infoAlert(const std::string& message, const std::string& info, const std::string& button) {
    plat::ui::Alert a;
    a.messageText = message;
    a.informativeText = info;
    a.style = plat::ui::AlertStyle::Informational;
    a.buttons = {button};
    plat::ui::runModal(a);
}

// Enter in a field: the view decides first, then the field's own handling goes on.
class ReturnFilter : public QObject {
  public:
    ReturnFilter(QObject* parent, std::function<void(QObject*)> fn)
        : QObject(parent), fn_(std::move(fn)) {}

  protected:
    // fn_ runs before the field sees the key. A login started by Enter in the device field
    // therefore reads the password before the field's editingFinished leads to
    // deviceEditingEnded(), which may clear it.
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                fn_(obj);
            }
        }
        return false;
    }

  private:
    std::function<void(QObject*)> fn_;
};

}  // namespace

VBIPLoginViewController::VBIPLoginViewController() = default;

VBIPLoginViewController::~VBIPLoginViewController() {
    // The chain goes first, because its callbacks hold this controller and work on sheet_.
    chain_.reset();
    if (sheet_) {
        sheet_->deleteLater();
    }
}

void VBIPLoginViewController::setServices(VBLoginServices services) {
    services_ = std::move(services);
    servicesSet_ = true;
    // A chain takes its services when it is made, so the old one is dropped and the next login
    // builds another.
    chain_.reset();
}

QWidget* VBIPLoginViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBIPLoginViewController");
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(48, 28, 48, 24);
    col->setSpacing(12);
    auto* title = new QLabel(v);
    title->setObjectName("titleLabel");
    title->setText(QString::fromUtf8("登录 VelBox"));
    QFont tf = title->font();
    tf.setPointSize(tf.pointSize() + 5);
    tf.setBold(true);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    ipComboBox = new QComboBox(v);
    ipComboBox->setObjectName("ipComboBox");
    ipComboBox->setEditable(true);
    // Typed text must not become a list row on Enter: deviceSelected() and userSelected() use the
    // row number as an index into the lists the rows were filled from.
    ipComboBox->setInsertPolicy(QComboBox::NoInsert);
    // Qt's own completer is removed because complete() does the completion.
    ipComboBox->setCompleter(nullptr);
    userComboBox = new QComboBox(v);
    userComboBox->setObjectName("userComboBox");
    userComboBox->setEditable(true);
    userComboBox->setInsertPolicy(QComboBox::NoInsert);
    userComboBox->setCompleter(nullptr);
    passwordTextField = new QLineEdit(v);
    passwordTextField->setObjectName("passwordTextField");
    passwordTextField->setEchoMode(QLineEdit::Password);
    for (QWidget* w : {static_cast<QWidget*>(ipComboBox), static_cast<QWidget*>(userComboBox),
                       static_cast<QWidget*>(passwordTextField)}) {
        w->setMinimumHeight(30);
        col->addWidget(w);
    }
    auto* checks = new QHBoxLayout;
    rememberButton = new QCheckBox(v);
    rememberButton->setObjectName("rememberButton");
    autoLoginButton = new QCheckBox(v);
    autoLoginButton->setObjectName("autoLoginButton");
    checks->addWidget(rememberButton);
    checks->addStretch(1);
    checks->addWidget(autoLoginButton);
    col->addLayout(checks);
    loginButton = new QPushButton(v);
    loginButton->setObjectName("loginButton");
    loginButton->setMinimumHeight(34);
    col->addWidget(loginButton);
    auto* links = new QHBoxLayout;
    qrCodeButton = new QPushButton(v);
    qrCodeButton->setObjectName("qrCodeButton");
    qrCodeButton->setFlat(true);
    localScanButton = new QPushButton(v);
    localScanButton->setObjectName("localScanButton");
    localScanButton->setFlat(true);
    links->addWidget(qrCodeButton);
    links->addStretch(1);
    links->addWidget(localScanButton);
    col->addLayout(links);
    col->addStretch(1);

    // The view is the context object of these connections, so they end when it is destroyed.
    QObject::connect(loginButton, &QPushButton::clicked, v, [this] { loginButtonClick(); });
    // On every change of state, not only a mouse click: an assistive tool toggles the box
    // without a click (and the form's own fills keep the flags and boxes in step anyway).
    QObject::connect(rememberButton, &QCheckBox::toggled, v, [this] { rememberButtonClick(); });
    QObject::connect(autoLoginButton, &QCheckBox::toggled, v, [this] { autoLoginButtonClick(); });
    QObject::connect(qrCodeButton, &QPushButton::clicked, v, [this] { qrCodeButtonClick(); });
    QObject::connect(localScanButton, &QPushButton::clicked, v, [this] { localScanButtonClick(); });
    QObject::connect(ipComboBox, &QComboBox::editTextChanged, v, [this](const QString& t) {
        updateLoginButtonEnable();
        (void)t;
    });
    // textEdited comes from the user's typing only, so the setText() inside complete() does not
    // start another completion. editTextChanged, used for the button's state, comes for changes
    // made by code as well.
    QObject::connect(ipComboBox->lineEdit(), &QLineEdit::textEdited, v,
                     [this](const QString& t) { complete(ipComboBox, t, true); });
    QObject::connect(userComboBox->lineEdit(), &QLineEdit::textEdited, v,
                     [this](const QString& t) { complete(userComboBox, t, false); });
    QObject::connect(userComboBox, &QComboBox::editTextChanged, v,
                     [this] { updateLoginButtonEnable(); });
    QObject::connect(passwordTextField, &QLineEdit::textChanged, v,
                     [this] { updateLoginButtonEnable(); });
    QObject::connect(ipComboBox->lineEdit(), &QLineEdit::editingFinished, v,
                     [this] { deviceEditingEnded(); });
    QObject::connect(userComboBox->lineEdit(), &QLineEdit::editingFinished, v,
                     [this] { userEditingEnded(); });
    QObject::connect(passwordTextField, &QLineEdit::editingFinished, v, [this] {
        if (!handedOver_) {
            VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
        }
    });
    // activated is emitted for a choice by the user, not when code changes the index, so refilling
    // a list does not count as a selection.
    QObject::connect(ipComboBox, qOverload<int>(&QComboBox::activated), v,
                     [this](int i) { deviceSelected(i); });
    QObject::connect(userComboBox, qOverload<int>(&QComboBox::activated), v,
                     [this](int i) { userSelected(i); });
    // The filter sits on the combo boxes' inner line edits, since these receive the keys;
    // returnIn() compares against the same pointers.
    auto* filter = new ReturnFilter(v, [this](QObject* o) { returnIn(static_cast<QWidget*>(o)); });
    ipComboBox->lineEdit()->installEventFilter(filter);
    userComboBox->lineEdit()->installEventFilter(filter);
    passwordTextField->installEventFilter(filter);
    return v;
}

void VBIPLoginViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    view()->setFixedSize(400, 350);
    ipComboBox->lineEdit()->setPlaceholderText(QString::fromUtf8("输入设备IP地址/UID/名称"));
    userComboBox->lineEdit()->setPlaceholderText(QString::fromUtf8("用户名"));
    passwordTextField->setPlaceholderText(QString::fromUtf8("密码"));
    rememberButton->setText(QString::fromUtf8("记住密码"));
    autoLoginButton->setText(QString::fromUtf8("自动登录"));
    loginButton->setText(QString::fromUtf8("登录"));
    qrCodeButton->setText(QString::fromUtf8("扫描二维码"));
    localScanButton->setText(QString::fromUtf8("局域网扫描"));
    ipComboBox->setFocus();
    cancelObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        "cancelLoginRequestNotification", [this](const plat::Notification&) {
            // There is no chain before the first login attempt, nor after setServices() dropped
            // it.
            if (chain_) {
                chain_->cancel();
            }
        });
    updateLoginButtonEnable();
}

void VBIPLoginViewController::viewWillAppear() {
    // The form is in use again, so the field handlers that showAllFileWindowWithUserName()
    // silenced must work once more.
    handedOver_ = false;
    deviceInfoObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        "PostDeviceInfoNoti", [this](const plat::Notification& n) { getDeviceInfo(n); });
    VBUserEntity::sharedEntity().stopTimer();
    loadData();
}

// --- the form -------------------------------------------------------------------------------

void VBIPLoginViewController::loadData() {
    auto& store = VBDeviceRLMManager::defaultManager();
    // Writes still under way are waited for, so that the list read next includes them.
    store.waitForWrites();
    deviceInfoList = store.allDeviceInfos();
    // Refilling would emit a text change for each step. The signals are held back here and the
    // button's state is worked out once at the end.
    ipComboBox->blockSignals(true);
    const QString keep = ipComboBox->currentText();
    ipComboBox->clear();
    for (const auto& d : deviceInfoList) {
        ipComboBox->addItem(q(d.serialNum));
    }
    // Adding the first row to an empty combo box selects it and overwrites the text; index -1
    // undoes the selection and the kept text is put back.
    ipComboBox->setCurrentIndex(-1);
    ipComboBox->setEditText(keep);
    ipComboBox->blockSignals(false);
    const std::string sn = store.currentSn();
    // The remembered serial is used only while its device record exists; otherwise whatever was
    // typed stays in the form.
    if (!sn.empty() && store.deviceInfoWithSn(sn)) {
        ipComboBox->setEditText(q(sn));
        auto users = store.userInfosWithSn(sn);
        if (!users.empty()) {
            reloadUsers(sn);
            const std::string user = store.currentUser();
            userComboBox->setEditText(q(user));
            // Stays empty when the current user has no record for this box; the password is then
            // cleared and both flags become false.
            std::optional<VBUserRLMObj> rec;
            for (const auto& u : users) {
                if (u.userName == user && u.serialNum == sn) {
                    rec = u;
                }
            }
            passwordTextField->setText(rec ? q(rec->password) : QString());
            isRem = rec && rec->isRem;
            isAutoLogin = rec && rec->isAutoLogin;
            // A box that changes here emits toggled, so the click handlers run during these calls
            // and write the flags again from the boxes.
            rememberButton->setChecked(isRem);
            autoLoginButton->setChecked(isAutoLogin);
        }
    }
    updateLoginButtonEnable();
}

void VBIPLoginViewController::reloadUsers(const std::string& serial) {
    // The rows are filled in the order of userInfoList, which userSelected() depends on. The text
    // in the field is kept, so the caller decides whether the user changes.
    userInfoList = VBDeviceRLMManager::defaultManager().userInfosWithSn(serial);
    const QString keep = userComboBox->currentText();
    userComboBox->blockSignals(true);
    userComboBox->clear();
    for (const auto& u : userInfoList) {
        userComboBox->addItem(q(u.userName));
    }
    userComboBox->setCurrentIndex(-1);
    userComboBox->setEditText(keep);
    userComboBox->blockSignals(false);
}

std::string VBIPLoginViewController::completedDevice(const std::string& typed) const {
    if (typed.empty()) {
        return {};
    }
    for (const auto& d : deviceInfoList) {
        // rfind with position 0 tests for a prefix without searching further. The match is
        // case-sensitive and the first device in list order wins.
        if (d.serialNum.rfind(typed, 0) == 0) {
            return d.serialNum;
        }
    }
    return {};
}

std::string VBIPLoginViewController::completedUser(const std::string& typed) const {
    // An empty text is a prefix of each name and would complete to the first user, so it is turned
    // away.
    if (typed.empty()) {
        return {};
    }
    // Case is ignored, but the stored spelling is returned: "ad" can complete to "Admin".
    const QString lower = q(typed).toLower();
    for (const auto& u : userInfoList) {
        if (q(u.userName).toLower().startsWith(lower)) {
            return u.userName;
        }
    }
    return {};
}

void VBIPLoginViewController::complete(QComboBox* box, const QString& typed, bool device) {
    if (completing_) {
        return;
    }
    const std::string full = device ? completedDevice(s(typed)) : completedUser(s(typed));
    // Nothing to add: there is no match, or the text is already complete.
    if (full.empty() || q(full) == typed) {
        return;
    }
    completing_ = true;
    QLineEdit* edit = box->lineEdit();
    edit->setText(q(full));
    // The completed part stays selected, so typing on replaces it.
    edit->setSelection(int(typed.size()), q(full).size() - typed.size());
    completing_ = false;
}

void VBIPLoginViewController::updateLoginButtonEnable() {
    if (!loginButton) {
        return;
    }
    // Only emptiness is tested here; the length of the serial is checked when the button is
    // clicked.
    loginButton->setEnabled(!ipComboBox->currentText().isEmpty() &&
                            !userComboBox->currentText().isEmpty() &&
                            !passwordTextField->text().isEmpty());
}

void VBIPLoginViewController::deviceEditingEnded() {
    // Opening the field's list takes the focus from the text: that is no end of editing (it
    // would empty the remembered password however the list is left).
    if (handedOver_ || (ipComboBox->view() && ipComboBox->view()->isVisible())) {
        return;
    }
    // From here on the text is looked up in the store and a match is replaced by its serial, which
    // is the form loginButtonClick() accepts. Without a match the text, the user list and the
    // password stay as they are.
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    auto rec = store.deviceInfoWithString(s(ipComboBox->currentText()));
    if (!rec) {
        return;
    }
    ipComboBox->setEditText(q(rec->serialNum));
    store.setCurrentSn(rec->serialNum);
    reloadUsers(rec->serialNum);
    // The password may belong to the box chosen before. userEditingEnded() fills it in again when
    // the user field is left with a stored name.
    passwordTextField->clear();
}

void VBIPLoginViewController::userEditingEnded() {
    if (handedOver_) {
        return;
    }
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    auto& store = VBDeviceRLMManager::defaultManager();
    const std::string user = s(userComboBox->currentText());
    const std::string sn = s(ipComboBox->currentText());
    // The name must match exactly, unlike in completedUser(). An unknown user keeps the password
    // already typed.
    for (const auto& u : store.userInfosWithSn(sn)) {
        if (u.userName == user) {
            passwordTextField->setText(q(u.password));
            return;
        }
    }
}

void VBIPLoginViewController::deviceSelected(int index) {
    plat::logf("device list selection: %d", index);
    if (handedOver_) {
        return;
    }
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    // The sign is tested before the cast, since -1 as size_t would be a huge index.
    if (index < 0 || size_t(index) >= deviceInfoList.size()) {
        return;
    }
    const std::string sn = deviceInfoList[size_t(index)].serialNum;
    VBDeviceRLMManager::defaultManager().setCurrentSn(sn);
    reloadUsers(sn);
    // The first stored user is offered with the box; a box without stored users leaves the user
    // and password fields alone.
    if (!userInfoList.empty()) {
        userComboBox->setEditText(q(userInfoList.front().userName));
        fillB(userInfoList.front());
    }
    updateLoginButtonEnable();
}

void VBIPLoginViewController::userSelected(int index) {
    plat::logf("user list selection: %d", index);
    if (handedOver_) {
        return;
    }
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    if (index >= 0 && size_t(index) < userInfoList.size()) {
        fillB(userInfoList[size_t(index)]);
    }
    updateLoginButtonEnable();
}

// Enter logs in once the form is complete; before that it moves from device to user to password.
// In the password field of an incomplete form it does nothing more.
void VBIPLoginViewController::returnIn(QWidget* field) {
    if (loginButton->isEnabled()) {
        loginButtonClick();
        return;
    }
    if (field == ipComboBox->lineEdit()) {
        userComboBox->setFocus();
    } else if (field == userComboBox->lineEdit()) {
        passwordTextField->setFocus();
    }
}

void VBIPLoginViewController::fillA(const VBUserRLMObj& r) {
    userComboBox->setEditText(q(r.userName));
    // A password shorter than two bytes counts as missing: the field is emptied and takes the
    // focus. Otherwise the form is ready and the focus goes to the login button.
    if (r.password.size() < 2) {
        passwordTextField->clear();
        passwordTextField->setFocus();
    } else {
        passwordTextField->setText(q(r.password));
        loginButton->setFocus();
    }
    isRem = r.isRem;
    isAutoLogin = r.isAutoLogin;
    rememberButton->setChecked(isRem);
    autoLoginButton->setChecked(isAutoLogin);
}

void VBIPLoginViewController::fillB(const VBUserRLMObj& r) {
    // The password is shown only if the record says to remember it; fillA() does not make that
    // test. The user name is not set here: userSelected() has it in the field already and
    // deviceSelected() sets it first.
    passwordTextField->setText(r.isRem && !r.password.empty() ? q(r.password) : QString());
    isRem = r.isRem;
    isAutoLogin = r.isAutoLogin;
    rememberButton->setChecked(isRem);
    autoLoginButton->setChecked(isAutoLogin);
}

void VBIPLoginViewController::clearLogin() {
    userComboBox->setEditText(QString());
    userComboBox->setFocus();
    passwordTextField->clear();
    // The flags are cleared before the boxes, so the handlers that unticking sets off only store
    // the same values again.
    isRem = isAutoLogin = false;
    rememberButton->setChecked(false);
    autoLoginButton->setChecked(false);
}

// Makes a box the current one and shows its first stored user, or an empty login if it has none.
// The second argument has no effect.
void VBIPLoginViewController::chooseBox(const std::string& serial, bool) {
    auto& store = VBDeviceRLMManager::defaultManager();
    store.waitForWrites();
    store.setCurrentSn(serial);
    // The list is read again because the callers have just added or updated this box's record.
    deviceInfoList = store.allDeviceInfos();
    ipComboBox->blockSignals(true);
    ipComboBox->clear();
    for (const auto& d : deviceInfoList) {
        ipComboBox->addItem(q(d.serialNum));
    }
    ipComboBox->setCurrentIndex(-1);
    ipComboBox->blockSignals(false);
    // Set after the signals are back on, so that the form's own handlers see the new serial.
    ipComboBox->setEditText(q(serial));
    reloadUsers(serial);
    if (!userInfoList.empty()) {
        fillA(userInfoList.front());
    } else {
        clearLogin();
    }
    updateLoginButtonEnable();
}

void VBIPLoginViewController::loginButtonClick() {
    if (ipComboBox->currentText().size() != 9) {
        infoAlert("登录", "设备不存在", "确定");
        return;
    }
    // The chain is built at the first login and reused after that. Its callbacks capture this
    // controller, which owns the chain and destroys it first.
    if (!chain_) {
        VBLoginHost host;
        host.presentSheet = [this](const std::string& user) { presentSheet(user); };
        host.closeSheet = [this] { closeSheet(); };
        host.alert = [](const std::string& m, const std::string& i, const std::string& b) {
            infoAlert(m, i, b);
        };
        host.showMainWindow = [this](const std::string& user) {
            showAllFileWindowWithUserName(user);
        };
        chain_ = std::make_unique<VBLoginChain>(
            VBLoginChain::Mode::Window, servicesSet_ ? services_ : VBLoginServices::standard(),
            host);
    }
    // The fields are read at each click, so a reused chain gets the values now on the form.
    VBLoginChain::Credentials c;
    c.userName = s(userComboBox->currentText());
    c.password = s(passwordTextField->text());
    c.isRem = isRem;
    c.isAutoLogin = isAutoLogin;
    c.deviceText = s(ipComboBox->currentText());
    chain_->connectToDeviceAndLogin(c);
}

void VBIPLoginViewController::presentSheet(const std::string& user) {
    // Takes down a sheet left from an earlier attempt, so at most one covers the form.
    closeSheet();
    loginStatusViewController = VBM5BaseViewController::create<VBLoginStatusViewController>();
    loginStatusViewController->userInfo = user;
    loginStatusViewController->onClose = [this] { closeSheet(); };
    sheet_ = loginStatusViewController->view();
    sheet_->setParent(view());
    // The sheet is sized once; viewDidLoad() gave the view a fixed size, so there is no resize to
    // follow.
    sheet_->setGeometry(view()->rect());
    sheet_->show();
    sheet_->raise();
}

void VBIPLoginViewController::closeSheet() {
    if (sheet_) {
        sheet_->hide();
        sheet_->setParent(nullptr);
        // Deletion waits for the event loop, because a widget inside the sheet may still be
        // handling its click. Clearing sheet_ makes a second call harmless.
        sheet_->deleteLater();
        sheet_ = nullptr;
    }
    if (loginStatusViewController) {
        // The sheet may be closing from inside its own cancel button.
        auto keep = loginStatusViewController;
        loginStatusViewController.reset();
        // The empty task holds a reference until the main queue runs it, so the controller
        // outlives the call that is closing it.
        plat::mainQueue().async([keep] {});
    }
}

void VBIPLoginViewController::rememberButtonClick() {
    isRem = rememberButton->isChecked();
    if (!isRem) {
        // Automatic login needs the remembered password, so unticking one unticks the other. The
        // toggled signal this raises finds the box unchecked and goes no further.
        autoLoginButton->setChecked(false);
        isAutoLogin = false;
    }
}

void VBIPLoginViewController::autoLoginButtonClick() {
    isAutoLogin = autoLoginButton->isChecked();
    if (isAutoLogin) {
        // The other half of the rule: ticking automatic login also ticks remember. The nested
        // rememberButtonClick() sees a checked box and changes nothing else, so the two handlers
        // do not loop.
        rememberButton->setChecked(true);
        isRem = true;
    }
}

void VBIPLoginViewController::qrCodeButtonClick() {
    plat::ui::OpenPanelOptions o;
    o.allowedFileTypes = {"jpg", "png", "ico", "gif", "bmp", "jpeg"};
    // Where the client saves the box's QR picture, and where a downloaded one lands.
    o.directory = plat::paths::downloads();
    // The panel's answer may come after this controller is gone; the callback tests the weak
    // pointer before it touches this.
    std::weak_ptr<VBM5BaseViewController> weak = shared_from_this();
    plat::ui::beginOpenPanel(o, view()->window(),
                             [this, weak](bool ok, std::vector<std::string> paths) {
                                 if (!weak.lock() || !ok || paths.empty()) {
                                     return;
                                 }
                                 auto text = vbqr::stringFromImageFile(paths.front());
                                 // A picture without readable text goes on as an empty string,
                                 // which leaves the reporting of success and failure to
                                 // handleQRText().
                                 handleQRText(text.value_or(""));
                             });
}

void VBIPLoginViewController::handleQRText(const std::string& text) {
    VBQRCodeDataModel::Result r;
    // The callback writes to a local by reference and the result is used right below, so this
    // relies on the model answering before it returns. If it does not call back, the serial stays
    // empty and the failure alert is shown.
    model_.handleQRCodeString(text, [&](const VBQRCodeDataModel::Result& x) { r = x; });
    if (r.serialNum.empty()) {
        infoAlert("扫描结果", "二维码扫描失败，请重试", "确定");
        return;
    }
    infoAlert("扫描结果", "二维码扫描成功", "确定");
    // The record must be stored before chooseBox(), which reads the device list again and selects
    // this serial.
    VBDeviceRLMManager::defaultManager().addOrUpdateDeviceInfo(
        VBDeviceRLMObj(r.serialNum, "", r.model, "", VBDeviceRLMObj::kTimeZoneUnset, r.info,
                       r.routeKind, VBQRCodeDataModel::wifiFlag(r.wifi)));
    chooseBox(r.serialNum, true);
}

void VBIPLoginViewController::localScanButtonClick() {
    localScanViewController = VBLocalScanViewController::present(
        view()->window(), servicesSet_ ? services_ : VBLoginServices{});
}

void VBIPLoginViewController::getDeviceInfo(const plat::Notification& note) {
    const auto* bean = note.userInfo.get<std::shared_ptr<VBM5DeviceInfoBean>>("deviceInfo");
    // A missing "isActive" counts as false. In that case the main window opens for "admin" and the
    // device record in the notification is not used.
    const bool active = note.userInfo.boolean("isActive").value_or(false);
    if (!active) {
        showAllFileWindowWithUserName("admin");
        return;
    }
    // Covers both a missing entry and one that holds a null pointer.
    if (!bean || !*bean) {
        return;
    }
    const VBM5DeviceInfoBean& b = **bean;
    VBURLEntity::sharedInstance().setConnectType(VBConnectTypeLAN);
    // Stored first for the same reason as a scanned QR code: chooseBox() works from the store.
    VBDeviceRLMManager::defaultManager().addOrUpdateDeviceInfo(
        VBDeviceRLMObj(b.szSerialNO, b.ipAddress, b.szDevDesc, b.showName));
    chooseBox(b.szSerialNO, true);
}

void VBIPLoginViewController::showAllFileWindowWithUserName(const std::string& userName) {
    // Set before any window changes, because the fields lose the focus then and their
    // editingFinished handlers would reset the connect type and could clear the password. It stays
    // set on the early returns too, until viewWillAppear().
    handedOver_ = true;
    // A hook, when set, replaces the whole path through the application delegate, including the
    // notification.
    if (showMainWindowHook) {
        showMainWindowHook(userName);
        return;
    }
    auto* d = VBAppDelegateBridge::shared().delegate;
    if (!d) {
        plat::log("no application delegate: the main window cannot open");
        return;
    }
    auto wc = d->makeMainWindowController(userName);
    // Posted before the window is shown, so observers receive its controller ahead of its
    // appearance.
    plat::NotificationCenter::defaultCenter().post("hasBeenLogin", {},
                                                   plat::Dict{{"windowVC", wc}});
    d->showWindow(wc);
    // The login window is hidden only after the new one is up, so the user is not left without a
    // window in between.
    if (auto login = d->mainWindow()) {
        d->orderOut(login);
    }
}
