/*
 * Edits the two daily backup hours as text and keeps them in the user defaults. Each change of a
 * field's text, typed or set by code, passes through controlTextDidChange and correctedText, which
 * look at that field alone; how the two hours relate is checked only on confirming, by refusalFor.
 * A passed check stores both hours, posts the change and closes after a delay, while cancelling or
 * going offline closes at once. loadView has to come before setupSubViews, because it creates the
 * widgets and the connections that filling the fields sets off.
 */
#include "backup/ui/VBM5BackupTimeViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <climits>

#include "backup/VBBackupNotifications.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"

namespace {

QString q(const char* s) {
    return QString::fromUtf8(s);
}

// setupSubViews reads these keys and confirmTimePeriod writes them; renaming one would leave hours
// already stored under the old name unread.
constexpr const char* kStartKey = "backupStartTime";
constexpr const char* kEndKey = "backupEndTime";
constexpr const char* kBlue = "rgb(0, 122, 255)";

// The integer value of a text as the hours are read: leading blanks skipped, an optional sign,
// then the leading digits (none: 0); saturated at the ends of the range.
long long integerValue(const std::string& text) {
    size_t i = 0;
    // The cast is needed because isspace and isdigit are undefined for negative char values, which
    // bytes of non-ASCII text can be.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. LLONG_MAX ends in 7, so
        // 922337203685477580 may still take a 7, but an 8 lowers the limit to 922337203685477579
        // and saturates.
        if (value > (LLONG_MAX - digit) / 10) {
            return negative ? LLONG_MIN : LLONG_MAX;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// The allowed values: "0" to "23" for the start, "1" to "24" for the end.
bool allowed(VBM5BackupTimeViewController::Field field, const std::string& text) {
    const int low = field == VBM5BackupTimeViewController::Field::Start ? 0 : 1;
    const int high = field == VBM5BackupTimeViewController::Field::Start ? 23 : 24;
    for (int v = low; v <= high; ++v) {
        // Compares the exact text, so "05" or "+5" is not allowed as typed and goes on to
        // correctedText, which turns it into "5".
        if (text == std::to_string(v)) {
            return true;
        }
    }
    return false;
}

// A key without a value gives an empty text, so its field starts blank.
std::string stored(const char* key) {
    return plat::UserDefaults::standard().string(key).value_or("");
}

}  // namespace

VBM5BackupTimeViewController::VBM5BackupTimeViewController() = default;
VBM5BackupTimeViewController::~VBM5BackupTimeViewController() = default;

std::string VBM5BackupTimeViewController::correctedText(Field field, const std::string& typed) {
    if (typed.empty() || allowed(field, typed)) {
        return typed;
    }
    // Going through the number drops blanks, a plus sign, leading zeros and whatever follows the
    // digits: "7x" becomes "7", and a text without digits becomes "0".
    const std::string c = std::to_string(integerValue(typed));
    if (c.size() == 1) {
        return c;  // one character is shown as it is (the end field may show "0")
    }
    // Keeps two characters if they form an allowed value, else one. For the start, "123" gives
    // "12" but "24" gives "2"; for the end, "240" gives "24" and "25" gives "2".
    const std::string d = c.size() == 2 ? c : c.substr(0, 2);
    return allowed(field, d) ? d : d.substr(0, 1);
}

std::string VBM5BackupTimeViewController::refusalFor(const std::string& start,
                                                     const std::string& end) {
    if (start.empty()) {
        return "开始时间不能为空";
    }
    if (end.empty()) {
        return "结束时间不能为空";
    }
    // Compared as numbers, because as text "9" would sort after "10". Equal hours are refused too,
    // and so is an end of "0", which correctedText lets through, as no allowed start lies below
    // it.
    if (integerValue(start) >= integerValue(end)) {
        return "开始时间应小于结束时间";
    }
    return "";
}

QWidget* VBM5BackupTimeViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5BackupTimeViewController");
    v->resize(400, 190);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(30, 30, 30, 22);
    col->setSpacing(14);

    auto* hours = new QHBoxLayout;
    hours->setSpacing(10);
    startTime = new QLineEdit(v);
    startTime->setObjectName("startTime");
    timeRemindLabel1 = new QLabel(v);
    timeRemindLabel1->setObjectName("timeRemindLabel1");
    endTime = new QLineEdit(v);
    endTime->setObjectName("endTime");
    timeRemindLabel2 = new QLabel(v);
    timeRemindLabel2->setObjectName("timeRemindLabel2");
    for (QLineEdit* f : {startTime, endTime}) {
        f->setFixedSize(64, 28);
        f->setAlignment(Qt::AlignCenter);
    }
    hours->addStretch(1);
    hours->addWidget(startTime);
    hours->addWidget(timeRemindLabel1);
    hours->addWidget(endTime);
    hours->addWidget(timeRemindLabel2);
    hours->addStretch(1);
    col->addLayout(hours);

    remindLabel = new QLabel(v);
    remindLabel->setObjectName("remindLabel");
    remindLabel->setAlignment(Qt::AlignCenter);
    remindLabel->setStyleSheet("color: gray;");
    col->addWidget(remindLabel);
    col->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(24);
    confirmButton = new QPushButton(v);
    confirmButton->setObjectName("confirmButton");
    cancelButton = new QPushButton(v);
    cancelButton->setObjectName("cancelButton");
    for (QPushButton* b : {confirmButton, cancelButton}) {
        b->setFixedSize(96, 30);
        b->setCursor(Qt::PointingHandCursor);
        b->setFlat(true);
    }
    buttons->addStretch(1);
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    buttons->addStretch(1);
    col->addLayout(buttons);

    // textChanged also fires for setText, unlike textEdited, so texts set by code are corrected as
    // well. Passing v as the context makes Qt drop these connections when the view is destroyed.
    QObject::connect(startTime, &QLineEdit::textChanged, v,
                     [this] { controlTextDidChange(startTime); });
    QObject::connect(endTime, &QLineEdit::textChanged, v,
                     [this] { controlTextDidChange(endTime); });
    QObject::connect(confirmButton, &QPushButton::clicked, v, [this] { confirmTimePeriod(); });
    QObject::connect(cancelButton, &QPushButton::clicked, v, [this] { cancelTimePeriod(); });
    return v;
}

void VBM5BackupTimeViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    setupSubViews();
    offline_ = plat::NotificationCenter::defaultCenter().addObserver(
        "kNotiNetworkOffline", [this](const plat::Notification&) { networkOffLine(); });
}

