#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

class QCheckBox;
class QPushButton;
class QWidget;

namespace plat::ui {

enum class AlertStyle { Warning, Informational, Critical };

// A picture shown below the texts of an alert (an application image, see Images.h). An
// unknown name leaves the area empty; the area keeps its size either way.
struct AlertImage {
    std::string name;
    int width = 200;
    int height = 200;
};

// One modal message dialog: a headline, a body text, a style and its buttons, left to right as
// given. The first button answers the Return key; Escape answers the button titled "取消" (or
// "Cancel"), else the last button.
struct Alert {
    std::string messageText;
    std::string informativeText;
    AlertStyle style = AlertStyle::Warning;
    std::vector<std::string> buttons;
    std::optional<AlertImage> accessoryImage;
    // Not empty: an unchecked check box of this title below the texts (see
    // beginSheetWithCheckbox).
    std::string checkboxTitle;
};

// Index of the button that answers Escape (see Alert).
int cancelButtonIndex(const Alert& alert);

// The dialog that shows an Alert (made by the runner; tests build one to look at it).
class AlertDialog : public QDialog {
  public:
    explicit AlertDialog(const Alert& alert, QWidget* parent = nullptr);
    // The button pressed (or answered by Return / Escape), -1 while none.
    int answer() const { return answer_; }
    QPushButton* button(int index) const;
    // Whether the check box (if any) is checked.
    bool checked() const;

  protected:
    void reject() override;

  private:
    Alert alert_;
    std::vector<QPushButton*> buttons_;
    QCheckBox* checkbox_ = nullptr;
    int answer_ = -1;
};

// Runs dialogs. Application code never runs a dialog or a nested event loop itself: it goes
// through these functions, which tests script (see testing/DialogScript.h). Main thread only.
//
// runModal shows the alert application-modal and returns the index of the pressed button
// once it was pressed (the running program keeps serving the main queue meanwhile).
// beginSheet shows it window-modal on `window` (application-modal when window is null) and
// returns at once; `done` runs later on the main thread with the pressed button.
//
// Without a display server (QT_QPA_PLATFORM=offscreen) and without a script nobody could
// answer: the runner then reports the dialog as unanswered and stops the process at once
// instead of waiting forever.
int runModal(const Alert& alert);
void beginSheet(const Alert& alert, QWidget* window, std::function<void(int button)> done);
// The same for an alert with a check box (Alert::checkboxTitle): `done` also learns whether the
// box was checked when the button was pressed.
void beginSheetWithCheckbox(const Alert& alert, QWidget* window,
                            std::function<void(int button, bool checked)> done);

// Options of an open panel: which kinds of item may be chosen and where it starts.
struct OpenPanelOptions {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    // File name extensions without the dot ("png", "jpg"); empty: any file.
    std::vector<std::string> allowedFileTypes;
    std::string directory;  // empty: the user's home folder
    std::string title;
    std::string prompt;  // title of the confirming button
};

// Shows an open panel as a sheet on `window` (application-modal when null); `done` runs later
// on the main thread with ok = false when cancelled, else the chosen paths (absolute).
void beginOpenPanel(const OpenPanelOptions& options, QWidget* window,
                    std::function<void(bool ok, std::vector<std::string> paths)> done);

}  // namespace plat::ui
