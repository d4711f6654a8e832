#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/VBM5BaseViewController.h"

class QPushButton;

// Receives the row chosen in a pop-up; the default does nothing (a delegate that does not
// care about the choice).
class VBM5PopViewDelegate {
  public:
    virtual ~VBM5PopViewDelegate() = default;
    virtual void popoverDidSelectedAtIndex(int64_t index, const std::string& viewControlFlag) {
        (void)index;
        (void)viewControlFlag;
    }
};

// The content of the browsers' small pop-up menus: a column of borderless buttons, one per
// title, with the application image of the same index when there is one. A press reports its
// index and viewControlFlag to the delegate (while it still exists); the pop-up does not close
// itself.
class VBM5PopViewController : public VBM5BaseViewController {
  public:
    VBM5PopViewController();

    std::vector<std::string> titleList;
    std::vector<std::string> imageList;
    int64_t itemWidth = 0;
    int64_t itemHeight = 0;
    std::string viewControlFlag;
    std::weak_ptr<VBM5PopViewDelegate> delegate;

    // The button of row i (after the view appeared), or null.
    QPushButton* buttonAt(int index) const;
    void buttonAction(QPushButton* sender);

  protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

  private:
    std::vector<QPushButton*> buttons_;
};
