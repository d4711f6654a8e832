/*
 * Shows one picture at a time from a folder's list of rows, with currentIndex_ saying which.
 * Clicks in the tool bar reach the controller through VBImageToolBarDelegate; a move or a deletion
 * changes the index or the list and, while rows remain, leads to showCurrentImage, which tries the
 * image cache and then the box. A picture that arrives goes through applyLayout, and
 * PreviewImageView reads its size and ratio back from the controller as it paints. Callbacks that
 * can outlive the viewer hold a weak_ptr to alive_ and check it before they touch the controller.
 */
#include "browser/ui/VBImagePreviewViewController.h"

#include <algorithm>
#include <charconv>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/ImageCache.h"
#include "platform/store/Store.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Images.h"
#include "session/VBFileParams.h"
#include "session/VBHttpRequest.h"
#include "session/VBImageInfoModel.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestParam.h"
#include "session/VBSizeOperationTool.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "session/ui/KKProgressHUD.h"
#include "transfer/VBTransferNotifications.h"
#include "transfer/VBTransferParams.h"
#include "transfer/VBTransferTask.h"

using plat::store::field;

namespace {

constexpr int kButton = 80;
constexpr int kGap = 20;
constexpr double kMinRatio = 0.5;
constexpr double kMaxRatio = 2.0;

// A tool-bar button: the application's picture of that name, else a drawn white glyph.
QPushButton* toolButton(QWidget* parent, const char* objectName, const char* image,
                        const QString& glyph, VBImageToolBarDelegate* d,
                        void (VBImageToolBarDelegate::*action)()) {
    auto* b = new QPushButton(parent);
    b->setObjectName(objectName);
    b->setProperty("imageName", image);
    b->setFlat(true);
    // A click leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(kButton, kButton);
    if (plat::ui::hasNamedImage(image)) {
        b->setIcon(QIcon(plat::ui::namedImage(image)));
        b->setIconSize(QSize(kButton, kButton));
        b->setStyleSheet("QPushButton { border: none; }");
    } else {
        b->setText(glyph);
        // The radius of 40 is half of the 80-point button, which makes the background a circle.
        b->setStyleSheet(
            "QPushButton { color: white; font-size: 30px; border: none; border-radius: 40px;"
            " background-color: rgba(0, 0, 0, 110); }");
    }
    // The bar is the connection's context object, so the connection ends with it. The action is a
    // member pointer, which lets one helper serve every button of the bar.
    QObject::connect(b, &QPushButton::clicked, parent, [d, action] {
        if (d) {
            (d->*action)();
        }
    });
    return b;
}

// The picture, drawn at the controller's laid-out size times its ratio, centred; wheel steps
// zoom.
class PreviewImageView : public QWidget {
  public:
    PreviewImageView(VBImagePreviewViewController* owner, QWidget* parent)
        : QWidget(parent), owner_(owner) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        const QImage& img = owner_->currentImage();
        if (img.isNull()) {
            return;
        }
        // Size and ratio are read at each paint, so the controller only has to change them and
        // call update(). A picture laid out at 800 x 600 with ratio 1.5 is drawn at 1200 x 900; in
        // a view 1000 wide it starts at x = (1000 - 1200) / 2 = -100, and the overhang is clipped
        // evenly on both sides.
        const QSize size(int(double(owner_->currentWidth()) * owner_->currentRatio()),
                         int(double(owner_->currentHeight()) * owner_->currentRatio()));
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(
            QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size), img);
    }
    void wheelEvent(QWheelEvent* e) override {
        // Qt counts 120 for one notch of a common wheel, so a notch away from the user arrives at
        // zoomWithDelta as -1.0 and enlarges. Purely horizontal scrolling has y = 0 and is left
        // out.
        if (e->angleDelta().y() != 0) {
            // A wheel turned away from the user (a positive Qt delta) is a negative step.
            owner_->zoomWithDelta(-e->angleDelta().y() / 120.0);
        }
    }

  private:
    VBImagePreviewViewController* owner_;
};

