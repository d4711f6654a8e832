/*
 * Shows one disk of the box as a table row and runs its formatting. setupWithDisk stores the
 * record and fills the labels from it; the format button then leads through formatCurrentDisk,
 * which asks for confirmation, announces the start and waits 1.5 seconds, to sendFormatRequest,
 * whose reply or error ends in endFormat. Two flags, requestRunning_ and requestSent_, tell how
 * far a format has come, so that a second one is refused and a row deleted during the wait still
 * gets its end announced. The row has to be set up before a format can start.
 */
#include "connect/ui/VBM5CertainDiskView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <json/value.h>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/json/Text.h"
#include "platform/ui/Alert.h"
#include "session/VBDeviceParams.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBHttpRequest.h"
#include "session/VBSizeOperationTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace {

// Holds the path of the disk being formatted, from the confirmation until endFormat removes it.
constexpr const char* kFormatDiskKey = "format_disk";
const QColor kDarkGrey(0x55, 0x55, 0x55);

QString q(const std::string& s) {
    return QString::fromUtf8(s.c_str());
}

// Names come from the disk record, so "<" and "&" have to be escaped before they enter rich text;
// "a<b" would otherwise be read as markup.
QString html(const QString& s) {
    return s.toHtmlEscaped();
}

// "<black prefix><dark grey rest>" as rich text.
QString twoTone(const QString& black, const QString& grey) {
    return "<span style=\"color:#000000\">" + html(black) +
           "</span><span style=\"color:" + kDarkGrey.name() + "\">" + html(grey) + "</span>";
}

// As a style sheet: the table's view does not pass a palette colour on to its row widgets.
void setTextColour(QLabel* l, const QColor& c) {
    // Setting a style sheet replaces the label's earlier one, so the colour can be changed on
    // every setup without rules piling up.
    l->setStyleSheet("color: " + c.name() + ";");
}

// The bay picture of the row: a drive seen from the front.
QIcon diskIcon() {
    QPixmap pm(64, 64);
    // A new QPixmap has undefined content, so it is cleared before the drawing, which leaves the
    // margins around the drive transparent.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x7a, 0x86, 0x92), 2));
    p.setBrush(QColor(0xe8, 0xec, 0xf0));
    p.drawRoundedRect(QRectF(6, 14, 52, 36), 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2e, 0xa0, 0x4a));
    p.drawEllipse(QPointF(48, 40), 3, 3);
    p.setBrush(QColor(0xa8, 0xb2, 0xbc));
    p.drawRect(QRectF(14, 24, 26, 3));
    p.drawRect(QRectF(14, 31, 20, 3));
    return QIcon(pm);
}

// The one place where a format ends, for success, failure and a deleted row alike. The stored path
// is removed before the post, so an observer of "diskFormatEnd" no longer finds a format under the
// key. "success" travels as the text "YES" or "NO", not as a boolean.
void endFormat(bool ok) {
    plat::UserDefaults::standard().removeObject(kFormatDiskKey);
    plat::NotificationCenter::defaultCenter().post("diskFormatEnd", {},
                                                   plat::Dict{{"success", ok ? "YES" : "NO"}});
}

}  // namespace

