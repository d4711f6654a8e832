/*
 * Builds a plain 800 by 600 window and, once it has loaded, turns the path given beforehand into
 * its title and its content. The path is read once, in windowDidLoad, so a later setPathString
 * changes neither.
 */
#include "browser/ui/VBImageBrowseWindowController.h"

#include <QWidget>

VBImageBrowseWindowController::VBImageBrowseWindowController() = default;

VBImageBrowseWindowController::~VBImageBrowseWindowController() {
    // The observer's handler captures this, so its token is dropped before the members go.
    closing_.reset();
}

QWidget* VBImageBrowseWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBImageBrowseWindowController");
    w->resize(800, 600);
    w->setMinimumSize(320, 240);
    return w;
}

void VBImageBrowseWindowController::windowDidLoad() {
    const size_t slash = pathString_.find_last_of('/');
    window()->setWindowTitle(QString::fromStdString(
        slash == std::string::npos ? pathString_ : pathString_.substr(slash + 1)));
    imageBrowseViewController_ =
        VBM5BaseViewController::create<VBImageBrowseViewController>(pathString_);
    setContentViewController(imageBrowseViewController_);
    std::weak_ptr<VBImageBrowseViewController> vc = imageBrowseViewController_;
    closing_ = plat::NotificationCenter::defaultCenter().addObserver(
        plat::ui::kWindowWillCloseNotification, [this, vc](const plat::Notification& n) {
            // The observer names no sender, so another window's closing gets here too and must be
            // passed over.
            auto* closing = std::any_cast<VBM5BaseWindowController*>(&n.object);
            if (closing && *closing == this) {
                if (auto c = vc.lock()) {
                    c->stopLoading();
                }
            }
        });
}
