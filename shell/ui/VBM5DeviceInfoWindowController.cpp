#include "shell/ui/VBM5DeviceInfoWindowController.h"

#include <QEvent>

#include "shell/ui/VBM5DeviceInfoViewController.h"

// Refuses the window's close events while closing is disabled. Installed after the base's
// will-close watcher, so it sees the event first and a refused close announces nothing.
class VBM5DeviceInfoWindowController::CloseGuard : public QObject {
  public:
    explicit CloseGuard(const bool* enabled, QObject* parent)
        : QObject(parent), enabled_(enabled) {}

  protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Close && !*enabled_) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(obj, event);
    }

  private:
    const bool* enabled_;
};

VBM5DeviceInfoWindowController::VBM5DeviceInfoWindowController() = default;

VBM5DeviceInfoWindowController::~VBM5DeviceInfoWindowController() {
    if (isWindowLoaded() && guard_) {
        window()->removeEventFilter(guard_);
    }
}

std::shared_ptr<VBM5DeviceInfoViewController> VBM5DeviceInfoWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBM5DeviceInfoViewController>();
    }
    return vc_;
}

QWidget* VBM5DeviceInfoWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5DeviceInfoWindowController");
    w->resize(560, 600);
    return w;
}

void VBM5DeviceInfoWindowController::windowDidLoad() {
    QWidget* w = window();
    setContentViewController(vc());
    w->setWindowTitle(QString::fromUtf8("设备信息"));
    // One level above normal windows; the title-bar buttons are named one by one, so that the
    // close button can be taken away during a format.
    w->setWindowFlags(w->windowFlags() | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                      Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowCloseButtonHint);
    guard_ = new CloseGuard(&closeEnabled_, w);
    w->installEventFilter(guard_);
    auto& nc = plat::NotificationCenter::defaultCenter();
    tokens_.push_back(nc.addObserver("diskFormatStart",
                                     [this](const plat::Notification&) { formatActualStart(); }));
    tokens_.push_back(
        nc.addObserver("diskFormatEnd", [this](const plat::Notification&) { formatActualEnd(); }));
}

void VBM5DeviceInfoWindowController::formatActualStart() {
    setCloseEnabled(false);
}

void VBM5DeviceInfoWindowController::formatActualEnd() {
    setCloseEnabled(true);
}

void VBM5DeviceInfoWindowController::setCloseEnabled(bool enabled) {
    closeEnabled_ = enabled;
    if (!isWindowLoaded()) {
        return;
    }
    QWidget* w = window();
    const bool visible = w->isVisible();
    // Changing the flags hides the window: it is shown again where it was.
    w->setWindowFlag(Qt::WindowCloseButtonHint, enabled);
    if (visible) {
        w->show();
    }
}