VBM5CertainDiskView::VBM5CertainDiskView(QWidget* parent) : QWidget(parent) {
    setObjectName("VBM5CertainDiskView");
    setFixedHeight(kRowHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(14);
    imageButton = new QPushButton(this);
    imageButton->setObjectName("imageButton");
    imageButton->setFlat(true);
    imageButton->setFocusPolicy(Qt::NoFocus);
    imageButton->setIcon(diskIcon());
    imageButton->setIconSize(QSize(64, 64));
    imageButton->setFixedSize(72, 72);
    row->addWidget(imageButton, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QFont f = font();
    f.setPixelSize(14);
    nameField = new QLabel(this);
    nameField->setObjectName("nameField");
    // Needed for the two colours that twoTone writes as spans; those spans override the grey set
    // on the label below.
    nameField->setTextFormat(Qt::RichText);
    subNameField = new QLabel(this);
    subNameField->setObjectName("subNameField");
    storageField = new QLabel(this);
    storageField->setObjectName("storageField");
    for (QLabel* l : {nameField, subNameField, storageField}) {
        l->setFont(f);
        setTextColour(l, kDarkGrey);
        texts->addWidget(l);
    }
    // The stretch of 1 gives spare width to the texts and keeps the status and the button at the
    // right edge.
    row->addLayout(texts, 1);

    auto* side = new QVBoxLayout;
    side->setSpacing(8);
    statusField = new QLabel(this);
    statusField->setObjectName("statusField");
    statusField->setFont(f);
    statusField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    formatButton = new QPushButton(this);
    formatButton->setObjectName("formatButton");
    formatButton->setFlat(true);
    formatButton->setCursor(Qt::PointingHandCursor);
    formatButton->setFixedSize(70, 26);
    // The platform's standard blue, as title and border.
    formatButton->setStyleSheet(
        "QPushButton { color: #007aff; border: 1px solid #007aff; border-radius: 5px; "
        "background: transparent; } QPushButton:pressed { background: #e5f0ff; }");
    side->addStretch(1);
    side->addWidget(statusField, 0, Qt::AlignRight);
    side->addWidget(formatButton, 0, Qt::AlignRight);
    side->addStretch(1);
    row->addLayout(side);

    QObject::connect(formatButton, &QPushButton::clicked, this, [this] { formatCurrentDisk(); });
}

// Covers the 1.5 seconds between confirmation and request. If the row is deleted 1 second in, this
// queues the end with "NO", and the timer later finds its pointer null and does nothing. Once
// requestSent_ is true the reply callbacks announce the end, so doing it here too would report it
// twice. The call is queued so that observers don't run inside this destructor, and its lambda
// captures nothing of the row.
VBM5CertainDiskView::~VBM5CertainDiskView() {
    if (requestRunning_ && !requestSent_) {
        // The format was announced but its request never goes out: what waits for its end
        // still hears one.
        plat::mainQueue().async([] { endFormat(false); });
    }
}

// Turns the status text into the state number that stateText takes. The match is exact and
// case-sensitive; an empty or missing status gives 801 and so shows as "只读".
int VBM5CertainDiskView::diskStateWithStatusString(const std::string& s) {
    if (s == "mounted")
        return 800;
    if (s == "umounting")
        return 802;
    if (s == "umounted")
        return 803;
    if (s == "error")
        return 804;
    if (s == "5")
        return 805;
    if (s == "6")
        return 806;
    if (s == "7")
        return 807;
    return 801;  // "umount" and anything not known
}

// The second value picks the colour: true, for state 800 only, shows green and the rest red. For
// example "umounting" becomes 802 and then a red "正在卸载…".
std::pair<std::string, bool> VBM5CertainDiskView::stateText(int state) {
    switch (state) {
        case 800:
            return {"正常", true};
        case 802:
            return {"正在卸载…", false};
        case 803:
            return {"已卸载", false};
        case 804:
            return {"异常", false};
        case 805:
            return {"M5已连接电脑", false};
        case 806:
            return {"正在格式化…", false};
        default:
            return {"只读", false};  // 801, 807
    }
}

// Can be called again for another record: each label is written anew, and missing fields fall back
// to empty text or 0.
void VBM5CertainDiskView::setupWithDisk(const VBCertainDiskInfoResult& disk, int) {
    currentDisk = disk;
    // Only the user named "admin" sees the format button. This is decided at setup, so a change of
    // user shows after the next one.
    formatButton->setVisible(VBUserEntity::sharedEntity().userName() == "admin");
    const std::string type = disk.disk_type.value_or("");
    QString prefix;
    if (type == "disk_a") {
        prefix = QString::fromUtf8("盘位") + "1-";
    } else if (type == "disk_b") {
        prefix = QString::fromUtf8("盘位") + "2-";
    }
    // For "disk_a" this gives a black "盘位1-" followed by a grey "disk_a"; a type other than the
    // two bays appears without a prefix.
    nameField->setText(twoTone(prefix, q(type)));

    const auto [text, green] = stateText(diskStateWithStatusString(disk.status.value_or("")));
    statusField->setText(q(text));
    // darker(130) divides the brightness by 1.3, bringing pure green from 255 down to about 196,
    // which reads better as text.
    setTextColour(statusField, green ? QColor(Qt::green).darker(130) : QColor(Qt::red));

    const std::string nick = disk.disk_nickname.value_or("");
    // The literal text "NULL" counts as no nickname, just like an empty one.
    if (!nick.empty() && nick != "NULL") {
        subNameField->setText(q(nick));
    } else {
        // "硬盘" and the last character of the disk's name.
        const QString name = q(disk.disk_name.value_or(""));
        // A disk named "sdb" without a nickname is shown as "硬盘b"; with no name either, "硬盘"
        // stands alone.
        subNameField->setText(QString::fromUtf8("硬盘") +
                              (name.isEmpty() ? QString() : name.right(1)));
    }
    const double used = disk.used ? disk.used->toDouble() : 0;
    const double total = disk.total_space ? disk.total_space->toDouble() : 0;
    storageField->setText(QString::fromUtf8("容量") + " " +
                          q(VBSizeOperationTool::transformedValue(used)) + "/" +
                          q(VBSizeOperationTool::transformedValue(total)));
    formatButton->setText(QString::fromUtf8("格式化"));
}

void VBM5CertainDiskView::formatCurrentDisk() {
    plat::log("格式化磁盘");
    // Nothing can be formatted before setupWithDisk has stored a record, and a second format waits
    // until the running one has ended.
    if (!currentDisk || requestRunning_) {
        return;
    }
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "格式化硬盘时，将取消当前任务，确定格式化？";
    a.style = plat::ui::AlertStyle::Warning;
    a.buttons = {"取消", "确定"};
    // The sheet and the timer can outlive the row, so both hold a QPointer, which turns null when
    // the row is deleted, and not a bare this.
    QPointer<VBM5CertainDiskView> self(this);
    plat::ui::beginSheet(a, window(), [self](int button) {
        // Button 1 is "确定", the second entry of a.buttons; any other answer leaves everything
        // untouched. requestRunning_ is checked again because it is set only after a confirmation,
        // so another one may have started a format while this sheet was open.
        if (!self || button != 1 || self->requestRunning_) {
            return;
        }
        const std::string path = self->currentDisk->disk_path.value_or("");
        plat::NotificationCenter::defaultCenter().post("diskFormatStart", {},
                                                       plat::Dict{{"path", path}});
        plat::UserDefaults::standard().setString(kFormatDiskKey, path);
        self->requestRunning_ = true;  // from here on the format has to end
        self->requestSent_ = false;
        plat::mainQueue().after(1.5, [self] {
            if (self) {
                // Set before the request goes out: from here the reply callbacks own the end, and
                // the destructor must not announce another.
                self->requestSent_ = true;
                self->sendFormatRequest();
            }
        });
    });
}

bool VBM5CertainDiskView::formatSucceeded(const VBRequestResult* reply) {
    // No record: the body was empty or no JSON object; that is no answer to the format.
    return reply && reply->codeValue(0) == 0;
}

// Relies on currentDisk being set, which formatCurrentDisk has checked. The request names the disk
// by type and uuid; the path serves only the start notification and the stored key.
void VBM5CertainDiskView::sendFormatRequest() {
    // Through the REST client: the current route's base URL (LAN, proxy or a tunnel's local
    // port), the box's serial as "PROXY_TARGET" and every value encoded.
    VBFormatDiskParam param;
    param.action = "format";
    param.urlVersion = "1.0";
    param.disk_type = currentDisk->disk_type.value_or("");
    param.disk_uuid = currentDisk->disk_uuid.value_or("");
    QPointer<VBM5CertainDiskView> self(this);
    // The end is announced whatever became of the row meanwhile: the box formats either way.
    auto ended = [self](bool ok) {
        if (self) {
            // Cleared before the end is announced, so the row accepts a new format by the time
            // observers hear of it.
            self->requestRunning_ = false;
        }
        endFormat(ok);
    };
    VBHttpRequest::formatDiskWithParam(
        param,
        [ended](std::shared_ptr<VBRequestResult> reply) {
            // A reply that arrived can still be a failure: a null record or a code other than 0
            // ends the format with "NO", just as the error callback below does.
            const bool ok = formatSucceeded(reply.get());
            if (ok) {
                plat::log("格式化磁盘成功");
            } else {
                const std::string body =
                    reply ? plat::json::write(VBRequestResult::jsonTable().write(*reply))
                          : std::string("(no JSON object)");
                plat::logf("格式化磁盘失败---%s", body.c_str());
            }
            ended(ok);
        },
        [ended](const plat::Error& error) {
            plat::logf("格式化磁盘失败--%s", error.describe().c_str());
            ended(false);
        });
}
