#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"

class QWidget;

namespace plat::ui::testing {

// What a dialog showed, as the script saw it.
struct ShownDialog {
    enum class Kind { ModalAlert, SheetAlert, OpenPanel };
    Kind kind = Kind::ModalAlert;
    Alert alert;                   // alerts
    OpenPanelOptions panel;        // open panels
    QWidget* window = nullptr;     // the window a sheet or panel was attached to
    int answeredButton = -1;       // alerts: the button the script pressed
    bool answeredChecked = false;  // alerts with a check box: whether the script checked it
};

// Answers the dialogs of the code under test, in order, and records what they showed. While
// one exists, no real dialog is shown. Main thread only; at most one at a time.
//
//   plat::ui::testing::DialogScript dialogs;
//   dialogs.answer(0);                  // the next alert: its first button
//   runCodeThatAsks();
//   EXPECT_EQ(dialogs.shown().at(0).alert.messageText, "确定删除吗");
//
// A dialog that comes when no answer is queued (or an answer of the wrong kind) is a failure:
// `onUnanswered` is called with a description (default: print it and abort the process), the
// alert then gets -1 and a panel counts as cancelled, so nothing ever waits. Sheet and panel
// answers are delivered on the main queue (run it to see them), never inside the call.
class DialogScript {
  public:
    using Failure = std::function<void(const std::string& what)>;
    explicit DialogScript(Failure onUnanswered = {});
    ~DialogScript();
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    // The next alert (modal or sheet) answers with this button index (and, for an alert with a
    // check box, checks it first when `checkbox` is true).
    void answer(int button, bool checkbox = false);
    // The next alert answers with the button of this title (a failure when it has none).
    void answerTitled(std::string title);
    // The next open panel chooses these paths / is cancelled.
    void choosePaths(std::vector<std::string> paths);
    void cancelPanel();

    const std::vector<ShownDialog>& shown() const { return shown_; }
    // Headlines of the alerts shown so far.
    std::vector<std::string> messages() const;
    // Answers queued and not used yet.
    size_t pendingAnswers() const { return answers_.size(); }

    // Used by the runner.
    int takeAlert(ShownDialog::Kind kind, const Alert& alert, QWidget* window,
                  bool* checked = nullptr);
    bool takePanel(const OpenPanelOptions& options, QWidget* window,
                   std::vector<std::string>& paths);
    static DialogScript* current();

  private:
    struct Answer {
        enum class Kind { Button, Title, Paths, Cancel } kind;
        int button = -1;
        bool checkbox = false;
        std::string title;
        std::vector<std::string> paths;
    };
    void fail(const std::string& what);

    Failure onUnanswered_;
    std::deque<Answer> answers_;
    std::vector<ShownDialog> shown_;
    DialogScript* previous_ = nullptr;
};

}  // namespace plat::ui::testing
