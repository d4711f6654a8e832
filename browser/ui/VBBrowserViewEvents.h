#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class QAbstractItemView;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QKeyEvent;
class QPaintEvent;

// What the browsers' grid (VBM5MySpaceCollectionView) and list (VBM5MySpaceTableView) add to
// their Qt views, in one place: files and folders dragged in from the file manager
// ("text/uri-list") are handed to `destBlock` in drop order while `canBeDest` holds; key
// presses become operation codes for `operationBlock` and are never passed on (keys outside the
// table do nothing in these views); modifier changes become modifier codes for `flagBlock`; key
// releases go to `keyUpBlock` with their modifier flags (the browser's own key handler).
// `canBeDest` starts true and follows "destOperationChanged". A callback left unset ignores its
// event. Main thread only.
class VBBrowserViewEvents {
  public:
    using OperationBlock = std::function<void(uint64_t code)>;
    using FlagBlock = std::function<void(uint64_t code)>;
    using DestBlock = std::function<void(const std::vector<std::string>& urls)>;
    using KeyUpBlock = std::function<void(uint64_t modifierFlags)>;

    VBBrowserViewEvents();

    OperationBlock operationBlock;
    FlagBlock flagBlock;
    DestBlock destBlock;
    KeyUpBlock keyUpBlock;
    bool canBeDest = true;

    // The view's handlers call these.
    void dragEnter(QDragEnterEvent* event);
    void dragMove(QDragMoveEvent* event);
    void dragLeave(QDragLeaveEvent* event);
    void drop(QDropEvent* event);
    // Draws the frame that tells the user a drop would be taken, while a drag hovers.
    void paintDropFrame(QAbstractItemView* view) const;
    bool dropHighlighted() const { return highlighted_; }
    void keyPress(QKeyEvent* event);
    void keyRelease(QKeyEvent* event);

    // Sets up its Qt view as a drop target that takes keys.
    void prepare(QAbstractItemView* view);

  private:
    void highlight(QAbstractItemView* view, bool on);

    plat::ObserverToken destToken_;
    QAbstractItemView* view_ = nullptr;
    bool highlighted_ = false;
};