void VBM5BackupTimeViewController::setupSubViews() {
    // Appends to the style sheet already set instead of replacing it; the object name in the
    // selector keeps the white background off the child widgets.
    view()->setStyleSheet(view()->styleSheet() +
                          "QWidget#VBM5BackupTimeViewController { background: white; }");
    timeRemindLabel1->setText(q("至"));
    timeRemindLabel2->setText(q("间自动备份"));
    remindLabel->setText(q("其他时间段不进行自动备份"));
    confirmButton->setText(q("确定"));
    cancelButton->setText(q("取消"));
    confirmButton->setStyleSheet(QString("QPushButton { color: white; background: %1; border: 1px "
                                         "solid %1; border-radius: 6px; }")
                                     .arg(kBlue));
    cancelButton->setStyleSheet(QString("QPushButton { color: %1; background: white; border: 1px "
                                        "solid %1; border-radius: 6px; }")
                                    .arg(kBlue));
    // The connections already exist, so a stored text outside the allowed values is corrected on
    // display; the defaults themselves change only on confirming.
    startTime->setText(QString::fromStdString(stored(kStartKey)));
    endTime->setText(QString::fromStdString(stored(kEndKey)));
    startTime->setFocus();
}

void VBM5BackupTimeViewController::controlTextDidChange(QLineEdit* field) {
    const Field which = field == startTime ? Field::Start : Field::End;
    const std::string typed = field->text().toStdString();
    const std::string shown = correctedText(which, typed);
    // setText re-enters this method before it returns, and the recursion ends once the text needs
    // no correction. A pasted "-5" first becomes "-", then "0".
    if (shown != typed) {
        field->setText(QString::fromStdString(shown));  // changes again to an allowed text
    }
}

void VBM5BackupTimeViewController::confirmTimePeriod() {
    const std::string start = startTime->text().toStdString();
    const std::string end = endTime->text().toStdString();
    const std::string refusal = refusalFor(start, end);
    if (!refusal.empty()) {
        plat::ui::Alert a;
        a.messageText = "提醒";
        a.informativeText = refusal;
        a.style = plat::ui::AlertStyle::Warning;
        a.buttons = {"确定"};
        // The window stays open behind the sheet with both texts as typed, and the return below
        // skips storing and posting.
        plat::ui::beginSheet(a, view()->window(), [](int) {});
        return;
    }
    auto& defaults = plat::UserDefaults::standard();
    // Both hours are stored before the notification goes out, so an observer that reads them in
    // response finds the new pair, not one new and one old hour.
    defaults.setString(kStartKey, start);
    defaults.setString(kEndKey, end);
    defaults.synchronize();
    plat::NotificationCenter::defaultCenter().post(vbbackupnote::kAutoBackupTimeChanged);
    // The controller may be gone before the half second is over, so the block holds it weakly and
    // does nothing then. weak_from_this yields the base type, hence the cast back.
    std::weak_ptr<VBM5BaseViewController> weak = weak_from_this();
    plat::mainQueue().after(0.5, [weak] {
        if (auto self = std::static_pointer_cast<VBM5BackupTimeViewController>(weak.lock())) {
            self->close();
        }
    });
}

void VBM5BackupTimeViewController::cancelTimePeriod() {
    close();
}

void VBM5BackupTimeViewController::networkOffLine() {
    close();
}

void VBM5BackupTimeViewController::close() {
    // A closeWindow set by the owner takes precedence. Without one, isViewLoaded is tested first,
    // so view() is asked only for a view that exists.
    if (closeWindow) {
        closeWindow();
    } else if (isViewLoaded() && view()->window()) {
        view()->window()->close();
    }
}
