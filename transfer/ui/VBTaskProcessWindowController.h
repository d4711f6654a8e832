#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"
#include "platform/ui/VBM5BaseWindowController.h"
#include "transfer/VBTaskProcessModel.h"
#include "transfer/ui/VBTaskProcessCell.h"

class QTableWidget;

// The list of the task window: one row per unfinished batch of the device-task manager. It
// follows "VBTaskHasStartedNoti" (new rows, same size) and "VBTaskInfoNotification" (rows,
// size; the window closes when no row is left) from the moment its view loads until it goes
// away, also while its window is closed. It is its rows' delegate but does not stop batches.
// Main thread only.
class VBTaskProcessViewController : public VBM5BaseViewController,
                                    public VBTaskProcessCellDelegate {
  public:
    static constexpr int kRowHeight = 52;
    static constexpr int kMaxContentHeight = 520;  // ten rows or more: the table scrolls

    VBTaskProcessViewController();
    ~VBTaskProcessViewController() override;

    void loadData();
    void addTasks();
    void taskProcess();
    // Content height 52 points a row, 520 from the tenth row on; origin and width stay.
    void autoResizeWindow();

    const std::vector<VBTaskProcessBean>& dataSource() const { return dataSource_; }
    QTableWidget* processTableView = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void setupSubviews();
    void addNotification();
    void reloadData();

    std::vector<VBTaskProcessBean> dataSource_;
    plat::ObserverToken startedToken_;
    plat::ObserverToken progressToken_;
};

// The task window: an untitled window whose content is the task list. Each browser keeps one
// and brings it to the front before it hands a batch to the task manager.
class VBTaskProcessWindowController : public VBM5BaseWindowController {
  public:
    static constexpr int kWindowWidth = 440;

    VBTaskProcessWindowController();
    ~VBTaskProcessWindowController() override;
    std::shared_ptr<VBTaskProcessViewController> vc();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::shared_ptr<VBTaskProcessViewController> vc_;
};
