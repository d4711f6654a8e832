/*
 * Decides what happens to the two transfer lists, one per direction, when an event arrives.
 * handle() runs one Step, which changes the caller's State in place and returns an ordered list of
 * actions; no transfer, timer or window is touched here. Time comes in as the event's `now`, and a
 * delay goes out as a FeedLater action naming the event to feed back, whose handler checks the
 * state again. A row's `status` says what it does now and `lastStatus` what it did before, which
 * decides whether it is started or resumed.
 */
#include "transfer/VBTransferQueue.h"

#include <algorithm>

namespace {

using Q = VBTransferQueue;
using A = Q::ActionKind;
using E = Q::EventKind;

// All delays here are in seconds. This one lies between the removal of a list's last row and the
// EmptyDue check.
constexpr double kEmptyAfterRemoval = 1.0;
// The time left to call a shutdown off: ShutDownDue looks at the wish and at both lists again
// before it powers off.
constexpr double kShutDownDelay = 5.0;
constexpr double kWriteBackDelay = 2.0;
constexpr double kBusyPause = 1.0;
constexpr double kBusyMoveUp = 3.0;
constexpr double kPauseButtonHold = 1.5;
constexpr double kStartPausedDelay = 1.0;
constexpr double kStartWaitingDelay = 3.0;
constexpr double kStartButtonHold = 6.0;
// Timers fire at their deadline exactly; this covers the rounding of the caller's clock.
constexpr double kClockSlack = 1e-6;

// One event's work on the state, collecting the actions.
class Step {
  public:
    // Keeps references only, so a Step must not outlive the state and the event; handle() makes
    // one per event.
    Step(Q::State& s, const Q::Event& e) : s_(s), e_(e) {}

    std::vector<Q::Action> run();

  private:
    std::vector<Q::Row>& list() { return s_.lists[static_cast<size_t>(dirOf())]; }
    // Yields 0 or 1 whatever the event holds, so the index into `lists` and `allPaused` stays in
    // range.
    Q::Direction dirOf() const { return e_.dir == 1 ? 1 : 0; }
    int indexOf(Q::RowId id) {
        auto& l = list();
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].id == id) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // The event's row: in its list, or the detached one; null when neither.
    Q::Row* row() {
        // The pointer goes into the list's vector: adding, erasing or moving a row makes it stale.
        // Row id 0 stands for no row, so an event without a row does not match a detached row
        // whose id is 0 as well.
        const int i = indexOf(e_.row);
        if (i >= 0) {
            return &list()[static_cast<size_t>(i)];
        }
        return s_.detached.id == e_.row && e_.row != 0 ? &s_.detached : nullptr;
    }
    bool listHasRunningRow() {
        auto& l = list();
        return std::any_of(l.begin(), l.end(),
                           [](const Q::Row& r) { return r.status == VBTransmitStatusRunning; });
    }
    void act(A kind, Q::RowId r = 0, double seconds = 0, bool flag = false, Q::RowId other = 0) {
        Q::Action a;
        a.kind = kind;
        a.dir = dirOf();
        a.row = r;
        a.other = other;
        a.seconds = seconds;
        a.flag = flag;
        out_.push_back(a);
    }
    // Takes the section as an argument because the completed sections, 2 and 3, cannot come from
    // dirOf().
    void changed(Q::Direction section) {
        Q::Action a;
        a.kind = A::Changed;
        a.dir = section;
        out_.push_back(a);
    }
    void feedLater(E event, double seconds) {
        Q::Action a;
        a.kind = A::FeedLater;
        a.dir = dirOf();
        a.seconds = seconds;
        a.event = event;
        out_.push_back(a);
    }
    // `to` is clamped after the erase, so passing the old size means the end: with three rows,
    // moveTo(0, 3) erases one, clamps 3 to 2 and appends. References into the list name other rows
    // afterwards.
    void moveTo(size_t from, size_t to) {
        auto& l = list();
        Q::Row r = l[from];
        l.erase(l.begin() + static_cast<long>(from));
        l.insert(l.begin() + static_cast<long>(std::min(to, l.size())), r);
    }
    // A later, shorter call does not cut a longer one short. A move-up at 10 sets busyUntil to 13,
    // and a pause at 11 keeps it there, since 12 is less; the BusyDue at 12 then does nothing and
    // the one at 13 dismisses.
    void showBusy(double seconds, bool overOutline) {
        s_.busyUntil = std::max(s_.busyUntil, e_.now + seconds);
        act(A::ShowBusy, 0, seconds, overOutline);
        feedLater(E::BusyDue, seconds);
    }
    void dismissBusy() {
        // Zero makes BusyDue events that are still on their way do nothing.
        s_.busyUntil = 0;
        act(A::DismissBusy);
    }

