#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// The common shape of the shell's small windows: a title, a first size and one content view
// controller of class VC, made on first use of vc() and put into the window when it loads.
// Main thread only.
template <class VC>
class VBM5ContentWindowController : public VBM5BaseWindowController {
  public:
    VBM5ContentWindowController(std::string title, QSize size, std::string name)
        : title_(std::move(title)), size_(size), name_(std::move(name)) {}

    std::shared_ptr<VC> vc() {
        if (!vc_) {
            vc_ = VBM5BaseViewController::create<VC>();
        }
        return vc_;
    }

  protected:
    QWidget* loadWindow() override {
        auto* w = new QWidget;
        w->setObjectName(QString::fromStdString(name_));
        w->resize(size_);
        return w;
    }
    void windowDidLoad() override {
        setContentViewController(vc());
        window()->setWindowTitle(QString::fromStdString(title_));
    }

  private:
    std::string title_;
    QSize size_;
    std::string name_;
    std::shared_ptr<VC> vc_;
};
