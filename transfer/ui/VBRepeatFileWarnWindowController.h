#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"

class QLabel;
class QPushButton;

// Receives the choice of the conflict view: 1 skip, 2 replace, 3 keep both.
class TaskOperationDelegate {
  public:
    virtual ~TaskOperationDelegate() = default;
    virtual void chooseTaskType(int64_t type) = 0;
};

// The conflict view: "如果目标路径中有同名文件，将执行以下操作" and the buttons "跳过" (tag 9113),
// "替换" (9114) and "保留两者" (9115); a click hands the tag minus 9112 to the delegate.
// The delegate is not owned (its window controller owns this view's controller). Main thread.
class VBRepeatFileWarnViewController : public VBM5BaseViewController {
  public:
    static constexpr int kSkipTag = 9113;
    static constexpr int kReplaceTag = 9114;
    static constexpr int kKeepBothTag = 9115;

    VBRepeatFileWarnViewController();
    ~VBRepeatFileWarnViewController() override;

    void buttonOperation(int tag);

    TaskOperationDelegate* delegate = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* skipButton = nullptr;
    QPushButton* replaceButton = nullptr;
    QPushButton* keepBothButton = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void setupSubViews();
    void layoutSubViews();
};

// The conflict window, made anew for every paste that asks: hands the choice to `typeBlock`
// and hides itself. Closing it with its title-bar button gives no answer.
class VBRepeatFileWarnWindowController : public VBM5BaseWindowController,
                                         public TaskOperationDelegate {
  public:
    VBRepeatFileWarnWindowController();
    ~VBRepeatFileWarnWindowController() override;

    void setTypeBlock(std::function<void(int64_t)> block) { typeBlock_ = std::move(block); }
    const std::function<void(int64_t)>& typeBlock() const { return typeBlock_; }

    void chooseTaskType(int64_t type) override;
    std::shared_ptr<VBRepeatFileWarnViewController> vc() const { return vc_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::function<void(int64_t)> typeBlock_;
    std::shared_ptr<VBRepeatFileWarnViewController> vc_;
};
