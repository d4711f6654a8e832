#pragma once

#include <memory>
#include <string>

#include <QImage>

#include "platform/media/ImageLoader.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QTemporaryDir;

// The picture window's content: the picture of one box file, fetched once when the view loads
// (over the REST base URL with the session's token and the box's serial number, any server
// certificate trusted) into a private temporary file, then decoded off the main thread and
// shown scaled into the view with its proportions kept. "正在加载…" covers the view meanwhile.
//
// A download that fails or yields no picture dismisses the status and says so in the view;
// stopLoading() (the window closes) cancels the download, and its reply then touches nothing.
// Main thread only.
class VBImageBrowseViewController : public VBM5BaseViewController {
  public:
    static constexpr const char* kLoadingStatus = "正在加载…";
    static constexpr const char* kFailedText = "图片加载失败";

    explicit VBImageBrowseViewController(std::string pathString);
    ~VBImageBrowseViewController() override;

    const std::string& pathString() const { return pathString_; }

    // The picture view (valid once view() was called) and what it shows.
    QWidget* showImageView = nullptr;
    const QImage& image() const;
    // The status line under the picture: empty, or the failure text.
    QLabel* messageLabel = nullptr;

    bool loading() const { return loading_; }
    // Cancels a running download and takes its status away.
    void stopLoading();

    // The picture's address: the REST base URL, "1.0/file" and the query with the token,
    // "download", the encoded path and the box's serial number ("PROXY_TARGET").
    static std::string pictureUrlForPath(const std::string& pathString);

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void finish(const std::string& failure);

    std::string pathString_;
    std::unique_ptr<plat::media::ImageLoader> loader_;
    plat::media::ImageLoader::Handle sessionTask_;
    std::unique_ptr<QTemporaryDir> folder_;
    bool loading_ = false;
};