    // --- the list's rules ---
    void add();
    void ended(bool finished);
    void startNext();
    void checkToAutoShutDown();
    void moveUp();
    void pauseCertain();
    void remove();
    void cancelAll();

    // --- a row's rules ---
    void startClicked();
    void pauseClicked();
    void pauseForAll(bool start);
    void changeToWait();
    void waitToResume();

    Q::State& s_;
    const Q::Event& e_;
    std::vector<Q::Action> out_;
};

std::vector<Q::Action> Step::run() {
    switch (e_.kind) {
        case E::Add:
            add();
            break;
        case E::Finished:
            ended(true);
            break;
        case E::Failed:
            ended(false);
            break;
        case E::MoveUp:
            moveUp();
            break;
        case E::PauseCertain:
            pauseCertain();
            break;
        case E::Remove:
            remove();
            break;
        case E::CancelAll:
            cancelAll();
            break;
        case E::PauseAll:
            // Only the flag is set here; the rows are paused by PauseForAll, one event per row.
            // While it is set, ended() and remove() do not start the next row.
            s_.allPaused[static_cast<size_t>(dirOf())] = true;
            act(A::WriteBackLater, 0, kWriteBackDelay);
            break;
        case E::ResumeAll:
            s_.allPaused[static_cast<size_t>(dirOf())] = false;
            break;
        case E::Restart:
            showBusy(kBusyPause, false);
            break;
        case E::AutoShutDown:
            // A countdown already running is not cancelled here; ShutDownDue reads this flag when
            // it arrives.
            s_.autoShutDown = e_.flag;
            break;
        case E::Restored:
            // The list as it was stored: its running row goes on (unless its transfer still
            // runs: the list was built again while the program ran).
            for (const Q::Row& r : list()) {
                if (r.status == VBTransmitStatusRunning) {
                    act(A::StartTransfer, r.id, 0, true);
                    break;
                }
            }
            break;
        case E::EmptyDue:
            // A row may have been added since the timer was set, and then the section stays
            // active.
            if (list().empty()) {
                act(A::SectionEmpty);
                changed(dirOf());
            }
            break;
        case E::ShutDownDue:
            // Cleared whatever the outcome, so that a later finish can begin a new countdown.
            s_.shutdownPending = false;
            // Still wanted, and still nothing to transfer.
            if (s_.autoShutDown && s_.lists[0].empty() && s_.lists[1].empty()) {
                s_.autoShutDown = false;
                act(A::PowerOff);
            }
            break;
        case E::BusyDue:
            if (s_.busyUntil > 0 && e_.now + kClockSlack >= s_.busyUntil) {
                dismissBusy();
            }
            break;
        case E::StartClicked:
            startClicked();
            break;
        case E::PauseClicked:
            pauseClicked();
            break;
        case E::PauseForAll:
            pauseForAll(e_.flag);
            break;
        case E::ChangeToWait:
            changeToWait();
            break;
        case E::WaitToResume:
            waitToResume();
            break;
        case E::NetworkLost:
            if (Q::Row* r = row()) {
                // Recorded as running so that NetworkBack, through pauseClicked(), accepts the row
                // and resumes it. No PostPauseCertain goes out, so losing the network does not
                // bring up the next row.
                r->lastStatus = VBTransmitStatusRunning;
                r->status = VBTransmitStatusPaused;
                act(A::ShowPaused, r->id);
            }
            break;
        case E::NetworkBack:
            // Uses the resume half of pauseClicked(): the row starts if no row of its list is
            // running, else it waits.
            if (Q::Row* r = row(); r && r->status == VBTransmitStatusPaused) {
                pauseClicked();
            }
            break;
        case E::TransferFailed:
            if (Q::Row* r = row()) {
                // Marks the row and reports it, no more. It stays in the list, and the next row is
                // started by ended() on the Failed event.
                r->lastStatus = VBTransmitStatusRunning;
                r->status = VBTransmitStatusFailed;
                act(A::PostFinished, r->id);
            }
            break;
    }
    // out_ is a member, so a plain return would copy it. The Step is spent after this.
    return std::move(out_);
}

