/*
 * Fetches one picture and shows it in a small widget of its own. viewDidLoad() starts a chain:
 * download into a temporary folder, decode that file, hand the image to the picture view. finish()
 * ends the chain on success and on failure alike. sessionTask_ holds the step now running, so
 * stopLoading() can cancel either one, and the destructor calls it too. Both callbacks hold a weak
 * reference and return before touching a member once the controller is gone.
 */
#include "browser/ui/VBImageBrowseViewController.h"

#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "platform/foundation/Log.h"
#include "platform/media/ImageCache.h"
#include "session/VBRequestParam.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/ui/KKProgressHUD.h"

namespace {

// Pictures are decoded to at most this size: enough for any screen, bounded for a huge file.
constexpr int kMaxEdge = 4096;

// Paints its picture scaled into itself, proportions kept, centred; nothing before it has one.
class PictureView : public QWidget {
  public:
    explicit PictureView(QWidget* parent) : QWidget(parent) {}
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }
    const QImage& image() const { return image_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) {
            return;
        }
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QSize size = image_.size();
        // Pictures are only ever made smaller. In an 800x600 view a 400x300 picture keeps its size
        // and sits at (200, 150), while a 1600x600 one becomes 800x300 at (0, 150).
        if (size.width() > width() || size.height() > height()) {
            size = size.scaled(this->size(), Qt::KeepAspectRatio);
        }
        p.drawImage(
            QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size),
            image_);
    }

  private:
    QImage image_;
};

}  // namespace

VBImageBrowseViewController::VBImageBrowseViewController(std::string pathString)
    : pathString_(std::move(pathString)) {}

VBImageBrowseViewController::~VBImageBrowseViewController() {
    stopLoading();
}

std::string VBImageBrowseViewController::pictureUrlForPath(const std::string& pathString) {
    VBRequestParam param;  // the token and the serial number of the session now
    // The path is encoded because a file name may hold characters such as "&" that would end the
    // parameter. A missing token or target leaves its parameter in place with an empty value.
    return VBURLEntity::sharedInstance().url() +
           "1.0/file?access_token=" + param.access_token().value_or("") +
           "&action=download&path=" + VBStringEncodeTool::stringEncode(pathString) +
           "&PROXY_TARGET=" + param.PROXY_TARGET().value_or("");
}

const QImage& VBImageBrowseViewController::image() const {
    // The result is a reference, so the empty image returned before the view exists has to outlive
    // the call.
    static const QImage none;
    return showImageView ? static_cast<PictureView*>(showImageView)->image() : none;
}

QWidget* VBImageBrowseViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBImageBrowseViewController");
    v->resize(800, 600);
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 0, 0, 0);
    // The header knows this only as a QWidget, since PictureView is private to this file. The
    // casts elsewhere rely on nothing but a PictureView being stored here.
    showImageView = new PictureView(v);
    showImageView->setObjectName("showImageView");
    layout->addWidget(showImageView, 1);
    messageLabel = new QLabel(v);
    messageLabel->setObjectName("messageLabel");
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setStyleSheet("color: #666; font-size: 15px;");
    // While hidden, the label takes no room in the layout, and the picture has the whole view.
    messageLabel->hide();
    layout->addWidget(messageLabel);
    return v;
}

void VBImageBrowseViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    // QTemporaryDir deletes its folder when destroyed, so the downloaded file lasts as long as the
    // controller and no longer.
    folder_ = std::make_unique<QTemporaryDir>();
    if (!folder_->isValid()) {
        finish("no temporary folder");
        return;
    }
    plat::media::ImageLimits limits;
    limits.maxWidth = kMaxEdge;
    limits.maxHeight = kMaxEdge;
    loader_ = std::make_unique<plat::media::ImageLoader>(plat::media::ImageCache::shared(), limits);
    KKProgressHUD::showStatus(kLoadingStatus, view());
    loading_ = true;
    const std::string file = folder_->filePath("picture").toStdString();
    // weak_from_this() is empty unless a shared_ptr owns the controller; both callbacks would then
    // return at once and the status would stay up.
    std::weak_ptr<VBM5BaseViewController> self = weak_from_this();
    sessionTask_ = loader_->download(
        pictureUrlForPath(pathString_), file, [this, self, file](plat::Status result) {
            if (!self.lock()) {
                return;
            }
            if (!result.ok()) {
                finish(result.error().describe());
                return;
            }
            plat::logf("下载文件地址------%s", file.c_str());
            sessionTask_ =
                loader_->decodeFile(file, [this, self](plat::Result<std::string> picture) {
                    if (!self.lock()) {
                        return;
                    }
                    // A failed decode leaves the image null, as do bytes that QImage cannot read,
                    // so the one test below covers both.
                    QImage image;
                    if (picture.ok()) {
                        image.loadFromData(QByteArray::fromStdString(picture.value()));
                    }
                    if (image.isNull()) {
                        finish("not a picture");
                        return;
                    }
                    static_cast<PictureView*>(showImageView)->setImage(std::move(image));
                    finish("");
                });
        });
}

// An empty `failure` means success. Otherwise the reason goes to the log, and the user sees the
// fixed text. It may also run before any download has begun, when there is no temporary folder.
void VBImageBrowseViewController::finish(const std::string& failure) {
    loading_ = false;
    sessionTask_ = {};
    // The status display is shared, so it is dismissed only if it lies over this view; another
    // window's status stays up.
    if (KKProgressHUD::existingInstance() &&
        KKProgressHUD::existingInstance()->parentView() == view()) {
        KKProgressHUD::dismiss();
    }
    if (!failure.empty()) {
        plat::logf("picture %s not shown: %s", pathString_.c_str(), failure.c_str());
        messageLabel->setText(QString::fromUtf8(kFailedText));
        showImageView->hide();  // the text takes the middle of the window
        messageLabel->show();
    }
}

void VBImageBrowseViewController::stopLoading() {
    // Makes repeated calls harmless: after finish() or an earlier stop there is nothing left to
    // cancel, and the destructor may still call this.
    if (!loading_) {
        return;
    }
    sessionTask_.cancel();
    loading_ = false;
    sessionTask_ = {};
    // isViewLoaded() is asked before view(), so that stopping, which also happens during
    // destruction, does not itself cause a view to be built.
    if (KKProgressHUD::existingInstance() && isViewLoaded() &&
        KKProgressHUD::existingInstance()->parentView() == view()) {
        KKProgressHUD::dismiss();
    }
}