// "/a/b.jpg" gives "b.jpg"; a path without a slash is returned whole.
std::string fileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the picture information saved for this path under the current user and device. The path
// has to be in its encoded form, since loadImageInfo saves it that way. A database that can't be
// opened gives the same empty list as no match, and the caller then asks the box.
std::vector<VBImageInfoModel> storedInfo(const std::string& encodedPath) {
    auto opened = plat::store::Database::openDefault();
    if (!opened) {
        return {};
    }
    return (*opened)
        ->objects<VBImageInfoModel>()
        .where(field("path") == encodedPath &&
               field("userName") == VBUserEntity::sharedEntity().userName() &&
               field("deviceSerialNum") == VBM5DeviceEntity::sharedEntity().deviceSerialNum())
        .all();
}

}  // namespace

// --- tool bar and information panel ---

VBImageToolBar::VBImageToolBar(VBImageToolBarDelegate* d, QWidget* parent) : QWidget(parent) {
    setObjectName("toolBar");
    setFixedSize(500, 80);
    setAttribute(Qt::WA_TranslucentBackground);
    previousButton = toolButton(this, "previousButton", "m_previous-", QStringLiteral("‹"), d,
                                &VBImageToolBarDelegate::switchToPreviousImage);
    downloadButton = toolButton(this, "downloadButton", "download_blu_def", QStringLiteral("↓"), d,
                                &VBImageToolBarDelegate::downloadCurrentImage);
    nextButton = toolButton(this, "nextButton", "m_next", QStringLiteral("›"), d,
                            &VBImageToolBarDelegate::switchToNextImage);
    deleteButton = toolButton(this, "deleteButton", "delete_hl", QStringLiteral("✕"), d,
                              &VBImageToolBarDelegate::deleteCurrentImage);
    infoButton = toolButton(this, "infoButton", "pic_info", QStringLiteral("i"), d,
                            &VBImageToolBarDelegate::showCurrentImageInfo);
    // Five buttons and four gaps, the middle one (next) at the bar's centre.
    const int left = (500 - (5 * kButton + 4 * kGap)) / 2;
    int x = left;
    // Buttons and gaps take 480 of the 500 points, which leaves 10 at each side: the buttons start
    // at x = 10, 110, 210, 310 and 410, and the third spans 210 to 290 around the centre at 250.
    for (QPushButton* b : {previousButton, downloadButton, nextButton, deleteButton, infoButton}) {
        b->move(x, 80 - kButton);
        x += kButton + kGap;
    }
}

VBImageInfoView::VBImageInfoView(QWidget* parent) : QWidget(parent) {
    setObjectName("infoView");
    hide();
}

// Rebuilds the rows from nothing on each call, so no row of an earlier picture stays. The name row
// comes first and needs no model; the others appear only for values that are present and not
// empty.
void VBImageInfoView::setModel(const std::shared_ptr<VBImageInfoModel>& model,
                               const std::string& fileName) {
    model_ = model;
    dataSource_.clear();
    dataSource_.push_back({"名称", fileName});
    if (model) {
        auto add = [&](const char* title, const std::optional<std::string>& v) {
            if (v && !v->empty()) {
                dataSource_.push_back({title, *v});
            }
        };
        // Both sides are needed for this row; with one missing there is no size row at all.
        if (model->width && model->length) {
            dataSource_.push_back({"尺寸", *model->width + " × " + *model->length});
        }
        // The box gives bytes, shown as the browsers show sizes; anything else that is no plain
        // count of bytes (too long for one, say) as it stands.
        uint64_t bytes = 0;
        const std::string& text = model->size ? *model->size : std::string();
        // from_chars stops at the first character that is no digit, so reaching the end of the
        // text is checked as well as the error code. "2048" passes and is converted; "20 KB" stops
        // after 20 and is shown as it stands, as is a number too large for 64 bits, which reports
        // out of range.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
            dataSource_.push_back({"大小", VBSizeOperationTool::transformedValue(double(bytes))});
        } else {
            add("大小", model->size);
        }
        add("拍摄时间", model->date);
        add("设备", model->manufacturer);
        add("型号", model->mode);
        add("光圈", model->aperture);
        add("曝光时间", model->exposure);
        add("ISO", model->iso);
        add("地点", model->address);
    }
    update();
}

