/*
 * Sets up the icon grid as a wrapping left-to-right list and leaves drops, keys and the drop frame
 * to its events object.
 */
#include "browser/ui/VBM5MySpaceCollectionView.h"

#include "browser/ui/VBBrowserGridDelegate.h"

VBM5MySpaceCollectionView::VBM5MySpaceCollectionView(QWidget* parent) : QListView(parent) {
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setMovement(QListView::Static);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setGridSize(QSize(VBBrowserGridDelegate::kItemWidth + kInterItem,
                      VBBrowserGridDelegate::kItemHeight + kLineSpacing));
    // The grid size already includes the gaps, so half a gap comes off each inset: left 16 - 16 =
    // 0, top 24 - 10 = 14, right 24 - 16 = 8, bottom 32 - 10 = 22.
    setViewportMargins(16 - kInterItem / 2, 24 - kLineSpacing / 2, 24 - kInterItem / 2,
                       32 - kLineSpacing / 2);
    setFrameShape(QFrame::NoFrame);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::white);
    setPalette(p);
    // Last: some of the settings above change whether the view takes drops.
    events_.prepare(this);
}

void VBM5MySpaceCollectionView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    // Painted after the items so that the frame lies on top of them.
    events_.paintDropFrame(this);
}
