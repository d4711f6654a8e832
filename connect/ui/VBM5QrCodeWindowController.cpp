/*
 * Asks the current box for its capabilities and then for its QR information, joins both replies
 * into one text, draws that as a QR code and keeps the image for saving. The requests are chained
 * because the text needs fields of both replies. image_ stays null until the second reply has been
 * turned into a picture, and saving does nothing before that. The window controller creates the
 * content controller on first use and hands it over when its window loads.
 */
#include "connect/ui/VBM5QrCodeWindowController.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include "connect/VBQRCodeParse.h"
#include "connect/ui/VBQRCodeImage.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Alert.h"
#include "session/VBDeviceResults.h"
#include "session/VBHttpRequest.h"
#include "session/VBRequestParam.h"
#include "session/ui/KKProgressHUD.h"

VBM5QrCodeViewController::VBM5QrCodeViewController() = default;
VBM5QrCodeViewController::~VBM5QrCodeViewController() = default;

// When the writer yields nothing the result is a null QImage, which saveButtonClick later treats
// as nothing to save.
QImage VBM5QrCodeViewController::createQrcodeImageWithSize(int size, const std::string& text) {
    auto grey = VBQRCodeParse::qrImageForString(text, size);
    return grey ? vbqr::imageFromGrey(*grey) : QImage();
}

// The HUD is one shared instance, so its parent is compared as well: a HUD meanwhile shown over
// another view must not be dismissed from here.
bool VBM5QrCodeViewController::hudShown() {
    const KKProgressHUD* hud = KKProgressHUD::existingInstance();
    return hud && hud->displaying() && hud->parentView() == view();
}

QWidget* VBM5QrCodeViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBM5QrCodeViewController");
    v->setFixedSize(300, 300);
    auto* col = new QVBoxLayout(v);
    col->setContentsMargins(20, 20, 20, 16);
    qrCodeImageView = new QLabel(v);
    qrCodeImageView->setObjectName("qrCodeImageView");
    qrCodeImageView->setFixedSize(200, 200);
    qrCodeImageView->setAlignment(Qt::AlignCenter);
    saveButton = new QPushButton(v);
    saveButton->setObjectName("saveButton");
    col->addWidget(qrCodeImageView, 0, Qt::AlignHCenter);
    col->addStretch(1);
    col->addWidget(saveButton, 0, Qt::AlignHCenter);
    // With v as the context object Qt drops this connection when the view is destroyed, so the raw
    // this is not called through a dead button.
    QObject::connect(saveButton, &QPushButton::clicked, v, [this] { saveButtonClick(); });
    return v;
}

void VBM5QrCodeViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    saveButton->setText(QString::fromUtf8("保存二维码"));
    KKProgressHUD::showStatus("", view());
    // The replies can arrive after this controller is gone. The callbacks therefore carry a weak
    // pointer beside this and test it before touching any member.
    std::weak_ptr<VBM5BaseViewController> weak = shared_from_this();
    auto done = [weak, this] {
        if (weak.lock() && hudShown()) {
            KKProgressHUD::dismiss();
        }
    };
    VBRequestParam cap;
    cap.urlVersion = "1.1";
    cap.action = "get_cap_info";
    VBHttpRequest::deviceCapInfoWithParam(
        cap,
        [weak, this, done](std::shared_ptr<VBDeviceCapInfoResult> c) {
            // Without usable capabilities the chain ends here and the QR information is not asked
            // for.
            if (!c || c->codeValue(0) != 0) {
                done();
                return;
            }
            VBRequestParam qr;
            qr.urlVersion = "1.1";
            qr.action = "get_qrcode_info";
            VBHttpRequest::deviceQrcodeInfoWithParam(
                qr,
                [weak, this, c, done](std::shared_ptr<VBDeviceQrcodeInfoResult> r) {
                    done();
                    // The HUD is already down at this point; a reply without a vString leaves the
                    // picture empty.
                    if (!weak.lock() || !r || r->vString.value_or("").empty()) {
                        return;
                    }
                    // The capability reply c is held by the lambda, so it is still alive here.
                    // Absent fields go in as empty strings, and an absent wifi value as 0.
                    const std::string text = VBQRCodeParse::qrTextForBox(
                        *r->vString, r->vnString.value_or(""), r->macString.value_or(""),
                        r->modelString.value_or(""), r->snString.value_or(""),
                        r->infoString.value_or(""), c->rconnType.value_or(""),
                        c->wifi ? c->wifi->toInt64() : 0);
                    image_ = createQrcodeImageWithSize(200, text);
                    qrCodeImageView->setPixmap(QPixmap::fromImage(image_));
                },
                [done](const plat::Error&) { done(); });
        },
        [done](const plat::Error&) { done(); });
}

void VBM5QrCodeViewController::saveButtonClick() {
    if (image_.isNull()) {
        return;
    }
    const QString path =
        QDir(QString::fromStdString(plat::paths::downloads())).filePath("QRCode_VelBox_Client.png");
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the target in commit(). If opening,
    // encoding or committing fails, a picture saved earlier under the same fixed name stays
    // intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image_.save(&file, "PNG") || !file.commit()) {
        plat::log("保存失败");
        return;
    }
    // Set after a successful commit, so a failed save keeps the path of the last one that worked.
    savedPath = path.toStdString();
    plat::ui::Alert a;
    a.messageText = "提醒";
    a.informativeText = "保存成功 " + *savedPath;
    a.style = plat::ui::AlertStyle::Informational;
    a.buttons = {"确定"};
    plat::ui::runModal(a);
}

VBM5QrCodeWindowController::VBM5QrCodeWindowController() = default;
VBM5QrCodeWindowController::~VBM5QrCodeWindowController() = default;

std::shared_ptr<VBM5QrCodeViewController> VBM5QrCodeWindowController::vc() {
    // Created on the first call and kept, so a caller that asks before the window loads gets the
    // same controller the window will show.
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBM5QrCodeViewController>();
    }
    return vc_;
}

QWidget* VBM5QrCodeWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5QrCodeWindowController");
    w->setWindowTitle(QString::fromUtf8("查看二维码"));
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return w;
}

void VBM5QrCodeWindowController::windowDidLoad() {
    setContentViewController(vc());
}