void VBImageInfoView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, 153));
    QFont f = font();
    f.setPixelSize(16);
    p.setFont(f);
    // The rows stand on a dark card of their own, so that they read on any picture (a light
    // one shows through the panel's dimming): titles right-aligned against contents, the card
    // as wide as the longest of each plus its margins, never wider than the panel allows.
    const QFontMetrics metrics(f);
    constexpr int kLineHeight = 30;
    constexpr int kGap = 20;
    constexpr int kPadX = 28;
    constexpr int kPadY = 18;
    int titleWidth = 0;
    int contentWidth = 0;
    for (const auto& item : dataSource_) {
        titleWidth =
            std::max(titleWidth, metrics.horizontalAdvance(QString::fromStdString(item.title)));
        contentWidth =
            std::max(contentWidth, metrics.horizontalAdvance(QString::fromStdString(item.content)));
    }
    const int maxCard = std::max(0, width() - 40);
    // The contents give way, not the titles. In a panel 1000 wide the card may take 960; with
    // titles of 64 the contents get at most 960 - 56 - 20 - 64 = 820, and a longer text is elided
    // to that below. The outer max keeps the width from going negative in a very narrow panel.
    contentWidth = std::max(0, std::min(contentWidth, maxCard - 2 * kPadX - kGap - titleWidth));
    const int cardWidth = std::min(maxCard, 2 * kPadX + titleWidth + kGap + contentWidth);
    const int cardHeight = 2 * kPadY + int(dataSource_.size()) * kLineHeight;
    // The card is centred, but its top stays at least 20 below the panel's edge, so when there are
    // too many rows for the height it is the last ones that run out of view.
    const QRect card((width() - cardWidth) / 2, std::max(20, (height() - cardHeight) / 2),
                     cardWidth, cardHeight);
    p.setPen(QColor(255, 255, 255, 40));
    p.setBrush(QColor(20, 20, 20, 200));
    // The half-point inset puts the one-pixel outline on pixel centres, where it is drawn sharp
    // with antialiasing on.
    p.drawRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const int titleLeft = card.left() + kPadX;
    const int contentLeft = titleLeft + titleWidth + kGap;
    int y = card.top() + kPadY;
    for (const auto& item : dataSource_) {
        p.setPen(QColor(190, 190, 190));
        p.drawText(QRect(titleLeft, y, titleWidth, kLineHeight), Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromStdString(item.title));
        p.setPen(Qt::white);
        const QString content =
            metrics.elidedText(QString::fromStdString(item.content), Qt::ElideRight, contentWidth);
        p.drawText(QRect(contentLeft, y, contentWidth, kLineHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, content);
        y += kLineHeight;
    }
}

void VBImageInfoView::mousePressEvent(QMouseEvent*) {
    hide();
}

// --- the viewer ---

VBImagePreviewViewController::VBImagePreviewViewController() = default;

// Stops the running load and the pending end of a message, both of which have callbacks that
// capture this. Callbacks already handed out elsewhere find alive_ expired.
VBImagePreviewViewController::~VBImagePreviewViewController() {
    load_.cancel();
    flashEnd_.cancel();
}

// Joins folder and file name: "/disk/pics" and "a.jpg" give "/disk/pics/a.jpg". An index past the
// end gives an empty path instead of reading outside the list.
std::string VBImagePreviewViewController::boxPathOf(size_t index) const {
    if (index >= imageSources_.size()) {
        return {};
    }
    return pathControl_ + "/" + imageSources_[index]->fileName;
}

std::string VBImagePreviewViewController::cacheKeyFor(const std::string& boxPath) {
    // User and device are part of the key because the same path can exist for another account or
    // on another box, with a different picture behind it.
    return boxPath + "_" + VBUserEntity::sharedEntity().userName() + "_" +
           VBM5DeviceEntity::sharedEntity().deviceSerialNum();
}

