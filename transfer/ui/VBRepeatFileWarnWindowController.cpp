/*
 * Asks what to do about files of the same name and reports the answer as a number. A click passes
 * the button's tag to the view controller, which reduces it to a small number for its delegate.
 * The window controller is that delegate: it hands the number to the stored block and then hides.
 * The link back is a raw pointer, set when the window loads and cleared when the window controller
 * goes.
 */
#include "transfer/ui/VBRepeatFileWarnWindowController.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kViewWidth = 400;
constexpr int kViewHeight = 120;

// The tag travels as a dynamic property, which setupSubViews reads back to wire the click. The
// fixed size of 80 by 30 is also written into the arithmetic of `place`, so the two must change
// together.
QPushButton* flatButton(QWidget* parent, const char* name, const char* title, int tag) {
    auto* b = new QPushButton(QString::fromUtf8(title), parent);
    b->setObjectName(name);
    b->setProperty("tag", tag);
    b->setFixedSize(80, 30);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        "QPushButton { background: white; color: rgb(51,51,51); border: 1px solid "
        "rgb(211,211,211); border-radius: 5px; font-size: 13px; }"
        "QPushButton:pressed { background: rgb(235,235,235); }");
    return b;
}

}  // namespace

VBRepeatFileWarnViewController::VBRepeatFileWarnViewController() = default;
VBRepeatFileWarnViewController::~VBRepeatFileWarnViewController() = default;

QWidget* VBRepeatFileWarnViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBRepeatFileWarnViewController");
    v->resize(kViewWidth, kViewHeight);
    v->setMinimumSize(kViewWidth, kViewHeight);
    return v;
}

void VBRepeatFileWarnViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    setupSubViews();
    layoutSubViews();
}

void VBRepeatFileWarnViewController::setupSubViews() {
    QWidget* v = view();
    titleLabel = new QLabel(QString::fromUtf8("如果目标路径中有同名文件，将执行以下操作"), v);
    titleLabel->setObjectName("titleLabel");
    titleLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleLabel->setStyleSheet("background: white; color: rgb(51,51,51); font-size: 14px;");
    keepBothButton = flatButton(v, "keepBothButton", "保留两者", kKeepBothTag);
    replaceButton = flatButton(v, "replaceButton", "替换", kReplaceTag);
    skipButton = flatButton(v, "skipButton", "跳过", kSkipTag);
    for (QPushButton* b : {keepBothButton, replaceButton, skipButton}) {
        const int tag = b->property("tag").toInt();
        QObject::connect(b, &QPushButton::clicked, v, [this, tag] { buttonOperation(tag); });
    }
}

// Title 20 points in from the left, right and top, 30 high; buttons 80 by 30, 20 points above
// the bottom, the right-most 20 points in from the right edge, 10 points apart.
void VBRepeatFileWarnViewController::layoutSubViews() {
    // Event filter that places the controls again whenever the view is resized or shown. It is a
    // child of the view and is deleted with it; the controller is held as a raw pointer.
    struct Layout : QObject {
        VBRepeatFileWarnViewController* c;
        explicit Layout(VBRepeatFileWarnViewController* owner) : c(owner) {}
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Resize || e->type() == QEvent::Show) {
                place();
            }
            return QObject::eventFilter(o, e);
        }
        // At 400 by 120 the title is 360 wide, the buttons sit at y = 70, and their x positions
        // are 300 (keep both), 210 (replace) and 120 (skip).
        void place() {
            QWidget* v = c->view();
            const int w = v->width();
            const int h = v->height();
            c->titleLabel->setGeometry(20, 20, w - 40, 30);
            const int y = h - 20 - 30;
            c->keepBothButton->move(w - 20 - 80, y);
            c->replaceButton->move(w - 20 - 80 - 10 - 80, y);
            c->skipButton->move(w - 20 - 80 - 10 - 80 - 10 - 80, y);
        }
    };
    auto* l = new Layout(this);
    l->setParent(view());
    view()->installEventFilter(l);
    l->place();
}

// Tag 9114 gives 2, for example. Without a delegate the click does nothing.
void VBRepeatFileWarnViewController::buttonOperation(int tag) {
    if (delegate) {
        delegate->chooseTaskType(tag - 9112);
    }
}

VBRepeatFileWarnWindowController::VBRepeatFileWarnWindowController() = default;
// `vc()` hands out shared ownership, so the view controller can outlive this object and must not
// keep pointing at it. `vc_` is null if the window was never loaded.
VBRepeatFileWarnWindowController::~VBRepeatFileWarnWindowController() {
    if (vc_) {
        vc_->delegate = nullptr;
    }
}

QWidget* VBRepeatFileWarnWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBRepeatFileWarnWindowController");
    w->resize(kViewWidth, kViewHeight);
    return w;
}

void VBRepeatFileWarnWindowController::windowDidLoad() {
    window()->setWindowTitle(QString());
    vc_ = VBM5BaseViewController::create<VBRepeatFileWarnViewController>();
    vc_->delegate = this;
    setContentViewController(vc_);
}

// The block runs before the window hides; with no block set the window still hides.
void VBRepeatFileWarnWindowController::chooseTaskType(int64_t type) {
    if (typeBlock_) {
        typeBlock_(type);
    }
    orderOut();
}
