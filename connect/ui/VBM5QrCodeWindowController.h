#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QImage>

#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

class QLabel;
class QPushButton;

// The QR window's content: asks the current box for its capabilities and QR information, shows
// its QR code (200 points, sharp modules) and saves it as "QRCode_VelBox_Client.png" in the
// user's Downloads folder. Main thread only.
class VBM5QrCodeViewController : public VBM5BaseViewController {
  public:
    VBM5QrCodeViewController();
    ~VBM5QrCodeViewController() override;

    // The picture of the code of a text, `size` points wide at most.
    static QImage createQrcodeImageWithSize(int size, const std::string& text);
    void saveButtonClick();
    // The picture shown (null before the box answered).
    const QImage& qrImage() const { return image_; }
    // Where the last save wrote, if it did.
    std::optional<std::string> savedPath;

    QLabel* qrCodeImageView = nullptr;
    QPushButton* saveButton = nullptr;
    // The shared HUD (KKProgressHUD) is shown over this view.
    bool hudShown();

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    QImage image_;
};

// The window "查看二维码", one level above normal windows.
class VBM5QrCodeWindowController : public VBM5BaseWindowController {
  public:
    VBM5QrCodeWindowController();
    ~VBM5QrCodeWindowController() override;
    std::shared_ptr<VBM5QrCodeViewController> vc();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::shared_ptr<VBM5QrCodeViewController> vc_;
};
