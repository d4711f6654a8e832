#include "platform/ui/VBM5BaseViewController.h"

#include <QEvent>
#include <QPalette>

#include "platform/foundation/Log.h"
#include "platform/ui/VBM5BaseWindowController.h"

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
        }
        return QObject::eventFilter(obj, event);
    }
};

VBM5BaseViewController::VBM5BaseViewController() = default;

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
