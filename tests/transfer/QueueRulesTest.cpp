// The queue rules as a table: a state of the in-progress lists, one event, the state after it
// and the actions asked for, in order.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "transfer/VBTransferQueue.h"

namespace {

using Q = VBTransferQueue;
using E = Q::EventKind;

// Checks the transfer queue's rules by giving Q::handle a state and one event, then comparing the
// changed state and the returned actions with expected ones. Rows and actions are turned into
// short texts, so that a case reads as one line and a failure prints whole lists. The actions are
// compared and never carried out. The table covers uploads, which are direction 0, and a smaller
// test repeats some rules for downloads, direction 1. The last test compares an Add that sees a
// shortened list with an Add that sees everything.
constexpr int64_t N = VBTransmitStatusNew;
constexpr int64_t R = VBTransmitStatusRunning;
constexpr int64_t W = VBTransmitStatusWaiting;
constexpr int64_t P = VBTransmitStatusPaused;
constexpr int64_t F = VBTransmitStatusFailed;
constexpr int64_t D = VBTransmitStatusFinished;

// A row as "<id>:<status>/<lastStatus>[*]" (* when isFalseWait), e.g. "2:W/R*".
Q::Row row(const std::string& text) {
    // Maps a status letter to its constant. An unknown letter marks the test as failed but does
    // not stop it: the row goes on as N, so the comparisons after it may fail as well.
    auto code = [](char c) -> int64_t {
        switch (c) {
            case 'N':
                return N;
            case 'R':
                return R;
            case 'W':
                return W;
            case 'P':
                return P;
            case 'F':
                return F;
            case 'D':
                return D;
        }
        ADD_FAILURE() << "bad status " << c;
        return N;
    };
    Q::Row r;
    // The letters are found by their distance from the colon, so ids may have several digits. In
    // "12:P/W" the colon is at 2, the status at 3 and the last status at 5. The text must have the
    // colon and both letters.
    const auto colon = text.find(':');
    r.id = std::stoul(text.substr(0, colon));
    r.status = code(text[colon + 1]);
    r.lastStatus = code(text[colon + 3]);
    // The star counts only as the very last character: "2:W/R*" sets the flag, "2:W/R" leaves it
    // off.
    r.isFalseWait = text.back() == '*';
    return r;
}

// The reverse of row(): a text parsed by row() and written here comes back the same, which lets
// the tests compare lists as texts.
std::string text(const Q::Row& r) {
    // The status value is itself the index into this string, so the letters must stand in the
    // numeric order of the statuses: New is 0, Running 1, Waiting 2, Paused 3, Failed 4 and
    // Finished 5. Renumbering the statuses means reordering the letters.
    const char* codes = "NRWPFD";
    std::string s = std::to_string(r.id) + ":" + codes[r.status] + "/" + codes[r.lastStatus];
    return r.isFalseWait ? s + "*" : s;
}

std::string text(const std::vector<Q::Row>& rows) {
    std::string s;
    for (const auto& r : rows) {
        // The space goes before every row but the first, so an empty list becomes "" and matches a
        // case that expects no rows.
        if (!s.empty()) {
            s += ' ';
        }
        s += text(r);
    }
    return s;
}

// Splits at white space and parses each piece, so "" gives an empty list and extra blanks do no
// harm. The order of the text is the order of the queue, with the head first.
std::vector<Q::Row> rows(const std::string& list) {
    std::vector<Q::Row> out;
    std::istringstream in(list);
    for (std::string item; in >> item;) {
        out.push_back(row(item));
    }
    return out;
}

// An action as "<kind>[ <row>][ ><other>][ <seconds>s][ !][ <event>]" (! when the flag is set).
std::string text(const Q::Action& a) {
    std::ostringstream s;
    s << Q::name(a.kind);
    // The direction is written for Changed alone, even when it is 0. For the other kinds a wrong
    // direction would not show in the text, so these tests do not check it there.
    if (a.kind == Q::ActionKind::Changed) {
        s << " " << a.dir;
    }
    // Id 0 stands for no row and is left out, as it is for other below. Rows in the cases
    // therefore need ids from 1 up.
    if (a.row) {
        s << " " << a.row;
    }
    if (a.other) {
        s << " >" << a.other;
    }
    if (a.seconds != 0) {
        // The stream's default format drops trailing zeros: 3 becomes "3s" and 1.5 becomes "1.5s".
        // Expected texts must be written the same way.
        s << " " << a.seconds << "s";
    }
    if (a.flag) {
        s << " !";
    }
    // Names the event that is to be fed back later, as in "FeedLater 3s BusyDue". Other kinds have
    // no event in their text.
    if (a.kind == Q::ActionKind::FeedLater) {
        s << " " << Q::name(a.event);
    }
    return s.str();
}

// One line of the table. Designated initialisers must keep the order of the members, and a member
// that is left out takes its default. That matters for the expected values: a case that does not
// name them still checks them, against an empty list, no actions, false or 0.
struct Case {
    const char* name;
    const char* before;  // the uploads list (the direction of every event here)
    E event;
    // Stays 0 for events that concern no single row, such as Restored, CancelAll or BusyDue.
    Q::RowId row = 0;
    // Goes into the event as it is, and its meaning depends on the kind: for PauseForAll false
    // pauses and true starts, for PauseCertain true says that the pause is part of a pause-all.
    bool flag = false;
    const char* after = "";  // the uploads list after the event
    // An empty list expects that nothing is asked for; it does not mean that the actions go
    // unchecked.
    std::vector<std::string> actions = {};
    // The flags before and after, the downloads list, the clock, and the event's row when it is
    // in no list.
    bool allPaused = false;
    // Must be named when the flag should survive the event. The case for ResumeAll sets allPaused
    // and leaves this one out, and so expects the flag to be cleared.
    bool allPausedAfter = false;
    bool autoShutDown = false;
    bool autoShutDownAfter = false;
    bool shutdownPending = false;
    // True in the case where the last row finishes with autoShutDown on, and false after each
    // ShutDownDue, whether or not the power goes off.
    bool shutdownPendingAfter = false;
    // Seconds on the same clock as busyUntil. A Restart at 5 shows the indicator for 1 s, so
    // busyUntil becomes 6. A BusyDue at 1.5 with busyUntil at 3 is too early and changes nothing;
    // at 3 it dismisses the indicator and sets busyUntil to 0.
    double now = 0;
    double busyUntil = 0;
    double busyUntilAfter = 0;
    // This list is expected to come out as it went in. It still matters to the shut-down rule: one
    // row "9:R/N" here keeps the last finished upload from asking for the shut-down.
    const char* downloads = "";
    const char* detached = "";
    const char* detachedAfter = "";
};

// The cases do not depend on each other, since each builds its own state. To read one, take "1:D/R
// 2:P/W 3:W/N" with row 1 finished: row 1 leaves the list, the paused row 2 is passed over, and
// row 3, the first waiting one, becomes R and gets StartTransfer. A pushed-back row such as
// "2:W/R*" is treated differently: it loses its star but stays W, and PostWaitToResume is asked
// for. Its change to R belongs to the later WaitToResume event, which has a case of its own.
TEST(QueueRules, Transitions) {
    // clang-format off
    const std::vector<Case> cases = {
        // --- adding ---
        {.name = "added to an empty list it runs", .before = "", .event = E::Add, .row = 1,
         .after = "1:R/N",
         .actions = {"SectionActive", "Changed 0", "Display 1", "StartTransfer 1"}},
        {.name = "added behind a running row it waits", .before = "1:R/N", .event = E::Add,
         .row = 2, .after = "1:R/N 2:W/N", .actions = {"SectionActive", "Changed 0", "Display 2"}},
        {.name = "added behind paused rows only it waits", .before = "1:P/R 2:P/W",
         .event = E::Add, .row = 3, .after = "1:P/R 2:P/W 3:W/N",
         .actions = {"SectionActive", "Changed 0", "Display 3"}},
        {.name = "added behind failed rows only it runs", .before = "1:F/R 2:F/R",
         .event = E::Add, .row = 3, .after = "1:F/R 2:F/R 3:R/N",
         .actions = {"SectionActive", "Changed 0", "Display 3", "StartTransfer 3"}},
        {.name = "added during a pause-all of an empty list it runs", .before = "",
         .event = E::Add, .row = 1, .after = "1:R/N",
         .actions = {"SectionActive", "Changed 0", "Display 1", "StartTransfer 1"},
         .allPaused = true, .allPausedAfter = true},

        // --- the list built from its records: only the running row starts ---
        {.name = "a restored list starts its running row", .before = "1:P/W 2:R/W 3:W/N",
         .event = E::Restored, .after = "1:P/W 2:R/W 3:W/N", .actions = {"StartTransfer 2 !"}},
        {.name = "a restored list without a running row starts nothing",
         .before = "1:P/R 2:W/N", .event = E::Restored, .after = "1:P/R 2:W/N"},
        {.name = "a restored empty list starts nothing", .before = "", .event = E::Restored},

        // --- completion ---
        {.name = "a finished head hands on to the first waiting row",
         .before = "1:D/R 2:P/W 3:W/N", .event = E::Finished, .row = 1, .after = "2:P/W 3:R/N",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "Display 3",
                     "StartTransfer 3", "Changed 0", "AddCompleted 1", "Changed 2", "Changed 0"}},
        {.name = "a pushed-back row resumes instead of starting afresh",
         .before = "1:D/R 2:W/R*", .event = E::Finished, .row = 1, .after = "2:W/R",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "PostWaitToResume 2",
                     "Changed 0", "AddCompleted 1", "Changed 2", "Changed 0"}},
        {.name = "during a pause-all nothing starts after a completion", .before = "1:D/R 2:W/N",
         .event = E::Finished, .row = 1, .after = "2:W/N",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "AddCompleted 1",
                     "Changed 2", "Changed 0"},
         .allPaused = true, .allPausedAfter = true},
        {.name = "the last finished row empties the list and asks for the shut-down",
         .before = "1:D/R", .event = E::Finished, .row = 1, .after = "",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "AddCompleted 1",
                     "Changed 2", "Changed 0", "ListEmptied", "SectionEmpty", "Changed 0",
                     "FeedLater 5s ShutDownDue"},
         .autoShutDown = true, .autoShutDownAfter = true, .shutdownPendingAfter = true},
        {.name = "no shut-down while the other list has rows", .before = "1:D/R",
         .event = E::Finished, .row = 1, .after = "",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "AddCompleted 1",
                     "Changed 2", "Changed 0", "ListEmptied", "SectionEmpty", "Changed 0"},
         .autoShutDown = true, .autoShutDownAfter = true, .downloads = "9:R/N"},
        {.name = "a failed row stays and the next runs", .before = "1:F/R 2:W/N",
         .event = E::Failed, .row = 1, .after = "1:F/R 2:R/N",
         .actions = {"DismissBusy", "Display 2", "StartTransfer 2", "Changed 0", "Changed 0"}},
        {.name = "a finished row no longer listed only loses its record", .before = "2:W/N",
         .event = E::Finished, .row = 1, .after = "2:W/N",
         .actions = {"DismissBusy", "DeleteRecord 1"}},
        {.name = "a completion takes the busy indicator away", .before = "1:D/R",
         .event = E::Finished, .row = 1, .after = "",
         .actions = {"DismissBusy", "DeleteRecord 1", "Forget 1", "AddCompleted 1",
                     "Changed 2", "Changed 0", "ListEmptied", "SectionEmpty", "Changed 0"},
         .now = 2, .busyUntil = 3, .busyUntilAfter = 0},

        // --- move up (the row is already running) ---
        {.name = "moving up the row behind the running one pushes that one back",
         .before = "1:R/N 2:R/W", .event = E::MoveUp, .row = 2, .after = "2:R/W 1:W/R*",
         .actions = {"ShowBusy 3s !", "FeedLater 3s BusyDue", "StoreHeadPosition 2 >1",
                     "PostChangeToWait 1", "Changed 0"},
         .busyUntilAfter = 3},
        {.name = "a running row further back is pushed back too",
         .before = "1:R/N 2:P/R 3:R/P", .event = E::MoveUp, .row = 3,
         .after = "3:R/P 1:W/R* 2:P/R",
         .actions = {"ShowBusy 3s !", "FeedLater 3s BusyDue", "StoreHeadPosition 3 >1",
                     "PostChangeToWait 1", "Changed 0"},
         .busyUntilAfter = 3},
        {.name = "with nothing else running nothing is pushed back", .before = "1:P/R 2:R/W",
         .event = E::MoveUp, .row = 2, .after = "2:R/W 1:P/R",
         .actions = {"ShowBusy 3s !", "FeedLater 3s BusyDue", "StoreHeadPosition 2 >1",
                     "Changed 0"},
         .busyUntilAfter = 3},

        // --- single pause (the row has paused itself) ---
        {.name = "a pause hands on to the first waiting row", .before = "1:P/R 2:W/N 3:W/N",
         .event = E::PauseCertain, .row = 1, .after = "2:R/N 1:P/R 3:W/N",
         .actions = {"ShowBusy 1s", "FeedLater 1s BusyDue", "StoreHeadPosition 2 >1",
                     "Display 2", "StartTransfer 2", "Changed 0"},
         .busyUntilAfter = 1},
        {.name = "a pause hands on to a pushed-back row by resuming it",
         .before = "1:P/R 2:W/R*", .event = E::PauseCertain, .row = 1, .after = "2:W/R 1:P/R",
         .actions = {"ShowBusy 1s", "FeedLater 1s BusyDue", "StoreHeadPosition 2 >1",
                     "PostWaitToResume 2", "Changed 0"},
         .busyUntilAfter = 1},
        {.name = "with none waiting the paused row goes to the tail", .before = "1:P/R 2:P/W",
         .event = E::PauseCertain, .row = 1, .after = "2:P/W 1:P/R",
         .actions = {"ShowBusy 1s", "FeedLater 1s BusyDue", "Changed 0"},
         .busyUntilAfter = 1},
        {.name = "a pause within a pause-all only shows the indicator",
         .before = "1:P/R 2:W/N", .event = E::PauseCertain, .row = 1, .flag = true,
         .after = "1:P/R 2:W/N", .actions = {"ShowBusy 1s", "FeedLater 1s BusyDue"},
         .busyUntilAfter = 1},

        // --- removal ---
        {.name = "removing the head starts the next", .before = "1:R/N 2:W/N",
         .event = E::Remove, .row = 1, .after = "2:R/N",
         .actions = {"DeleteRecord 1", "Forget 1", "SectionActive", "Changed 0", "Display 2",
                     "StartTransfer 2", "Changed 0"}},
        {.name = "removing a row behind the head starts nothing",
         .before = "1:P/R 2:W/N 3:W/N", .event = E::Remove, .row = 2, .after = "1:P/R 3:W/N",
         .actions = {"DeleteRecord 2", "Forget 2", "SectionActive", "Changed 0"}},
        {.name = "removing the head during a pause-all starts nothing",
         .before = "1:P/R 2:W/N", .event = E::Remove, .row = 1, .after = "2:W/N",
         .actions = {"DeleteRecord 1", "Forget 1", "SectionActive", "Changed 0"},
         .allPaused = true, .allPausedAfter = true},
        {.name = "removing the last row empties the list a second later", .before = "1:R/N",
         .event = E::Remove, .row = 1, .after = "",
         .actions = {"DeleteRecord 1", "Forget 1", "Changed 0", "FeedLater 1s EmptyDue"}},
        {.name = "the list still empty a second later shows no transfers", .before = "",
         .event = E::EmptyDue, .after = "", .actions = {"SectionEmpty", "Changed 0"}},
        {.name = "a row added within that second keeps the list", .before = "1:R/N",
         .event = E::EmptyDue, .after = "1:R/N"},

        // --- whole direction ---
        {.name = "cancel all forgets every row and ends the pause-all",
         .before = "1:R/N 2:P/W", .event = E::CancelAll, .after = "",
         .actions = {"Forget 1", "Forget 2", "SectionEmpty", "Changed 0", "CancelCleanUp"},
         .allPaused = true},
        {.name = "pause all writes the rows back two seconds later", .before = "1:R/N",
         .event = E::PauseAll, .after = "1:R/N", .actions = {"WriteBackLater 2s"},
         .allPausedAfter = true},
        {.name = "start all ends the pause-all", .before = "1:P/R", .event = E::ResumeAll,
         .after = "1:P/R", .allPaused = true},

        // --- shut-down and the busy indicator ---
        {.name = "the shut-down runs when still wanted and both lists are still empty",
         .before = "", .event = E::ShutDownDue, .after = "", .actions = {"PowerOff"},
         .autoShutDown = true, .shutdownPending = true},
        {.name = "no shut-down when the box was unticked meanwhile", .before = "",
         .event = E::ShutDownDue, .after = "", .shutdownPending = true},
        {.name = "no shut-down when a transfer was added meanwhile", .before = "1:R/N",
         .event = E::ShutDownDue, .after = "1:R/N", .autoShutDown = true,
         .autoShutDownAfter = true, .shutdownPending = true},
        {.name = "a 1 s indicator does not cut a 3 s one short", .before = "",
         .event = E::BusyDue, .after = "", .now = 1.5, .busyUntil = 3, .busyUntilAfter = 3},
        {.name = "the indicator goes at its last deadline", .before = "", .event = E::BusyDue,
         .after = "", .actions = {"DismissBusy"}, .now = 3, .busyUntil = 3},
        {.name = "a restart shows the indicator over the list", .before = "",
         .event = E::Restart, .after = "", .actions = {"ShowBusy 1s", "FeedLater 1s BusyDue"},
         .now = 5, .busyUntilAfter = 6},

        // --- a row's buttons ---
        {.name = "start on a paused row runs it a second later and moves it up",
         .before = "1:R/N 2:P/R", .event = E::StartClicked, .row = 2, .after = "1:R/N 2:R/P",
         .actions = {"StartTransferLater 2 1s", "ShowRunning 2", "PostShiftUp 2"}},
        {.name = "start on a waiting row starts the head three seconds later",
         .before = "1:R/N 2:W/N", .event = E::StartClicked, .row = 2, .after = "1:R/N 2:R/W",
         .actions = {"StartTransferLater 3s", "ShowRunning 2", "PostShiftUp 2"}},
        {.name = "start on a running or failed row does nothing", .before = "1:R/N 2:F/R",
         .event = E::StartClicked, .row = 2, .after = "1:R/N 2:F/R"},
        {.name = "pause on a running row pauses its transfer and hands on",
         .before = "1:R/N 2:W/N", .event = E::PauseClicked, .row = 1, .after = "1:P/R 2:W/N",
         .actions = {"PauseTransfer 1", "HoldPauseButton 1 1.5s", "RefreshPausedLater 1 1.5s",
                     "ShowPaused 1", "PostPauseCertain 1"}},
        {.name = "pause on a waiting row pauses it", .before = "1:R/N 2:W/N",
         .event = E::PauseClicked, .row = 2, .after = "1:R/N 2:P/W", .actions = {"ShowPaused 2"}},
        {.name = "resuming a paused row while another runs makes it wait",
         .before = "1:R/N 2:P/R", .event = E::PauseClicked, .row = 2, .after = "1:R/N 2:W/P",
         .actions = {"ShowWaiting 2"}},
        {.name = "resuming a paused row with nothing running restarts it",
         .before = "1:P/W 2:P/R", .event = E::PauseClicked, .row = 2, .after = "1:P/W 2:R/P",
         .actions = {"StartTransfer 2", "HoldPauseButton 2 1.5s", "PostRestart 2 !",
                     "ShowRunning 2"}},
        {.name = "resuming a row paused while waiting starts it without a restart notice",
         .before = "1:P/W", .event = E::PauseClicked, .row = 1, .after = "1:R/P",
         .actions = {"StartTransfer 1", "ShowRunning 1"}},
        {.name = "a restored row paused without a write-back ignores its pause button",
         .before = "1:P/N", .event = E::PauseClicked, .row = 1, .after = "1:P/N"},

        // --- pause-all (flag false) and start-all (flag true) as a row sees them ---
        {.name = "pause-all pauses a running row and says so", .before = "1:R/N",
         .event = E::PauseForAll, .row = 1, .after = "1:P/R",
         .actions = {"PauseTransfer 1", "ShowPaused 1", "RefreshPausedLater 1 1.5s",
                     "PostPauseCertain 1 !"}},
        {.name = "pause-all pauses a waiting upload", .before = "1:R/N 2:W/N",
         .event = E::PauseForAll, .row = 2, .after = "1:R/N 2:P/W", .actions = {"ShowPaused 2"}},
        {.name = "start-all starts a restored head row when nothing runs",
         .before = "1:P/N 2:P/N", .event = E::PauseForAll, .row = 1, .flag = true,
         .after = "1:R/P 2:P/N", .actions = {"StartTransfer 1", "ShowRunning 1"}},
        {.name = "start-all restarts a head row paused while running", .before = "1:P/R",
         .event = E::PauseForAll, .row = 1, .flag = true, .after = "1:R/P",
         .actions = {"StartTransfer 1", "PostRestart 1", "ShowRunning 1"}},
        {.name = "start-all makes a row behind the head wait", .before = "1:P/N 2:P/R",
         .event = E::PauseForAll, .row = 2, .flag = true, .after = "1:P/N 2:W/P",
         .actions = {"ShowWaiting 2"}},
        {.name = "start-all starts the waiting head upload", .before = "1:W/N",
         .event = E::PauseForAll, .row = 1, .flag = true, .after = "1:R/P",
         .actions = {"StartTransfer 1", "PostRestart 1", "ShowRunning 1"}},
        {.name = "start-all leaves a running row alone", .before = "1:R/N",
         .event = E::PauseForAll, .row = 1, .flag = true, .after = "1:R/N"},
        {.name = "pause-all leaves a paused row alone", .before = "1:P/R",
         .event = E::PauseForAll, .row = 1, .after = "1:P/R"},

        // --- a row pushed back and resumed, errors, the network ---
        {.name = "a pushed-back row pauses its transfer and holds its start button",
         .before = "1:R/W 2:R/N", .event = E::ChangeToWait, .row = 2, .after = "1:R/W 2:W/R*",
         .actions = {"PauseTransfer 2", "HoldStartButton 2 6s", "ShowWaiting 2"}},
        {.name = "a pushed-back row resumes with a restart notice", .before = "1:W/R",
         .event = E::WaitToResume, .row = 1, .after = "1:R/W",
         .actions = {"StartTransfer 1", "PostRestart 1", "ShowRunning 1"}},
        {.name = "a row that was not running ignores the resume", .before = "1:W/N",
         .event = E::WaitToResume, .row = 1, .after = "1:W/N"},
        {.name = "a lost network pauses the row", .before = "1:R/N", .event = E::NetworkLost,
         .row = 1, .after = "1:P/R", .actions = {"ShowPaused 1"}},
        {.name = "any other error fails the row and says so", .before = "1:R/N",
         .event = E::TransferFailed, .row = 1, .after = "1:F/R", .actions = {"PostFinished 1"}},
        {.name = "the network back restarts the row paused by it", .before = "1:P/R",
         .event = E::NetworkBack, .row = 1, .after = "1:R/P",
         .actions = {"StartTransfer 1", "HoldPauseButton 1 1.5s", "PostRestart 1 !",
                     "ShowRunning 1"}},
        {.name = "the network back leaves running rows alone", .before = "1:R/N",
         .event = E::NetworkBack, .row = 1, .after = "1:R/N"},
        {.name = "a row outside its list still follows its buttons", .before = "1:R/N",
         .event = E::PauseClicked, .row = 7, .after = "1:R/N", .actions = {"ShowWaiting 7"},
         .detached = "7:P/W", .detachedAfter = "7:W/P"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The table shares one set of checks, so without the name a failure would not tell which
        // case it came from.
        SCOPED_TRACE(c.name);
        Q::State s;
        s.lists[0] = rows(c.before);
        s.lists[1] = rows(c.downloads);
        // Set for uploads alone. The flag of direction 1 keeps its default and is not compared
        // after the event.
        s.allPaused[0] = c.allPaused;
        s.autoShutDown = c.autoShutDown;
        s.shutdownPending = c.shutdownPending;
        s.busyUntil = c.busyUntil;
        // row() needs a colon and letters, so an empty text must not reach it. Without a detached
        // row the state keeps its default one.
        if (*c.detached) {
            s.detached = row(c.detached);
        }
        Q::Event e;
        e.kind = c.event;
        // Fixed for the whole table, which is why before and after are the uploads list and
        // "Changed 0" names the list of the event.
        e.dir = 0;
        e.row = c.row;
        e.flag = c.flag;
        e.now = c.now;
        std::vector<std::string> got;
        // handle() works on s in place and returns the actions in order. From here on s is the
        // state after the event, so anything needed from before it has to come from c.
        for (const auto& a : Q::handle(s, e)) {
            got.push_back(text(a));
        }
        EXPECT_EQ(text(s.lists[0]), c.after);
        // Compares number, order and text of the actions, so one action too many or two swapped
        // ones fail the case.
        EXPECT_EQ(got, c.actions);
        // The expected side is parsed and written again, so both sides have the same spacing
        // however the case spells the list.
        EXPECT_EQ(text(s.lists[1]), text(rows(c.downloads))) << "the other list is untouched";
        EXPECT_EQ(s.allPaused[0], c.allPausedAfter);
        EXPECT_EQ(s.autoShutDown, c.autoShutDownAfter);
        EXPECT_EQ(s.shutdownPending, c.shutdownPendingAfter);
        // Allows for rounding, as the deadline is a sum of the clock and the indicator's time.
        EXPECT_DOUBLE_EQ(s.busyUntil, c.busyUntilAfter);
        // With no detachedAfter both sides are empty and the detached row is not looked at. A case
        // that sets detached has to name detachedAfter too if the row is to be checked.
        EXPECT_EQ(*c.detachedAfter ? text(s.detached) : "", c.detachedAfter);
    }
}