// A new row runs when nothing of its list can run before it: the list is empty, or every row
// in it has failed. Otherwise it waits (paused rows too keep it waiting).
void Step::add() {
    auto& l = list();
    // Tested before the new row joins, and true for an empty list. [Failed, Failed] lets the new
    // row run; [Failed, Paused] makes it wait.
    const bool clear = std::all_of(
        l.begin(), l.end(), [](const Q::Row& r) { return r.status == VBTransmitStatusFailed; });
    Q::Row r;
    r.id = e_.row;
    r.status = clear ? VBTransmitStatusRunning : VBTransmitStatusWaiting;
    l.push_back(r);
    act(A::SectionActive);
    changed(dirOf());
    act(A::Display, r.id);
    if (clear) {
        act(A::StartTransfer, r.id);
    }
}

// Starts the first waiting row: one pushed back while running resumes its transfer, any other
// starts.
void Step::startNext() {
    for (Q::Row& r : list()) {
        if (r.status != VBTransmitStatusWaiting) {
            continue;
        }
        if (r.lastStatus == VBTransmitStatusRunning) {
            // The status stays Waiting here. waitToResume() sets it to Running, and only while
            // lastStatus is still Running, so that field must not be touched.
            r.isFalseWait = false;
            act(A::PostWaitToResume, r.id);
        } else {
            r.status = VBTransmitStatusRunning;
            act(A::Display, r.id);
            act(A::StartTransfer, r.id);
        }
        changed(dirOf());
        return;
    }
}

// Handles both ends of a transfer. A finished row leaves the list and joins the completed ones; a
// failed row keeps its place, and startNext() passes over it because it is not waiting. The next
// row is started in both cases unless the direction is paused as a whole.
void Step::ended(bool finished) {
    dismissBusy();
    if (finished) {
        // Done before the look-up, so the record goes even when the row is no longer in the list.
        act(A::DeleteRecord, e_.row);
    }
    const int i = indexOf(e_.row);
    if (i < 0) {
        return;
    }
    auto& l = list();
    if (finished) {
        l.erase(l.begin() + i);
        act(A::Forget, e_.row);
    }
    if (!s_.allPaused[static_cast<size_t>(dirOf())]) {
        startNext();
    }
    if (!finished) {
        changed(dirOf());
        return;
    }
    act(A::AddCompleted, e_.row);
    // The completed section of a direction is its number plus 2: a finished row of direction 1
    // changes section 3 and then section 1.
    changed(dirOf() + 2);
    changed(dirOf());
    if (l.empty()) {
        act(A::ListEmptied);
        act(A::SectionEmpty);
        changed(dirOf());
        checkToAutoShutDown();
    }
}

// Reached only when a finished row leaves its list empty. Both directions must be empty, so a
// failed or paused row left in either holds the shutdown back, and shutdownPending keeps a second
// countdown from starting beside the first.
void Step::checkToAutoShutDown() {
    if (!s_.autoShutDown || !s_.lists[0].empty() || !s_.lists[1].empty() || s_.shutdownPending) {
        return;
    }
    s_.shutdownPending = true;
    feedLater(E::ShutDownDue, kShutDownDelay);
}

// Puts the row at the head and sends other running rows back to waiting. It does not start the
// row: startClicked() has already marked it running and asked for its transfer. With [A running, B
// waiting], a start of B gives [A running, B running], and the move-up then gives [B running, A
// waiting].
void Step::moveUp() {
    showBusy(kBusyMoveUp, true);
    const int i = indexOf(e_.row);
    if (i < 0) {
        return;
    }
    auto& l = list();
    // Must come before the move, while front() is still the old head.
    act(A::StoreHeadPosition, e_.row, 0, false, l.front().id);
    moveTo(static_cast<size_t>(i), 0);
    // Every other running row goes back to waiting: one transfer per direction.
    for (size_t k = 1; k < l.size(); ++k) {
        Q::Row& other = l[k];
        if (other.status != VBTransmitStatusRunning) {
            continue;
        }
        // The row's fields are set at once, not when the posted change is handled, so the next
        // event already finds one running row. lastStatus Running makes startNext() resume this
        // row later instead of starting it.
        act(A::PostChangeToWait, other.id);
        other.lastStatus = VBTransmitStatusRunning;
        other.status = VBTransmitStatusWaiting;
        other.isFalseWait = true;
    }
    changed(dirOf());
}