QWidget* VBImagePreviewViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName("VBImagePreviewViewController");
    v->resize(1000, 900);
    imageView = new PreviewImageView(this, v);
    imageView->setObjectName("imageView");
    toolBar = new VBImageToolBar(this, v);
    infoView = new VBImageInfoView(v);

    class Layout : public QObject {
      public:
        Layout(VBImagePreviewViewController* c, QObject* parent) : QObject(parent), c_(c) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize) {
                auto* v = static_cast<QWidget*>(watched);
                c_->imageView->setGeometry(v->rect());
                c_->infoView->setGeometry(v->rect());
                c_->toolBar->move((v->width() - c_->toolBar->width()) / 2,
                                  v->height() - c_->toolBar->height() - 10);
            }
            return QObject::eventFilter(watched, event);
        }
        VBImagePreviewViewController* c_;
    };
    // The filter is a child of the view it watches and goes with it. The view got its size before
    // the filter was installed, so the first placement is done by hand below with the same sums.
    v->installEventFilter(new Layout(this, v));
    imageView->setGeometry(v->rect());
    infoView->setGeometry(v->rect());
    toolBar->move((v->width() - toolBar->width()) / 2, v->height() - toolBar->height() - 10);
    toolBar->raise();
    // Raised last, so that the panel lies above the tool bar as well when shown; a click anywhere
    // on it then only closes the panel.
    infoView->raise();
    return v;
}

void VBImagePreviewViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    // The view itself: black at 0.6 over the window.
    view()->setAutoFillBackground(true);
    QPalette pal = view()->palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0, 153));
    view()->setPalette(pal);
    plat::media::ImageLimits limits;
    limits.maxWidth = 4096;
    limits.maxHeight = 4096;
    // Needed before the first showCurrentImage, which calls load on it for a picture that isn't in
    // the cache.
    loader_ = std::make_unique<plat::media::ImageLoader>(plat::media::ImageCache::shared(), limits);
    currentRatio_ = 1.0;
    currentWidth_ = kEdge;
    currentHeight_ = kEdge;
    // Rows given before the view was loaded are shown from here; setupWithImageSource shows later
    // ones itself.
    if (!imageSources_.empty()) {
        showCurrentImage();
    }
}

void VBImagePreviewViewController::setupWithImageSource(VBFileRowList rows, int64_t index,
                                                        const std::string& pathControl,
                                                        bool supportReadWrite) {
    imageSources_ = std::move(rows);
    currentIndex_ = index;
    pathControl_ = pathControl;
    supportReadWrite_ = supportReadWrite;
    // Before the view is loaded there are no widgets to update, so the values are only kept until
    // viewDidLoad. The index is not checked here: showCurrentImage shows nothing for one outside
    // the list.
    if (isViewLoaded()) {
        showCurrentImage();
    }
}

void VBImagePreviewViewController::showCurrentImage() {
    // The load of the previous picture is cancelled first, so that its late answer doesn't replace
    // the picture chosen now. The old image is cleared too, and the view paints nothing until the
    // new one is there.
    load_.cancel();
    currentImage_ = QImage();
    currentImageInfo_.reset();
    if (currentIndex_ < 0 || size_t(currentIndex_) >= imageSources_.size()) {
        imageView->update();
        return;
    }
    const std::string boxPath = boxPathOf(size_t(currentIndex_));
    // Comes before loadImageInfo, which may fill the panel at once from the database; in the other
    // order those rows would be wiped. Until information arrives the panel has the name alone.
    infoView->setModel(nullptr, fileNameOf(boxPath));
    loadImageInfo();
    const std::string serial = VBM5DeviceEntity::sharedEntity().deviceSerialNum();
    const std::string key = cacheKeyFor(boxPath);
    if (auto cached = plat::media::ImageCache::shared().fetch(serial, key)) {
        currentImage_.loadFromData(QByteArray::fromStdString(*cached));
        // Cached bytes that don't decode leave the image null, and the picture is then fetched
        // from the box as if it had not been cached.
        if (!currentImage_.isNull()) {
            applyLayout();
            return;
        }
    }
    KKProgressHUD::showStatus("正在加载", view());
    VBRequestParam param;
    const std::string url = VBURLEntity::sharedInstance().url() +
                            "1.0/file?access_token=" + param.access_token().value_or("") +
                            "&action=download&path=" + VBStringEncodeTool::stringEncode(boxPath);
    std::weak_ptr<int> alive = alive_;
    // Serial and key are captured with the request, so the bytes are filed under the device and
    // user they were asked for, even if the session has changed by the time they arrive.
    load_ = loader_->load(url, serial, [this, alive, serial, key](plat::Result<std::string> r) {
        if (!alive.lock()) {
            return;
        }
        QImage img;
        if (r.ok()) {
            img.loadFromData(QByteArray::fromStdString(r.value()));
        }
        // Only a message standing on this view is dismissed; one that another view has put up
        // meanwhile stays.
        if (KKProgressHUD::existingInstance() &&
            KKProgressHUD::existingInstance()->parentView() == view()) {
            KKProgressHUD::dismiss();
        }
        if (img.isNull()) {
            plat::logf("preview: no picture for %s", key.c_str());
            // Takes the row out of the list and moves on to a neighbour, which is loaded in turn.
            // A run of pictures that can't be shown is thus dropped one by one until one loads or
            // the list is empty.
            afterDelete(false);  // as if it had been deleted
            return;
        }
        // Stored only once the bytes have decoded, so an error page or a broken answer never gets
        // into the cache. What is kept are the bytes as received, not the decoded image.
        plat::media::ImageCache::shared().store(serial, key, r.value());
        currentImage_ = std::move(img);
        applyLayout();
    });
}

