/*
 * Turns the drag, drop and key events of a Qt view into calls of the callbacks set by its owner.
 * prepare() comes first, since the drag handlers repaint through the view it stores. canBeDest,
 * which a notification can change, gates entering, moving and dropping, while highlighted_ follows
 * a drag from its entry to its leave or drop and tells paintDropFrame() whether to draw.
 */
#include "browser/ui/VBBrowserViewEvents.h"

#include <QAbstractItemView>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "browser/VBBrowserMenus.h"
#include "platform/ui/KeyEvent.h"

VBBrowserViewEvents::VBBrowserViewEvents() {
    destToken_ = plat::NotificationCenter::defaultCenter().addObserver(
        "destOperationChanged", [this](const plat::Notification& n) {
            // A notification that carries no "canBeDest" boolean leaves the flag as it was.
            if (auto on = n.userInfo.boolean("canBeDest")) {
                canBeDest = *on;
            }
        });
}

void VBBrowserViewEvents::prepare(QAbstractItemView* view) {
    view_ = view;
    view->setAcceptDrops(true);
    view->viewport()->setAcceptDrops(true);
    // DropOnly keeps rows from being dragged out. Qt's own drop indicator is off because the frame
    // marks the whole view as the target, not a place between rows.
    view->setDragDropMode(QAbstractItemView::DropOnly);
    view->setDropIndicatorShown(false);
    view->setFocusPolicy(Qt::StrongFocus);
}

void VBBrowserViewEvents::highlight(QAbstractItemView* view, bool on) {
    // Only a real change asks for a repaint.
    if (highlighted_ != on) {
        highlighted_ = on;
        if (view) {
            view->viewport()->update();
        }
    }
}

void VBBrowserViewEvents::paintDropFrame(QAbstractItemView* view) const {
    if (!highlighted_) {
        return;
    }
    // Qt lets a widget be painted on only during its paint event, so call this from the
    // viewport's; called after the rows are drawn, the frame lies over them.
    QPainter p(view->viewport());
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x2f, 0x7c, 0xf6), 3));
    p.setBrush(QColor(0x2f, 0x7c, 0xf6, 24));
    // The pen is 3 wide and centred on the edge, reaching 1.5 pixels outwards; the inset of 2
    // keeps it inside the viewport.
    p.drawRoundedRect(view->viewport()->rect().adjusted(2, 2, -2, -2), 6, 6);
}

void VBBrowserViewEvents::dragEnter(QDragEnterEvent* event) {
    if (canBeDest && event->mimeData()->hasFormat("text/uri-list")) {
        // Forces a copy even if the source proposes a move, so that the source does not take its
        // files as moved away.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        highlight(view_, true);
    } else {
        event->ignore();
    }
}

void VBBrowserViewEvents::dragLeave(QDragLeaveEvent*) {
    highlight(view_, false);
}

void VBBrowserViewEvents::dragMove(QDragMoveEvent* event) {
    // Tested again on each move, because canBeDest may change while the drag hovers.
    if (canBeDest && event->mimeData()->hasFormat("text/uri-list")) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void VBBrowserViewEvents::drop(QDropEvent* event) {
    // Comes before the test, so a refused drop clears the frame too: Qt sends no leave event after
    // a drop.
    highlight(view_, false);
    if (!canBeDest || !event->mimeData()->hasFormat("text/uri-list")) {
        event->ignore();
        return;
    }
    std::vector<std::string> urls;
    for (const QUrl& u : event->mimeData()->urls()) {
        // The URLs stay percent-encoded: a file "a b" arrives as "a%20b", and destBlock's receiver
        // has to decode it.
        urls.push_back(u.toString(QUrl::FullyEncoded).toStdString());
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (destBlock) {
        destBlock(urls);
    }
}

void VBBrowserViewEvents::keyPress(QKeyEvent* event) {
    const plat::ui::KeyEvent key = plat::ui::keyEventFromQt(*event);
    event->accept();  // handled here, never by the Qt view
    // A modifier change ends here even with no flagBlock set, so a modifier pressed alone is never
    // looked up as an operation.
    if (key.isModifierChange) {
        if (flagBlock) {
            flagBlock(vbmenus::modifierCodeForFlags(key.modifierFlags));
        }
        return;
    }
    if (auto code = vbmenus::operationCodeForKey(key.keyCode, key.modifierFlags)) {
        if (operationBlock) {
            operationBlock(*code);
        }
    }
}

void VBBrowserViewEvents::keyRelease(QKeyEvent* event) {
    const plat::ui::KeyEvent key = plat::ui::keyEventFromQt(*event);
    event->accept();
    if (key.isModifierChange) {
        // A modifier's release is a modifier change, not a key release.
        if (flagBlock) {
            flagBlock(vbmenus::modifierCodeForFlags(key.modifierFlags));
        }
        return;
    }
    if (keyUpBlock) {
        keyUpBlock(key.modifierFlags);
    }
}