// Fills the place of a row that was just paused. The first waiting row is started or resumed and
// goes to the head: [A paused, B paused, C waiting] becomes [C, A, B]. With no row waiting, the
// paused one goes to the end instead.
void Step::pauseCertain() {
    showBusy(kBusyPause, false);
    // pauseForAll() posts the flag as true and pauseClicked() as false. Without this return, a
    // pause-all would start a waiting row for each running row it pauses.
    if (e_.flag) {
        return;  // part of a pause-all
    }
    auto& l = list();
    for (size_t k = 0; k < l.size(); ++k) {
        Q::Row& w = l[k];
        if (w.status != VBTransmitStatusWaiting) {
            continue;
        }
        act(A::StoreHeadPosition, w.id, 0, false, l.front().id);
        if (w.lastStatus == VBTransmitStatusRunning) {
            w.isFalseWait = false;
            act(A::PostWaitToResume, w.id);
        } else {
            w.status = VBTransmitStatusRunning;
            act(A::Display, w.id);
            act(A::StartTransfer, w.id);
        }
        // Has to follow the last use of `w`, which refers to a slot of the list and not to the row
        // itself.
        moveTo(k, 0);
        changed(dirOf());
        return;
    }
    const int i = indexOf(e_.row);
    if (i >= 0) {
        moveTo(static_cast<size_t>(i), l.size());
        changed(dirOf());
    }
}

void Step::remove() {
    act(A::DeleteRecord, e_.row);
    const int i = indexOf(e_.row);
    if (i < 0) {
        return;
    }
    auto& l = list();
    l.erase(l.begin() + i);
    act(A::Forget, e_.row);
    if (!l.empty()) {
        act(A::SectionActive);
        changed(dirOf());
        if (!s_.allPaused[static_cast<size_t>(dirOf())] && i == 0) {
            startNext();
        }
        return;
    }
    changed(dirOf());
    // Unlike ended(), which reports the empty section at once, this waits a second and lets
    // EmptyDue look again.
    feedLater(E::EmptyDue, kEmptyAfterRemoval);
}

void Step::cancelAll() {
    // The ids are read before the list is cleared.
    for (const Q::Row& r : list()) {
        act(A::Forget, r.id);
    }
    list().clear();
    act(A::SectionEmpty);
    changed(dirOf());
    act(A::CancelCleanUp);
    // A flag left over from a pause-all would keep ended() from starting the next of the rows
    // added later.
    s_.allPaused[static_cast<size_t>(dirOf())] = false;
}

// --- a row's rules ---

void Step::startClicked() {
    Q::Row* r = row();
    if (!r) {
        return;
    }
    if (r->status == VBTransmitStatusPaused) {
        r->lastStatus = VBTransmitStatusPaused;
        r->status = VBTransmitStatusRunning;
        act(A::StartTransferLater, r->id, kStartPausedDelay);
    } else if (r->status == VBTransmitStatusWaiting) {
        r->lastStatus = VBTransmitStatusWaiting;
        r->status = VBTransmitStatusRunning;
        act(A::StartTransferLater, 0, kStartWaitingDelay);  // the list's head by then
    } else {
        return;
    }
    act(A::ShowRunning, r->id);
    act(A::PostShiftUp, r->id);
}

// The one button both pauses and resumes: a running or waiting row is paused, a paused one goes
// on. NetworkBack comes through here too.
void Step::pauseClicked() {
    Q::Row* r = row();
    if (!r) {
        return;
    }
    switch (r->status) {
        case VBTransmitStatusRunning:
            act(A::PauseTransfer, r->id);
            act(A::HoldPauseButton, r->id, kPauseButtonHold);
            act(A::RefreshPausedLater, r->id, kPauseButtonHold);
            r->lastStatus = VBTransmitStatusRunning;
            r->status = VBTransmitStatusPaused;
            act(A::ShowPaused, r->id);
            // The false flag tells pauseCertain() that a single row was paused, so another may
            // take its place. A waiting row paused below posts nothing, since it held no transfer.
            act(A::PostPauseCertain, r->id, 0, false);
            break;
        case VBTransmitStatusWaiting:
            r->lastStatus = VBTransmitStatusWaiting;
            r->status = VBTransmitStatusPaused;
            act(A::ShowPaused, r->id);
            break;
        case VBTransmitStatusPaused: {
            // Other values, such as VBTransmitStatusNew, leave the row paused; pauseForAll() takes
            // that one as waiting instead.
            if (r->lastStatus != VBTransmitStatusRunning &&
                r->lastStatus != VBTransmitStatusWaiting) {
                return;
            }
            if (listHasRunningRow()) {
                // With lastStatus at Paused, startNext() will start this row itself rather than
                // post a resume for it.
                r->lastStatus = VBTransmitStatusPaused;
                r->status = VBTransmitStatusWaiting;
                act(A::ShowWaiting, r->id);
                return;
            }
            // Read now because lastStatus is overwritten before it is needed.
            const bool wasRunning = r->lastStatus == VBTransmitStatusRunning;
            act(A::StartTransfer, r->id);
            r->lastStatus = VBTransmitStatusPaused;
            r->status = VBTransmitStatusRunning;
            if (wasRunning) {
                act(A::HoldPauseButton, r->id, kPauseButtonHold);
                act(A::PostRestart, r->id, 0, true);
            }
            act(A::ShowRunning, r->id);
            break;
        }
        default:
            break;
    }
}