// Needs a valid currentIndex_, which showCurrentImage has checked. Information in the database is
// used without asking the box; otherwise the answer is saved, so the next visit finds it there.
void VBImagePreviewViewController::loadImageInfo() {
    const std::string encoded = VBStringEncodeTool::stringEncode(boxPathOf(size_t(currentIndex_)));
    auto stored = storedInfo(encoded);
    if (!stored.empty()) {
        currentImageInfo_ = std::make_shared<VBImageInfoModel>(stored.front());
        infoView->setModel(currentImageInfo_, imageSources_[size_t(currentIndex_)]->fileName);
        return;
    }
    VBImageInfoParam param;
    param.action = "get_picture_information";
    param.urlVersion = "1.1";
    // The plain path: the request encodes its arguments itself (an encoded one would reach the
    // box encoded twice and name no file once it holds a space or a Chinese character).
    param.path = boxPathOf(size_t(currentIndex_));
    std::weak_ptr<int> alive = alive_;
    const int64_t index = currentIndex_;
    VBHttpRequest::imageInfoWithParam(
        param,
        [this, alive, index, encoded](std::shared_ptr<VBImageInfoModel> info) {
            if (!info || info->code != 0) {
                return;
            }
            plat::mainQueue().async([this, alive, index, encoded, info] {
                if (auto opened = plat::store::Database::openDefault()) {
                    auto db = *opened;
                    VBImageInfoModel copy = *info;
                    // Saved under the encoded path, the form storedInfo searches by, whatever path
                    // the answer itself holds.
                    copy.path = encoded;
                    db->write([&] { copy.addTo(*db); });
                }
                // The answer has been saved by now even if the viewer is gone or has moved on;
                // only the panel's update depends on the index still being the one asked for.
                if (alive.lock() && index == currentIndex_ &&
                    size_t(index) < imageSources_.size()) {
                    currentImageInfo_ = info;
                    infoView->setModel(info, imageSources_[size_t(index)]->fileName);
                }
            });
        },
        [](const plat::Error& e) { plat::logf("picture information: %s", e.describe().c_str()); });
}

// Scales the longer side to the edge, enlarging small pictures as well: 1600 x 1200 becomes 800 x
// 600, and 1200 x 1600 becomes 600 x 800. An empty picture gets the full square. The sums are done
// in 64 bits, so the products can't overflow before the division.
QSize VBImagePreviewViewController::layoutSize(QSize picture, bool fullScreen, QSize screen) {
    const int64_t w = picture.width();
    const int64_t h = picture.height();
    if (w <= 0 || h <= 0) {
        return {kEdge, kEdge};
    }
    if (!fullScreen || screen.isEmpty()) {
        if (w == h) {
            return {kEdge, kEdge};
        }
        return w > h ? QSize(kEdge, int(kEdge * h / w)) : QSize(int(kEdge * w / h), kEdge);
    }
    const int64_t sw = screen.width();
    const int64_t sh = screen.height();
    if (w == h) {
        return {int(sh), int(sh)};
    }
    if (w > h) {
        // The screen's width, unless the screen is wider in proportion: then its height.
        if (sw * h > sh * w) {
            return {int(sh * w / h), int(sh)};
        }
        return {int(sw), int(sw * h / w)};
    }
    return {int(sh * w / h), int(sh)};
}

