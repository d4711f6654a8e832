/*
 * Builds one top-level window per controller on demand, shows, hides and closes it, and swaps the
 * view inside it. Showing and filling go through window(), which loads it; hiding and closing do
 * nothing while no window exists. An event filter on the window turns its close events into a
 * notification that carries the controller.
 */
#include "platform/ui/VBM5BaseWindowController.h"

#include <cxxabi.h>

#include <QCloseEvent>
#include <QEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdlib>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ControllerDisposal.h"
#include "platform/ui/VBM5BaseViewController.h"

namespace plat::ui {

// The demangler allocates its result with malloc, hence free(), which also accepts the null of a
// failure; in that case the mangled name is returned unchanged.
std::string demangledName(const char* mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    std::free(d);
    return out;
}

}  // namespace plat::ui

// Posts the will-close notice when the window gets a close event that nothing refused.
class VBM5BaseWindowController::Watcher : public QObject {
  public:
    explicit Watcher(VBM5BaseWindowController* owner) : owner_(owner) {}
    void detach() { owner_ = nullptr; }

  protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Close && owner_) {
            plat::NotificationCenter::defaultCenter().post(
                plat::ui::kWindowWillCloseNotification,
                static_cast<VBM5BaseWindowController*>(owner_));
        }
        return QObject::eventFilter(obj, event);
    }

  private:
    VBM5BaseWindowController* owner_;
};

VBM5BaseWindowController::VBM5BaseWindowController() = default;

void VBM5BaseWindowController::dispose(VBM5BaseWindowController* controller) {
    plat::ui::disposeWhenSafe([controller] { delete controller; });
}

VBM5BaseWindowController::~VBM5BaseWindowController() {
    // From here the filter posts nothing, so observers are not handed a controller that is being
    // destroyed.
    if (watcher_) {
        watcher_->detach();
    }
    if (window_) {
        window_->removeEventFilter(watcher_);
        delete window_.data();
    }
    delete watcher_;
    // A content view still inside the window was deleted with it; the view controller holds it by
    // QPointer, sees null and does not delete it again.
    content_.reset();
    plat::logf("window controller has dealloc:%s", className().c_str());
}

std::string VBM5BaseWindowController::className() const {
    // In the destructor the dynamic type is already the base: use the name kept before.
    if (className_.empty()) {
        className_ = plat::ui::demangledName(typeid(*this).name());
    }
    return className_;
}

QWidget* VBM5BaseWindowController::window() {
    // Called for its side effect: it stores the class name while typeid still sees the derived
    // class, for the destructor's console line.
    className();
    if (!window_) {
        QWidget* w = loadWindow();
        if (!w) {
            w = new QWidget;
        }
        w->setWindowFlag(Qt::Window, true);
        if (!watcher_) {
            watcher_ = new Watcher(this);
        }
        w->installEventFilter(watcher_);
        // Set before windowDidLoad(), so an override that calls window() gets this window instead
        // of loading a second one.
        window_ = w;
        windowDidLoad();
    }
    return window_.data();
}

QWidget* VBM5BaseWindowController::loadWindow() {
    auto* w = new QWidget;
    w->resize(480, 320);
    return w;
}

void VBM5BaseWindowController::windowDidLoad() {}

namespace {
// A window shown for the first time without a place of its own opens in the middle of the
// screen.
void placeFirstTime(QWidget* w) {
    if (w->isVisible() || w->property("vbPlaced").toBool()) {
        return;
    }
    // Marked even when the window already has a position, so only the first show can centre it and
    // later shows leave it where it is.
    w->setProperty("vbPlaced", true);
    if (w->testAttribute(Qt::WA_Moved)) {
        return;
    }
    if (QScreen* screen = w->screen()) {
        QRect area = screen->availableGeometry();
        QSize size = w->size();
        // A 480x320 window on a 1920x1080 area at the origin: the centre is (959, 539), so it goes
        // to (719, 379).
        w->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
}
}  // namespace

void VBM5BaseWindowController::showWindow() {
    QWidget* w = window();
    placeFirstTime(w);
    w->show();
    w->raise();
    w->activateWindow();
}

void VBM5BaseWindowController::orderFront() {
    QWidget* w = window();
    placeFirstTime(w);
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    w->show();
    w->raise();
    // The attribute is set only around this show, so a later showWindow() can still activate the
    // window.
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void VBM5BaseWindowController::orderOut() {
    if (window_) {
        window_->hide();
    }
}

void VBM5BaseWindowController::close() {
    if (window_) {
        // The close event is delivered inside close(), so observers of the will-close notice can
        // already read this flag.
        closingByProgram_ = true;
        window_->close();
        closingByProgram_ = false;
    }
}

void VBM5BaseWindowController::setContentViewController(
    std::shared_ptr<VBM5BaseViewController> vc) {
    QWidget* w = window();
    if (content_ && content_->isViewLoaded()) {
        QWidget* old = content_->view();
        // Leaves the window at once, but deletion waits for the event loop, since a handler of the
        // old view may be running.
        old->setParent(nullptr);
        old->deleteLater();
    }
    content_ = std::move(vc);
    if (!content_) {
        return;
    }
    auto* layout = qobject_cast<QVBoxLayout*>(w->layout());
    if (!layout) {
        // A widget holds only one layout, so one of another type must go before the new one can be
        // set.
        delete w->layout();
        layout = new QVBoxLayout(w);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    // Loads the view if needed and makes it a child of the window, which owns it from then on.
    layout->addWidget(content_->view());
}