// Applies a start-all (`start` true) or a pause-all to one row, so the result for a list depends
// on the rows handled before. A detached row has index -1 and never counts as the head.
void Step::pauseForAll(bool start) {
    Q::Row* r = row();
    if (!r) {
        return;
    }
    const int index = indexOf(e_.row);
    const bool upload = dirOf() == 0;
    switch (r->status) {
        case VBTransmitStatusRunning:
            if (start) {
                return;  // a start-all leaves running rows as they are
            }
            act(A::PauseTransfer, r->id);
            r->lastStatus = VBTransmitStatusRunning;
            r->status = VBTransmitStatusPaused;
            act(A::ShowPaused, r->id);
            act(A::RefreshPausedLater, r->id, kPauseButtonHold);
            act(A::PostPauseCertain, r->id, 0, true);
            break;
        case VBTransmitStatusWaiting:
            if (!upload) {
                return;  // waiting downloads are left to the queue
            }
            if (!start || index != 0) {
                r->lastStatus = VBTransmitStatusWaiting;
                r->status = VBTransmitStatusPaused;
                act(A::ShowPaused, r->id);
            } else {
                act(A::StartTransfer, r->id);
                act(A::PostRestart, r->id, 0, false);
                r->lastStatus = VBTransmitStatusPaused;
                r->status = VBTransmitStatusRunning;
                act(A::ShowRunning, r->id);
            }
            break;
        case VBTransmitStatusPaused: {
            if (!start) {
                return;  // a pause-all leaves paused rows as they are
            }
            // A row restored without a write-back (lastStatus 0) acts as one paused while
            // waiting.
            const int64_t last =
                r->lastStatus == VBTransmitStatusNew ? VBTransmitStatusWaiting : r->lastStatus;
            if (last != VBTransmitStatusRunning && last != VBTransmitStatusWaiting) {
                return;
            }
            // Only the head may start, and only when nothing runs. A start-all over [A paused, B
            // paused], both paused while waiting, sets A running at index 0; B at index 1 then
            // goes to waiting.
            if (index == 0 && !listHasRunningRow()) {
                act(A::StartTransfer, r->id);
                if (upload && last == VBTransmitStatusRunning) {
                    act(A::PostRestart, r->id, 0, false);
                }
                r->lastStatus = VBTransmitStatusPaused;
                r->status = VBTransmitStatusRunning;
                act(A::ShowRunning, r->id);
            } else {
                r->lastStatus = VBTransmitStatusPaused;
                r->status = VBTransmitStatusWaiting;
                act(A::ShowWaiting, r->id);
            }
            break;
        }
        default:
            break;
    }
}

// The transfer side of being pushed back: moveUp() has already set the same fields on a row in the
// list, and PauseTransfer here is what stops the transfer. lastStatus Running is what
// waitToResume() asks for later.
void Step::changeToWait() {
    Q::Row* r = row();
    if (!r) {
        return;
    }
    r->lastStatus = VBTransmitStatusRunning;
    r->status = VBTransmitStatusWaiting;
    act(A::PauseTransfer, r->id);
    r->isFalseWait = true;
    act(A::HoldStartButton, r->id, kStartButtonHold);
    act(A::ShowWaiting, r->id);
}