void VBImagePreviewViewController::applyLayout() {
    // The zoom ratio is left alone here, so it carries over from one picture to the next and
    // through full screen.
    const QSize s = layoutSize(currentImage_.size(), fullScreen_, screen_);
    currentWidth_ = s.width();
    currentHeight_ = s.height();
    imageView->update();
}

void VBImagePreviewViewController::setFullScreen(bool fullScreen, QSize screen) {
    fullScreen_ = fullScreen;
    screen_ = screen;
    applyLayout();
}

void VBImagePreviewViewController::zoomWithDelta(double deltaY) {
    // Only the sign of the delta counts: each call moves the ratio by 0.1. The small tolerance is
    // for rounding: five steps down from 1.0 end a hair above 0.5, and without it a sixth would go
    // on to about 0.4.
    if (deltaY < 0 && currentRatio_ < kMaxRatio - 1e-9) {
        currentRatio_ += 0.1;
    } else if (deltaY > 0 && currentRatio_ > kMinRatio + 1e-9) {
        currentRatio_ -= 0.1;
    }
    imageView->update();
}

void VBImagePreviewViewController::flash(const std::string& text, double seconds) {
    // The end of an earlier message is cancelled, or it would cut this one short. With a 0.5
    // second message replaced after 0.3 seconds, the new one would otherwise vanish after 0.2.
    flashEnd_.cancel();
    KKProgressHUD::showStatus(text, view());
    std::weak_ptr<int> alive = alive_;
    flashEnd_ = plat::mainQueue().after(seconds, [this, alive] {
        if (alive.lock() && KKProgressHUD::existingInstance() &&
            KKProgressHUD::existingInstance()->parentView() == view()) {
            KKProgressHUD::dismiss();
        }
    });
}

void VBImagePreviewViewController::switchToPreviousImage() {
    if (currentIndex_ <= 0) {
        flash("这是第一张图片", 0.5);
        return;
    }
    --currentIndex_;
    showCurrentImage();
    if (delegate) {
        delegate->switchToImageWithIndex(currentIndex_);
    }
}

void VBImagePreviewViewController::switchToNextImage() {
    // The size is cast to a signed type so that the comparison is signed. In an empty list 0 + 1
    // >= 0 holds, and the message is shown instead of a move.
    if (currentIndex_ + 1 >= int64_t(imageSources_.size())) {
        flash("这是最后一张图片", 0.5);
        return;
    }
    ++currentIndex_;
    showCurrentImage();
    if (delegate) {
        delegate->switchToImageWithIndex(currentIndex_);
    }
}

void VBImagePreviewViewController::downloadCurrentImage() {
    if (currentIndex_ < 0 || size_t(currentIndex_) >= imageSources_.size()) {
        return;
    }
    const auto& row = imageSources_[size_t(currentIndex_)];
    VBDownloadFileParam param;
    param.path = boxPathOf(size_t(currentIndex_));
    param.relativePath = "/" + row->fileName;
    param.fileSize = int64_t(row->fileSize);
    VBTransferTask::download(param).post();
    flash("已添加到传输列表", 0.7);
}

