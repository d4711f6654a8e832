#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "browser/ui/VBImagePreviewViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The picture viewer's window: the pictures of one box folder, titled with the shown
// picture's file name. No command of the program opens it; my space keeps an accessor for it.
// Entering full screen lays the picture out for the screen, leaving it returns to the
// 800-point layout. Main thread only.
class VBImagePreviewWindowController : public VBM5BaseWindowController, public PreviewDelegate {
  public:
    VBImagePreviewWindowController();
    ~VBImagePreviewWindowController() override;

    // Whether the folder's disk may be written (set before setupWithImageSource).
    bool supportReadWrite = true;

    // Stores the rows, the index and the folder, titles the window and hands them to the
    // viewer.
    void setupWithImageSource(VBFileRowList rows, int64_t index, const std::string& pathControl);

    const VBFileRowList& imageSources() const { return imageSources_; }
    int64_t currentIndex() const { return currentIndex_; }
    const std::string& pathControl() const { return pathControl_; }
    // The viewer, made on first use.
    const std::shared_ptr<VBImagePreviewViewController>& vc();

    void switchToImageWithIndex(int64_t index) override;
    void previewBecameEmpty() override;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    void retitle();

    VBFileRowList imageSources_;
    int64_t currentIndex_ = 0;
    std::string pathControl_;
    std::shared_ptr<VBImagePreviewViewController> vc_;
};
