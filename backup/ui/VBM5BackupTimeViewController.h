#pragma once

#include <functional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/VBM5BaseViewController.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The content of the window "定时备份设置": the daily backup hours as two whole hours, a start
// ("0" to "23") and an end ("1" to "24"). Typing is kept to those values as the user types
// (see correctedText); 确定 checks the two fields, stores them as text under "backupStartTime"
// and "backupEndTime", writes the defaults at once, posts "autoBackupTimeChanged" and closes the
// window half a second later. 取消 and the box going offline ("kNotiNetworkOffline") close it
// with nothing stored. Main thread only.
class VBM5BackupTimeViewController : public VBM5BaseViewController {
  public:
    VBM5BackupTimeViewController();
    ~VBM5BackupTimeViewController() override;

    enum class Field { Start, End };
    // What a field shows after its text became `typed`: the text itself when it is empty or an
    // allowed value of the field, else the allowed prefix of its integer value (see the .cpp).
    static std::string correctedText(Field field, const std::string& typed);
    // The alert text of the first check that fails, "" when the hours may be stored.
    static std::string refusalFor(const std::string& start, const std::string& end);

    void setupSubViews();
    void confirmTimePeriod();
    void cancelTimePeriod();
    void networkOffLine();

    // How the window is closed (set by the window controller; default: the view's window).
    std::function<void()> closeWindow;

    QLineEdit* startTime = nullptr;
    QLineEdit* endTime = nullptr;
    QPushButton* confirmButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLabel* remindLabel = nullptr;
    QLabel* timeRemindLabel1 = nullptr;
    QLabel* timeRemindLabel2 = nullptr;

  protected:
    QWidget* loadView() override;
    void viewDidLoad() override;

  private:
    void controlTextDidChange(QLineEdit* field);
    void close();

    plat::ObserverToken offline_;
};
