/*
 * Builds placeholder widgets: a view and a window that each show one centred grey caption. Both
 * get it from the same label helper, and Qt's parent links make the outer widget the owner of its
 * layout and label. The window can also post a chosen notification when it closes, through an
 * observer set up once it has loaded.
 */
#include "shell/ui/VBM5StandIn.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

QLabel* caption(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setObjectName("standInCaption");
    label->setAlignment(Qt::AlignCenter);
    QFont f = label->font();
    f.setPixelSize(18);
    label->setFont(f);
    label->setStyleSheet("color: rgb(150, 152, 160);");
    return label;
}

}  // namespace

VBM5StandInViewController::VBM5StandInViewController(std::string caption, std::string objectName)
    : caption_(std::move(caption)), objectName_(std::move(objectName)) {}

QWidget* VBM5StandInViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QString::fromStdString(objectName_));
    auto* layout = new QVBoxLayout(v);
    layout->addWidget(caption(caption_, v));
    return v;
}

VBM5StandInWindowController::VBM5StandInWindowController(std::string title, std::string objectName,
                                                         std::string closedNotification)
    : title_(std::move(title)),
      objectName_(std::move(objectName)),
      closedNotification_(std::move(closedNotification)) {}

VBM5StandInWindowController::~VBM5StandInWindowController() = default;

void VBM5StandInWindowController::windowDidLoad() {
    VBM5BaseWindowController::windowDidLoad();
    // With no name to post there is nothing to watch for, so no observer is registered.
    if (closedNotification_.empty()) {
        return;
    }
    auto& center = plat::NotificationCenter::defaultCenter();
    // The observer is registered by notification name alone, so the handler has to tell this
    // window's closing from the others'.
    closing_ = center.addObserver(
        plat::ui::kWindowWillCloseNotification, [this](const plat::Notification& n) {
            // The pointer form of any_cast gives null, not an exception, when the sender is held
            // as another type.
            auto* wc = std::any_cast<VBM5BaseWindowController*>(&n.object);
            if (wc && *wc == this) {
                plat::NotificationCenter::defaultCenter().post(closedNotification_);
            }
        });
}

QWidget* VBM5StandInWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName(QString::fromStdString(objectName_));
    w->setWindowTitle(QString::fromStdString(title_));
    w->resize(480, 320);
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(caption(title_, w));
    return w;
}
