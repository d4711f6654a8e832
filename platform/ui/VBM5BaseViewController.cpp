#include "platform/ui/VBM5BaseViewController.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPalette>

#include "platform/foundation/Log.h"
#include "platform/ui/ControllerDisposal.h"
#include "platform/ui/VBM5BaseWindowController.h"

namespace {

// Every control of a view gets an accessible name, so assistive tools (and the whole-system
// tests, which drive the program through the desktop's accessibility bus) can tell them apart:
// a control that shows no text of its own (a field, a list, a picture button) is named by its
// outlet name. Controls that show a text keep it as their name; names set by hand stay.
void nameControls(QWidget* root) {
    const auto all = root->findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (!w->accessibleName().isEmpty() || w->objectName().isEmpty() ||
            w->objectName().startsWith(QLatin1String("qt_"))) {
            continue;
        }
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty()) {
            continue;
        }
        if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty()) {
            continue;
        }
        w->setAccessibleName(w->objectName());
    }
}

}  // namespace

// Calls viewWillAppear() before each show of the view.
class VBM5BaseViewController::Watcher : public QObject {
  public:
    explicit Watcher(VBM5BaseViewController* owner, QObject* parent)
        : QObject(parent), owner_(owner) {}
    VBM5BaseViewController* owner_;

  protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Show && owner_) {
            owner_->viewWillAppear();
            if (auto* w = qobject_cast<QWidget*>(obj)) {
                nameControls(w);  // controls made after the view loaded too
            }
        }
        return QObject::eventFilter(obj, event);
    }
};

VBM5BaseViewController::VBM5BaseViewController() = default;

void VBM5BaseViewController::dispose(VBM5BaseViewController* controller) {
    plat::ui::disposeWhenSafe([controller] { delete controller; });
}

VBM5BaseViewController::~VBM5BaseViewController() {
    if (view_) {
        if (watcher_) {
            static_cast<Watcher*>(watcher_.data())->owner_ = nullptr;
        }
        if (!view_->parent()) {
            delete view_.data();
        }
    }
    plat::logf("view controller has dealloc:%s", className().c_str());
}

std::string VBM5BaseViewController::className() const {
    // In the destructor the dynamic type is already the base: use the name kept before.
    if (className_.empty()) {
        className_ = plat::ui::demangledName(typeid(*this).name());
    }
    return className_;
}

QWidget* VBM5BaseViewController::view() {
    className();
    if (!view_) {
        QWidget* v = loadView();
        if (!v) {
            v = new QWidget;
        }
        view_ = v;
        auto* watcher = new Watcher(this, v);
        v->installEventFilter(watcher);
        watcher_ = watcher;
        viewDidLoad();
        nameControls(v);
    }
    return view_.data();
}

QWidget* VBM5BaseViewController::loadView() {
    return new QWidget;
}

void VBM5BaseViewController::viewDidLoad() {
    QWidget* v = view_.data();
    QPalette pal = v->palette();
    pal.setColor(QPalette::Window, Qt::white);
    v->setPalette(pal);
    v->setAutoFillBackground(true);
}

void VBM5BaseViewController::viewWillAppear() {}