void Step::waitToResume() {
    Q::Row* r = row();
    // Only a row pushed back while running is resumed. lastStatus becomes Waiting below, so a
    // second event for the same row does nothing.
    if (!r || r->lastStatus != VBTransmitStatusRunning) {
        return;
    }
    act(A::StartTransfer, r->id);
    act(A::PostRestart, r->id, 0, false);
    r->lastStatus = VBTransmitStatusWaiting;
    r->status = VBTransmitStatusRunning;
    act(A::ShowRunning, r->id);
}

}  // namespace

std::vector<VBTransferQueue::Action> VBTransferQueue::handle(State& state, const Event& event) {
    return Step(state, event).run();
}

// How many rows from the front decide add()'s choice: up to and including the first that has not
// failed. An empty list gives 0, [Failed, Failed] gives 2, and [Failed, Waiting, Running] gives 2
// as well, since the row at index 1 already settles it.
size_t VBTransferQueue::addScope(const std::vector<Row>& list) {
    const auto open = std::find_if(list.begin(), list.end(),
                                   [](const Row& r) { return r.status != VBTransmitStatusFailed; });
    return open == list.end() ? list.size() : static_cast<size_t>(open - list.begin()) + 1;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name.
const char* VBTransferQueue::name(EventKind kind) {
    switch (kind) {
        case E::Add:
            return "Add";
        case E::Finished:
            return "Finished";
        case E::Failed:
            return "Failed";
        case E::MoveUp:
            return "MoveUp";
        case E::PauseCertain:
            return "PauseCertain";
        case E::Remove:
            return "Remove";
        case E::CancelAll:
            return "CancelAll";
        case E::PauseAll:
            return "PauseAll";
        case E::ResumeAll:
            return "ResumeAll";
        case E::Restart:
            return "Restart";
        case E::AutoShutDown:
            return "AutoShutDown";
        case E::Restored:
            return "Restored";
        case E::EmptyDue:
            return "EmptyDue";
        case E::ShutDownDue:
            return "ShutDownDue";
        case E::BusyDue:
            return "BusyDue";
        case E::StartClicked:
            return "StartClicked";
        case E::PauseClicked:
            return "PauseClicked";
        case E::PauseForAll:
            return "PauseForAll";
        case E::ChangeToWait:
            return "ChangeToWait";
        case E::WaitToResume:
            return "WaitToResume";
        case E::NetworkLost:
            return "NetworkLost";
        case E::NetworkBack:
            return "NetworkBack";
        case E::TransferFailed:
            return "TransferFailed";
    }
    // Reached only by a value that matches none of the cases.
    return "?";
}

// Built like the event names above: a new action kind needs its case here, or it comes out as "?".
const char* VBTransferQueue::name(ActionKind kind) {
    switch (kind) {
        case A::Display:
            return "Display";
        case A::StartTransfer:
            return "StartTransfer";
        case A::StartTransferLater:
            return "StartTransferLater";
        case A::PauseTransfer:
            return "PauseTransfer";
        case A::ShowRunning:
            return "ShowRunning";
        case A::ShowWaiting:
            return "ShowWaiting";
        case A::ShowPaused:
            return "ShowPaused";
        case A::HoldPauseButton:
            return "HoldPauseButton";
        case A::RefreshPausedLater:
            return "RefreshPausedLater";
        case A::HoldStartButton:
            return "HoldStartButton";
        case A::PostPauseCertain:
            return "PostPauseCertain";
        case A::PostShiftUp:
            return "PostShiftUp";
        case A::PostRestart:
            return "PostRestart";
        case A::PostWaitToResume:
            return "PostWaitToResume";
        case A::PostChangeToWait:
            return "PostChangeToWait";
        case A::PostFinished:
            return "PostFinished";
        case A::StoreHeadPosition:
            return "StoreHeadPosition";
        case A::DeleteRecord:
            return "DeleteRecord";
        case A::AddCompleted:
            return "AddCompleted";
        case A::Forget:
            return "Forget";
        case A::SectionActive:
            return "SectionActive";
        case A::SectionEmpty:
            return "SectionEmpty";
        case A::Changed:
            return "Changed";
        case A::ListEmptied:
            return "ListEmptied";
        case A::CancelCleanUp:
            return "CancelCleanUp";
        case A::WriteBackLater:
            return "WriteBackLater";
        case A::ShowBusy:
            return "ShowBusy";
        case A::DismissBusy:
            return "DismissBusy";
        case A::FeedLater:
            return "FeedLater";
        case A::PowerOff:
            return "PowerOff";
    }
    return "?";
}
