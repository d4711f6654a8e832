#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transfer/VBTransmitStatus.h"

// The rules of the transfer list's queue, without I/O: which transfer runs, in which order,
// and what follows when one is added, started, paused, moved up, ends, fails, is removed or
// cancelled, when a whole direction is paused or started, when the network goes and comes back.
// Fed the list's state, an event and the current time, it changes the state and answers with
// the actions the list controller (VBM5TransmitController) and the rows (VBM5TransmitRow) carry
// out: starting and pausing transfers, notifications, record writes, the busy indicator, the
// delays after which an event is fed back. It touches no database, notification, clock or
// transfer itself. Plain data; the callers use it on the main thread.
//
// Rules kept beyond the first statement of them:
//   - a move up pushes back every other running row of its list, so one transfer per direction
//     runs;
//   - a row added to a list whose rows have all failed runs at once: a failed row never runs
//     again by itself, so it holds nothing back (a paused row does: the new row waits until a
//     transfer of the list ends, is paused or is removed, or the user starts it);
//   - the busy indicator stays until the latest of its deadlines: a 1 s one does not cut short
//     a 3 s one shown before it;
//   - the shut-down runs once, 5 s after both lists emptied, and only if by then it is still
//     wanted and both lists are still empty.
class VBTransferQueue {
  public:
    // Rows are named by an identity the caller chooses (the address of the row's model).
    using RowId = uintptr_t;
    // 0 the uploads, 1 the downloads.
    using Direction = int;

    struct Row {
        RowId id = 0;
        int64_t status = VBTransmitStatusNew;
        int64_t lastStatus = VBTransmitStatusNew;
        bool isFalseWait = false;

        bool operator==(const Row&) const = default;
    };

    // The state of the in-progress lists. A row's own events look only at its direction's list.
    struct State {
        std::array<std::vector<Row>, 2> lists;  // head first
        std::array<bool, 2> allPaused{};        // a pause-all of the direction is in force
        bool autoShutDown = false;              // shut the computer down after the transfers
        bool shutdownPending = false;           // the 5 s before the shut-down are running
        double busyUntil = 0;                   // when the busy indicator goes; 0: not shown
        // A row's event for a row that is not (or no longer) in its list: the row itself, with
        // no place in the list.
        Row detached;

        bool operator==(const State&) const = default;
    };

    enum class EventKind {
        // --- the list's (VBM5TransmitController) ---
        Add,           // `row` was appended to `dir` (not yet in the state)
        Finished,      // `row` ended with its whole file
        Failed,        // `row` ended with an error
        MoveUp,        // `row` (already set running by its start button) goes to the head
        PauseCertain,  // `row` of `dir` paused itself (flag: as part of a pause-all)
        Remove,        // the user removed unfinished `row`
        CancelAll,     // the user confirmed cancelling every transfer of `dir`
        PauseAll,      // pause-all of `dir`
        ResumeAll,     // start-all of `dir`
        Restart,       // a row went on after a pause ("pauseToRestart")
        AutoShutDown,  // the "shut down afterwards" box (flag: ticked)
        Restored,      // `dir` was built from its stored records: its running row goes on
        EmptyDue,      // fed back 1 s after `dir` was emptied by a removal
        ShutDownDue,   // fed back 5 s after both lists emptied
        BusyDue,       // fed back when a busy indicator's time is up
        // --- a row's (VBM5TransmitRow) ---
        StartClicked,    // its start button
        PauseClicked,    // its pause button (also what a network coming back does to a paused row)
        PauseForAll,     // pause-all (flag false) or start-all (flag true) of its direction
        ChangeToWait,    // pushed back by a move up ("taskChangeToWait")
        WaitToResume,    // chosen to go on after a push back ("waitToResume")
        NetworkLost,     // its transfer stopped for a lost network or an unfinished upload
        TransferFailed,  // its transfer ended with another error
        NetworkBack,     // the connection to the box came back ("resumeNetwork")
    };

    struct Event {
        EventKind kind;
        Direction dir = 0;
        RowId row = 0;
        bool flag = false;
        double now = 0;  // seconds on the caller's monotonic clock
    };

    enum class ActionKind {
        // --- a row and its transfer ---
        Display,  // `row` shows its model (and follows a transfer that runs); never starts
        // `row` starts (or resumes) its transfer now: the only start (flag: a restored row, left
        // alone when its transfer still runs)
        StartTransfer,
        StartTransferLater,  // after `seconds`: `row` starts its transfer; row 0: the list's head
        PauseTransfer,       // the pause request for `row`'s transfer
        ShowRunning,         // `row`'s view: running
        ShowWaiting,         // `row`'s view: waiting
        ShowPaused,          // `row`'s view: paused
        HoldPauseButton,     // `row`'s pause button is off for `seconds`
        RefreshPausedLater,  // after `seconds`, a row still paused shows paused again
        HoldStartButton,     // `row`'s start button is off for `seconds`
        PostPauseCertain,    // "pauseCertainTask" for `row` (flag: "forAll")
        PostShiftUp,         // "shiftUpPriority" for `row`
        PostRestart,         // "pauseToRestart" (flag: with "isUpload")
        PostWaitToResume,    // "waitToResume" for `row`
        PostChangeToWait,    // "taskChangeToWait" for `row`
        PostFinished,        // "itemTransmitFinish" for `row` (it failed)
        // --- the list ---
        StoreHeadPosition,  // `row`'s record takes the position of `other`'s record minus 1
        DeleteRecord,       // `row`'s transfer record is deleted
        AddCompleted,       // `row` becomes a completed record and the head of its completed list
        Forget,             // `row` left its list
        SectionActive,      // `dir`'s sub-list shows its rows
        SectionEmpty,       // `dir`'s sub-list shows "no transfers"
        Changed,            // the view redraws `dir` (0-3: completed lists are 2 and 3)
        ListEmptied,        // `dir`'s last row finished: its totals go to 0 (uploads: posted)
        CancelCleanUp,      // every record and the totals of `dir` go
        WriteBackLater,     // after `seconds`, the rows of `dir` are written into their records
        ShowBusy,           // the busy indicator (flag: over the outline, else over the list)
        DismissBusy,
        FeedLater,  // after `seconds`, feed back `event` (EmptyDue, ShutDownDue, BusyDue)
        PowerOff,
    };

    struct Action {
        ActionKind kind;
        Direction dir = 0;
        RowId row = 0;
        RowId other = 0;
        double seconds = 0;
        bool flag = false;
        EventKind event = EventKind::Add;  // FeedLater

        bool operator==(const Action&) const = default;
    };

    // Applies one event: changes `state` and returns the actions, to be carried out in order
    // after the state has been written back to the rows.
    static std::vector<Action> handle(State& state, const Event& event);

    // How many rows at the head of a list an Add looks at: up to and including the first row
    // that has not failed. An Add only appends to its list and decides by these rows alone, so
    // the list controller feeds it with them (and no other rows of either list) and appends the
    // new row to its whole list: adding a row costs no copy of the lists.
    static std::size_t addScope(const std::vector<Row>& list);

    static const char* name(EventKind kind);
    static const char* name(ActionKind kind);
};
