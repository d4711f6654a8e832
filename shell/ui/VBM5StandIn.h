#pragma once

#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

// Holds the place of a view of another piece of work in the main window until that view lands:
// its caption in the middle of a white view. The browsers' context-menu switch is kept, so the
// side bar's rules can be seen at work.
class VBM5StandInViewController : public VBM5BaseViewController {
  public:
    VBM5StandInViewController(std::string caption, std::string objectName);

    void setupMouseRightMenuShow(bool show) { rightMenuShown_ = show; }
    // The last switch of the context menus; nothing while none came.
    std::optional<bool> rightMenuShown() const { return rightMenuShown_; }

  protected:
    QWidget* loadView() override;

  private:
    std::string caption_;
    std::string objectName_;
    std::optional<bool> rightMenuShown_;
};

// Holds the place of a window of another piece of work: a small window with its title. When
// `closedNotification` is given it is posted (no arguments) as the window closes, as the window
// it stands for does.
class VBM5StandInWindowController : public VBM5BaseWindowController {
  public:
    VBM5StandInWindowController(std::string title, std::string objectName,
                                std::string closedNotification = {});
    ~VBM5StandInWindowController() override;
    const std::string& title() const { return title_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::string title_;
    std::string objectName_;
    std::string closedNotification_;
    plat::ObserverToken closing_;
};
