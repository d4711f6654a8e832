/*
 * Shows one folder's pictures in a window and keeps the window's own copy of the rows, index and
 * folder in step with the viewer. The viewer reports back through the delegate calls: a switched
 * picture updates the title, an emptied list closes the window. Rows may be set before the window
 * is loaded, so the title is written again once it is.
 */
#include "browser/ui/VBImagePreviewWindowController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

// The window's full-screen changes reach the viewer's layout.
class FullScreenWatcher : public QObject {
  public:
    FullScreenWatcher(VBImagePreviewWindowController* owner, QObject* parent)
        : QObject(parent), owner_(owner) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange) {
            auto* w = static_cast<QWidget*>(watched);
            QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
            // An empty size is passed when neither the window nor the application has a screen.
            owner_->vc()->setFullScreen(w->isFullScreen(), screen ? screen->size() : QSize());
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    VBImagePreviewWindowController* owner_;
};

}  // namespace

VBImagePreviewWindowController::VBImagePreviewWindowController() = default;
VBImagePreviewWindowController::~VBImagePreviewWindowController() = default;

const std::shared_ptr<VBImagePreviewViewController>& VBImagePreviewWindowController::vc() {
    if (!vc_) {
        vc_ = VBM5BaseViewController::create<VBImagePreviewViewController>();
        vc_->delegate = this;
    }
    return vc_;
}

QWidget* VBImagePreviewWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("VBImagePreviewWindowController");
    // Room for the 800-point picture and the tool bar, within the screen.
    QSize size(1000, 900);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // With 1440 x 875 available the limit is 1440 x 835, so the window becomes 1000 x 835.
        size = size.boundedTo(screen->availableSize() - QSize(0, 40));
    }
    w->resize(size);
    w->installEventFilter(new FullScreenWatcher(this, w));
    return w;
}

void VBImagePreviewWindowController::windowDidLoad() {
    setContentViewController(vc());
    retitle();
}

void VBImagePreviewWindowController::setupWithImageSource(VBFileRowList rows, int64_t index,
                                                          const std::string& pathControl) {
    imageSources_ = rows;
    currentIndex_ = index;
    pathControl_ = pathControl;
    retitle();
    // The rows are moved last, after the copy above has been taken.
    vc()->setupWithImageSource(std::move(rows), index, pathControl, supportReadWrite);
}

void VBImagePreviewWindowController::switchToImageWithIndex(int64_t index) {
    currentIndex_ = index;
    // The rows are taken again from the viewer, so that the index and the list it points into
    // match.
    imageSources_ = vc()->imageSources();
    retitle();
}

void VBImagePreviewWindowController::previewBecameEmpty() {
    imageSources_.clear();
    close();
}

// Does nothing before the window is loaded; an index outside the rows keeps the old title.
void VBImagePreviewWindowController::retitle() {
    if (!isWindowLoaded()) {
        return;
    }
    if (currentIndex_ >= 0 && size_t(currentIndex_) < imageSources_.size()) {
        window()->setWindowTitle(
            QString::fromStdString(imageSources_[size_t(currentIndex_)]->fileName));
    }
}
