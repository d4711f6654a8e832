#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/TaskHandle.h"
#include "platform/media/ImageLoader.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QPushButton;
class VBImageInfoModel;

// The picture viewer's delegate: told the index of the picture it shows now.
class PreviewDelegate {
  public:
    virtual ~PreviewDelegate() = default;
    virtual void switchToImageWithIndex(int64_t index) = 0;
    // The last picture was deleted: the viewer has nothing left to show.
    virtual void previewBecameEmpty() = 0;
};

// What the tool bar's buttons ask of its delegate.
class VBImageToolBarDelegate {
  public:
    virtual ~VBImageToolBarDelegate() = default;
    virtual void switchToPreviousImage() = 0;
    virtual void downloadCurrentImage() = 0;
    virtual void switchToNextImage() = 0;
    virtual void deleteCurrentImage() = 0;
    virtual void showCurrentImageInfo() = 0;
};

// The viewer's tool bar: five picture buttons of 80 x 80 along its bottom edge, 20 apart,
// centred: previous, download, next, delete, information. 500 x 80, clear background.
class VBImageToolBar : public QWidget {
  public:
    VBImageToolBar(VBImageToolBarDelegate* delegate, QWidget* parent);
    QPushButton* previousButton = nullptr;
    QPushButton* downloadButton = nullptr;
    QPushButton* nextButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* infoButton = nullptr;
};

// One line of the information panel.
struct VBImageInfoItem {
    std::string title;
    std::string content;
};

// The information panel: covers the viewer, black at 0.6, hidden until the information button
// is pressed; a click on it hides it again. Shows the picture's rows (name, size, date, camera,
// ...) from its model on a dark rounded card in the middle; a picture without stored
// information shows its name alone.
class VBImageInfoView : public QWidget {
  public:
    explicit VBImageInfoView(QWidget* parent);
    void setModel(const std::shared_ptr<VBImageInfoModel>& model, const std::string& fileName);
    const std::vector<VBImageInfoItem>& dataSource() const { return dataSource_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::shared_ptr<VBImageInfoModel> model_;
    std::vector<VBImageInfoItem> dataSource_;
};

// The picture viewer for the pictures of one box folder: previous and next, zoom with the
// mouse wheel (0.5 to 2.0), the 800-point layout (the full-screen one while the window is full
// screen), download into the transfer list, delete on the box and the information panel.
// Pictures come from the image cache on disk or from the box ("正在加载" meanwhile); their
// information from the default database or from the box. Main thread only.
class VBImagePreviewViewController : public VBM5BaseViewController, public VBImageToolBarDelegate {
  public:
    static constexpr int kEdge = 800;

    VBImagePreviewViewController();
    ~VBImagePreviewViewController() override;

    PreviewDelegate* delegate = nullptr;

    // The rows, the shown one, the folder's box path and whether its disk may be written.
    void setupWithImageSource(VBFileRowList rows, int64_t index, const std::string& pathControl,
                              bool supportReadWrite);

    const VBFileRowList& imageSources() const { return imageSources_; }
    int64_t currentIndex() const { return currentIndex_; }
    const std::string& pathControl() const { return pathControl_; }
    const QImage& currentImage() const { return currentImage_; }
    const std::shared_ptr<VBImageInfoModel>& currentImageInfo() const { return currentImageInfo_; }
    double currentRatio() const { return currentRatio_; }
    int64_t currentWidth() const { return currentWidth_; }
    int64_t currentHeight() const { return currentHeight_; }

    // --- widgets (valid once view() was called) ---
    QWidget* imageView = nullptr;
    VBImageToolBar* toolBar = nullptr;
    VBImageInfoView* infoView = nullptr;

    // The box path of a row of the folder, and the key of its picture in the image cache.
    std::string boxPathOf(size_t index) const;
    static std::string cacheKeyFor(const std::string& boxPath);

    // Lays out the current picture: the 800-point layout, or fitted to `screen` in full screen.
    void setFullScreen(bool fullScreen, QSize screen = {});
    // The 800-point layout of a picture of `size`; fitted to `screen` in full screen.
    static QSize layoutSize(QSize picture, bool fullScreen, QSize screen);
    // A wheel step (its vertical delta).
    void zoomWithDelta(double deltaY);

    void switchToPreviousImage() override;
    void downloadCurrentImage() override;
    void switchToNextImage() override;
    void deleteCurrentImage() override;
    void showCurrentImageInfo() override;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void showCurrentImage();
    void loadImageInfo();
    void applyLayout();
    void afterDelete(bool askedTheBox);
    void flash(const std::string& text, double seconds);

    VBFileRowList imageSources_;
    int64_t currentIndex_ = 0;
    std::string pathControl_;
    bool supportReadWrite_ = true;
    QImage currentImage_;
    std::shared_ptr<VBImageInfoModel> currentImageInfo_;
    double currentRatio_ = 1.0;
    int64_t currentWidth_ = kEdge;
    int64_t currentHeight_ = kEdge;
    bool fullScreen_ = false;
    QSize screen_;
    std::unique_ptr<plat::media::ImageLoader> loader_;
    plat::media::ImageLoader::Handle load_;
    plat::TaskHandle flashEnd_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