void VBImagePreviewViewController::deleteCurrentImage() {
    if (currentIndex_ < 0 || size_t(currentIndex_) >= imageSources_.size()) {
        return;
    }
    if (!supportReadWrite_) {
        flash("操作失败，硬盘权限为只读", 1.0);
        return;
    }
    plat::ui::Alert alert;
    alert.messageText = "文件删除";
    alert.informativeText = "删除后无法恢复，确定删除吗？";
    alert.buttons = {"取消", "确定"};
    const std::string path = boxPathOf(size_t(currentIndex_));
    // Path and row are copied now, because the viewer can move to another picture while the sheet
    // is open or the box is answering; the deletion stays with the picture it was asked for.
    const VBFileRow row = imageSources_[size_t(currentIndex_)];
    std::weak_ptr<int> alive = alive_;
    plat::ui::beginSheet(alert, view()->window(), [this, alive, path, row](int button) {
        // Button 1 is the second in the list above, the confirming one; any other answer leaves
        // everything as it was.
        if (!alive.lock() || button != 1) {
            return;
        }
        VBDeleteFileParam param;
        param.action = "delete";
        param.urlVersion = "1.0";
        param.path = path;
        VBHttpRequest::deleteFileOrFolderWithParam(
            param,
            [this, alive, row](std::shared_ptr<VBRequestResult> r) {
                // A missing result counts as -1, a failure. The row leaves the list only on code
                // 0, so a refused deletion keeps the picture in view.
                const int64_t code = r ? r->codeValue(-1) : -1;
                plat::mainQueue().async([this, alive, row, code] {
                    if (!alive.lock() || code != 0) {
                        return;
                    }
                    // The picture shown may have changed meanwhile: the deleted row goes.
                    auto it = std::find(imageSources_.begin(), imageSources_.end(), row);
                    if (it == imageSources_.end()) {
                        return;
                    }
                    // afterDelete works on currentIndex_, so the index is first set to where the
                    // deleted row stands now.
                    currentIndex_ = int64_t(it - imageSources_.begin());
                    afterDelete(true);
                });
            },
            [path](const plat::Error& e) {
                plat::logf("delete %s: %s", path.c_str(), e.describe().c_str());
            });
    });
}

// Removes the current row and what is stored about it, then shows a neighbour or reports an empty
// list. The flag changes only the log line: a picture that couldn't be loaded is treated the same
// way here, without a request to the box.
void VBImagePreviewViewController::afterDelete(bool askedTheBox) {
    if (currentIndex_ < 0 || size_t(currentIndex_) >= imageSources_.size()) {
        return;
    }
    // Taken before the erase, after which the same index names the following picture.
    const std::string boxPath = boxPathOf(size_t(currentIndex_));
    imageSources_.erase(imageSources_.begin() + currentIndex_);
    if (auto opened = plat::store::Database::openDefault()) {
        auto db = *opened;
        const std::string encoded = VBStringEncodeTool::stringEncode(boxPath);
        db->write([&] {
            db->objects<VBImageInfoModel>()
                .where(field("path") == encoded &&
                       field("userName") == VBUserEntity::sharedEntity().userName() &&
                       field("deviceSerialNum") ==
                           VBM5DeviceEntity::sharedEntity().deviceSerialNum())
                .remove();
        });
    }
    // Without this, a new file saved later under the same path would be shown with the old
    // picture.
    plat::media::ImageCache::shared().remove(VBM5DeviceEntity::sharedEntity().deviceSerialNum(),
                                             cacheKeyFor(boxPath));
    plat::logf("preview: %s %s", boxPath.c_str(), askedTheBox ? "deleted" : "shows no picture");
    if (imageSources_.empty()) {
        load_.cancel();
        currentImage_ = QImage();
        imageView->update();
        if (delegate) {
            delegate->previewBecameEmpty();
        }
    } else {
        // The index normally stays and now names the next picture. Only after the last row does it
        // step back: with 3 rows and index 2, two remain and the index becomes 1.
        if (currentIndex_ >= int64_t(imageSources_.size())) {
            currentIndex_ = int64_t(imageSources_.size()) - 1;
        }
        showCurrentImage();
        if (delegate) {
            delegate->switchToImageWithIndex(currentIndex_);
        }
    }
    plat::Dict info;
    info.set("pathControl", pathControl_);
    // Posted last, when list, index and delegate are already up to date. Observers get the
    // folder's path, not the name of the picture.
    plat::NotificationCenter::defaultCenter().post("deletePreviewImage", {}, info);
}

void VBImagePreviewViewController::showCurrentImageInfo() {
    infoView->show();
    infoView->raise();
}