// Downloads follow the same rules in their own list; only a waiting download ignores a
// pause-all or start-all (the queue starts it).
TEST(QueueRules, DownloadsKeepToTheirOwnList) {
    Q::State s;
    s.lists[0] = rows("1:R/N");
    // The head of the downloads runs and a second row waits, next to an upload that runs as well,
    // so a mix-up of the two lists would show.
    s.lists[1] = rows("5:R/N 6:W/N");
    Q::Event e;
    e.dir = 1;
    e.kind = E::PauseForAll;
    e.row = 6;
    // The same event on a waiting upload gives "2:P/W" and ShowPaused in the table. Here no action
    // may come back, and the check on the list below shows that row 6 was still waiting.
    EXPECT_TRUE(Q::handle(s, e).empty());
    // State and event are used again, with dir still 1. Removing row 5, the head, hands on to row
    // 6.
    e.kind = E::Remove;
    e.row = 5;
    std::vector<std::string> got;
    for (const auto& a : Q::handle(s, e)) {
        got.push_back(text(a));
    }
    // The last status is still N. Had the pause-all touched row 6 first, it would not have been a
    // waiting row ready to start here.
    EXPECT_EQ(text(s.lists[1]), "6:R/N");
    EXPECT_EQ(text(s.lists[0]), "1:R/N");
    // The same actions as for removing the head of the uploads, but Changed carries direction 1.
    EXPECT_EQ(got,
              (std::vector<std::string>{"DeleteRecord 5", "Forget 5", "SectionActive", "Changed 1",
                                        "Display 6", "StartTransfer 6", "Changed 1"}));
}

