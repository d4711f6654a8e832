/*
 * Builds the stream address of a box file and the window that plays it. The address handed over
 * before loading gives both the title and the content controller, which exists from windowDidLoad
 * on. A notification observer made last ties the window's closing to the end of playback.
 */
#include "browser/ui/VBVideoPlayWindowController.h"

#include <QByteArray>
#include <QWidget>

#include "platform/foundation/DispatchQueue.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "transfer/VBTransferParams.h"

VBVideoPlayWindowController::VBVideoPlayWindowController() = default;

// The observer's callback holds a raw `this`, so its token goes before the other members.
VBVideoPlayWindowController::~VBVideoPlayWindowController() {
    closing_.reset();
}

std::string VBVideoPlayWindowController::streamUrlForPath(const std::string& filePath) {
    VBDownloadFileParam param;  // reads the token of the session now
    // Nothing is put between the base and the version, so the base must bring its own separator.
    return VBURLEntity::sharedInstance().httpUrl() + param.urlVersion.value_or("1.0") +
           "/file?access_token=" + param.access_token().value_or("") +
           "&action=" + param.action.value_or("download") +
           "&path=" + VBStringEncodeTool::stringEncode(filePath);
}

std::string VBVideoPlayWindowController::titleForUrl(const std::string& url) {
    // The cut comes before decoding, so an escaped slash stays in the name: "x/a%20b.mp4" gives "a
    // b.mp4".
    const size_t slash = url.find_last_of('/');
    const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(last)).toStdString();
}

QWidget* VBVideoPlayWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBVideoPlayWindowController");
    w->resize(800, 500);
    w->setMinimumSize(480, 300);
    return w;
}

void VBVideoPlayWindowController::windowDidLoad() {
    window()->setWindowTitle(QString::fromStdString(titleForUrl(url_)));
    videoPlayViewController_ = VBM5BaseViewController::create<VBVideoPlayViewController>(url_);
    setContentViewController(videoPlayViewController_);
    // The window closes: playback ends (the view is about to disappear).
    std::weak_ptr<VBVideoPlayViewController> vc = videoPlayViewController_;
    closing_ = plat::NotificationCenter::defaultCenter().addObserver(
        plat::ui::kWindowWillCloseNotification, [this, vc](const plat::Notification& n) {
            // The pointer form of any_cast gives null for another type, and other windows'
            // closings fail the comparison.
            auto* closing = std::any_cast<VBM5BaseWindowController*>(&n.object);
            if (closing && *closing == this) {
                if (auto c = vc.lock()) {
                    c->stopPlayback();
                }
            }
        });
}
