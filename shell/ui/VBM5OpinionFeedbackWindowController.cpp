#include "shell/ui/VBM5OpinionFeedbackWindowController.h"

#include <QEvent>
#include <QPointer>

#include "platform/foundation/DispatchQueue.h"
#include "shell/ui/VBM5OpinionFeedbackViewController.h"

// The title bar's close button: unless the form has closed itself, the close is refused and
// the form is given up as by its 取消. Installed after the base's will-close watcher, so a
// refused close announces nothing.
class VBM5OpinionFeedbackWindowController::CloseButton : public QObject {
  public:
    CloseButton(VBM5OpinionFeedbackWindowController* owner, QObject* parent)
        : QObject(parent), owner_(owner) {}

  protected:
    bool eventFilter(QObject* obj, QEvent* event) override {
        if (event->type() == QEvent::Close && owner_->vc_ && !owner_->vc_->closed()) {
            event->ignore();
            // Not inside the close event: the give-up may ask with a sheet.
            std::weak_ptr<VBM5OpinionFeedbackViewController> weak = owner_->vc_;
            plat::mainQueue().async([weak] {
                if (auto vc = weak.lock(); vc && !vc->closed()) {
                    vc->closeWindowAction();
                }
            });
            return true;
        }
        return QObject::eventFilter(obj, event);
    }

  private:
    VBM5OpinionFeedbackWindowController* owner_;
};

VBM5OpinionFeedbackWindowController::VBM5OpinionFeedbackWindowController() = default;

VBM5OpinionFeedbackWindowController::~VBM5OpinionFeedbackWindowController() {
    if (isWindowLoaded() && closeButton_) {
        window()->removeEventFilter(closeButton_);
    }
}

std::shared_ptr<VBM5OpinionFeedbackViewController> VBM5OpinionFeedbackWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBM5OpinionFeedbackViewController>();
    }
    return vc_;
}

QWidget* VBM5OpinionFeedbackWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBM5OpinionFeedbackWindowController");
    w->resize(640, 660);
    return w;
}

void VBM5OpinionFeedbackWindowController::windowDidLoad() {
    setContentViewController(vc());
    window()->setWindowTitle(QString::fromUtf8("意见反馈"));
    closeButton_ = new CloseButton(this, window());
    window()->installEventFilter(closeButton_);
}