// The list controller feeds an Add with only the head rows addScope() names (and no rows of the
// other list), then appends the new row to the whole list. For every list, in both directions
// and with the flags set or not, that must give the same actions and the same lists as the
// Add fed the whole state; and a run of such adds must build the same list as whole-state adds.
TEST(QueueRules, AddSeesOnlyItsScope) {
    // What an Add does depends on the rows already there: behind failed rows alone the new row
    // runs, behind a running or a paused one it waits. Several lists therefore begin with failed
    // rows and have others behind them. A scope cut too short there could look like a list of
    // failed rows and start a row that should wait. The other lists have one row of a kind, or a
    // mix with a pushed-back row.
    const std::vector<const char*> lists = {
        "",
        "1:R/N",
        "1:W/N",
        "1:P/R",
        "1:F/R",
        "1:F/R 2:F/R",
        "1:F/R 2:W/N 3:F/R",
        "1:F/R 2:F/N 3:P/W 4:R/N",
        "1:P/W 2:F/R",
        "1:R/N 2:W/N 3:W/R* 4:P/W 5:F/R",
    };
    for (const char* list : lists) {
        // Ten lists, two directions and two flag settings give 40 combinations, each with fresh
        // states.
        for (int dir : {0, 1}) {
            for (bool flags : {false, true}) {
                SCOPED_TRACE(std::string(list) + " dir " + std::to_string(dir) +
                             (flags ? " flags" : ""));
                Q::State whole;
                whole.lists[static_cast<size_t>(dir)] = rows(list);
                // The other list gets a running and a waiting row. The shortened state has that
                // list empty, so equal results show that an Add does not depend on it.
                whole.lists[static_cast<size_t>(1 - dir)] = rows("7:R/N 8:W/N");
                whole.allPaused = {flags, flags};
                whole.autoShutDown = flags;
                whole.shutdownPending = flags;
                // With the event at 1, a deadline of 3 is an indicator that is still showing. Both
                // states must end with the same deadline.
                whole.busyUntil = flags ? 3 : 0;
                // Copied before any event is handled, so the two states differ just by the rows
                // that are cut below.
                Q::State scoped = whole;
                // A reference into scoped, not a copy: after the event it shows what the rule made
                // of the shortened list, the new row included.
                auto& mine = scoped.lists[static_cast<size_t>(dir)];
                // This one has to be a copy, because the next line cuts the list and the rows
                // behind the scope are needed again for the rebuilt list.
                const auto all = mine;
                mine.resize(Q::addScope(all));
                scoped.lists[static_cast<size_t>(1 - dir)].clear();

                Q::Event e;
                e.kind = E::Add;
                e.dir = dir;
                // Not an id of either list, so the new row cannot be taken for one that is already
                // there.
                e.row = 99;
                e.now = 1;
                std::vector<std::string> want, got;
                for (const auto& a : Q::handle(whole, e)) {
                    want.push_back(text(a));
                }
                for (const auto& a : Q::handle(scoped, e)) {
                    got.push_back(text(a));
                }
                // Compared before the lists are put together, so a wrong decision by the rule
                // shows up apart from a wrong rebuild.
                EXPECT_EQ(got, want);
                // The scope as the rule left it, then the rows it did not see, then the new row.
                std::vector<Q::Row> rebuilt(mine.begin(), mine.end() - 1);
                // The size of rebuilt is also the position of the first row that the rule did not
                // see. If the scope of a five-row list were 1, rebuilt would hold 1 row here, rows
                // 2 to 5 would follow, and the new row would make 6.
                rebuilt.insert(rebuilt.end(), all.begin() + static_cast<long>(rebuilt.size()),
                               all.end());
                rebuilt.push_back(mine.back());
                // Equal texts also show that the Add on the whole state left the rows behind the
                // scope as they were, since those are taken from the untouched copy.
                EXPECT_EQ(text(rebuilt), text(whole.lists[static_cast<size_t>(dir)]));
                EXPECT_EQ(scoped.allPaused, whole.allPaused);
                EXPECT_EQ(scoped.autoShutDown, whole.autoShutDown);
                EXPECT_EQ(scoped.shutdownPending, whole.shutdownPending);
                // An exact comparison is enough, as both values come from the same input by the
                // same rule.
                EXPECT_EQ(scoped.busyUntil, whole.busyUntil);
            }
        }
    }
    // A run of adds, each fed its scope the way the list controller does.
    for (const char* start : {"", "1:F/R", "1:F/R 2:F/R", "1:P/W"}) {
        SCOPED_TRACE(start);
        Q::State whole;
        whole.lists[0] = rows(start);
        // Stands for the full list that the controller keeps. It is never given to handle(); it
        // changes only through the copy and the push_back at the end of each round.
        std::vector<Q::Row> incremental = whole.lists[0];
        // Six adds with ids 50 to 55, clear of the ids in the start lists. From the empty list the
        // result begins with "50:R/N 51:W/N".
        for (Q::RowId id = 50; id < 56; ++id) {
            // Here dir is left at its default, which has to be 0, since the lists that are filled
            // and read are those at index 0.
            Q::Event e;
            e.kind = E::Add;
            e.row = id;
            std::vector<std::string> want, got;
            for (const auto& a : Q::handle(whole, e)) {
                want.push_back(text(a));
            }
            // A new state for each add, so nothing but the scope is carried over from the round
            // before, while whole keeps everything. Equal actions show that the scope is enough.
            Q::State scoped;
            // The scope is worked out again in each round, because the row added last may change
            // how far it has to reach.
            scoped.lists[0].assign(
                incremental.begin(),
                incremental.begin() + static_cast<long>(Q::addScope(incremental)));
            for (const auto& a : Q::handle(scoped, e)) {
                got.push_back(text(a));
            }
            EXPECT_EQ(got, want);
            // Writes the rows of the scope back over the head of the full list, in case the rule
            // changed them. The last row is the new one and is left out, as it belongs at the tail
            // and not right behind the scope. With an empty scope nothing is copied.
            std::copy(scoped.lists[0].begin(), scoped.lists[0].end() - 1, incremental.begin());
            // Has to come after the copy and puts the new row behind the rows that the rule did
            // not see.
            incremental.push_back(scoped.lists[0].back());
        }
        // Checked once after the six adds, so a difference from an early round that stays in the
        // list is found here too.
        EXPECT_EQ(text(incremental), text(whole.lists[0]));
    }
}

}  // namespace
