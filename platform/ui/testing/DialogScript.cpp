/*
 * Plays queued answers back, first in first out, to the dialogs that ask for one, and records each
 * dialog. The newest script is the one current() returns. takeAlert() uses up button and title
 * answers, takePanel() path and cancel answers; problems go through fail(), after which both still
 * return a usable result if the failure handler returns.
 */
#include "platform/ui/testing/DialogScript.h"

#include <cstdio>
#include <cstdlib>

namespace plat::ui::testing {

namespace {
DialogScript* g_current = nullptr;
}

DialogScript::DialogScript(Failure onUnanswered) : onUnanswered_(std::move(onUnanswered)) {
    previous_ = g_current;
    g_current = this;
}

// Puts back the script that was current before, which is right only when nested scripts end in
// reverse order of creation.
DialogScript::~DialogScript() {
    g_current = previous_;
}

DialogScript* DialogScript::current() {
    return g_current;
}

void DialogScript::answer(int button, bool checkbox) {
    answers_.push_back({Answer::Kind::Button, button, checkbox, {}, {}});
}

void DialogScript::answerTitled(std::string title) {
    answers_.push_back({Answer::Kind::Title, -1, false, std::move(title), {}});
}

void DialogScript::choosePaths(std::vector<std::string> paths) {
    answers_.push_back({Answer::Kind::Paths, -1, false, {}, std::move(paths)});
}

void DialogScript::cancelPanel() {
    answers_.push_back({Answer::Kind::Cancel, -1, false, {}, {}});
}

std::vector<std::string> DialogScript::messages() const {
    std::vector<std::string> out;
    for (const auto& s : shown_) {
        if (s.kind != ShownDialog::Kind::OpenPanel) {
            out.push_back(s.alert.messageText);
        }
    }
    return out;
}

void DialogScript::fail(const std::string& what) {
    // A handler that returns lets the caller carry on with its fallback result; without a handler
    // the process ends here.
    if (onUnanswered_) {
        onUnanswered_(what);
        return;
    }
    std::fprintf(stderr, "DialogScript: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

int DialogScript::takeAlert(ShownDialog::Kind kind, const Alert& alert, QWidget* window,
                            bool* checked) {
    ShownDialog shown;
    shown.kind = kind;
    shown.alert = alert;
    shown.window = window;
    int button = -1;
    // Only peeks at the front: an answer meant for a panel stays queued, and pendingAnswers()
    // still counts it.
    if (answers_.empty() || (answers_.front().kind != Answer::Kind::Button &&
                             answers_.front().kind != Answer::Kind::Title)) {
        fail("alert \"" + alert.messageText + "\" / \"" + alert.informativeText +
             "\" came with no button answer queued");
    } else {
        Answer a = answers_.front();
        answers_.pop_front();
        if (a.kind == Answer::Kind::Title) {
            // The first of several equal titles wins. Without a match the button stays -1, and the
            // answer is used up all the same.
            for (size_t i = 0; i < alert.buttons.size(); ++i) {
                if (alert.buttons[i] == a.title) {
                    button = int(i);
                    break;
                }
            }
            if (button < 0) {
                fail("alert \"" + alert.messageText + "\" has no button \"" + a.title + "\"");
            }
        } else if (a.button < 0 || size_t(a.button) >= alert.buttons.size()) {
            // With two buttons, 0 and 1 are accepted; 2 or a negative index ends here and the
            // alert gets -1.
            fail("alert \"" + alert.messageText + "\" has no button " + std::to_string(a.button));
        } else {
            button = a.button;
        }
        // This failure does not undo the button found above: the alert still returns it, with the
        // check box reported as unchecked.
        if (a.checkbox && alert.checkboxTitle.empty()) {
            fail("alert \"" + alert.messageText + "\" has no check box to check");
        }
        shown.answeredChecked = a.checkbox && !alert.checkboxTitle.empty();
    }
    if (checked) {
        *checked = shown.answeredChecked;
    }
    shown.answeredButton = button;
    shown_.push_back(std::move(shown));
    return button;
}

bool DialogScript::takePanel(const OpenPanelOptions& options, QWidget* window,
                             std::vector<std::string>& paths) {
    ShownDialog shown;
    shown.kind = ShownDialog::Kind::OpenPanel;
    shown.panel = options;
    shown.window = window;
    // Recorded before the queue is looked at, so a panel without an answer is listed too. Alerts
    // are recorded last because their entry holds the answer.
    shown_.push_back(shown);
    if (answers_.empty() || (answers_.front().kind != Answer::Kind::Paths &&
                             answers_.front().kind != Answer::Kind::Cancel)) {
        fail("open panel \"" + options.title + "\" came with no choice queued");
        return false;
    }
    Answer a = answers_.front();
    answers_.pop_front();
    // On cancel, as on failure, the caller's paths stay untouched.
    if (a.kind == Answer::Kind::Cancel) {
        return false;
    }
    paths = std::move(a.paths);
    return true;
}

}  // namespace plat::ui::testing
