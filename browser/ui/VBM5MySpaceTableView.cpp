/*
 * Sets up the list as a plain table that selects whole rows, and leaves drops, keys and the drop
 * frame to its events object.
 */
#include "browser/ui/VBM5MySpaceTableView.h"

#include <QHeaderView>

#include "browser/ui/VBBrowserListDelegate.h"

VBM5MySpaceTableView::VBM5MySpaceTableView(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setContextMenuPolicy(Qt::CustomContextMenu);
    verticalHeader()->hide();
    // Fixed sections take their height from the default size below, so rows neither follow their
    // content nor can be dragged taller.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(VBBrowserListDelegate::kRowHeight);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);  // a header click neither sorts nor selects
    // The last column takes up the width the others leave.
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Last: some of the settings above change whether the view takes drops.
    events_.prepare(this);
}

void VBM5MySpaceTableView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // Painted after the rows so that the frame lies on top of them.
    events_.paintDropFrame(this);
}
