/*
 * Draws and edits the rows of a list view. The name column is painted here from a pooled cell that
 * cellFor() finds by row number and fills when the pool asks for it, while the other columns go to
 * the base delegate. Painting and both editor steps use that same lookup, so the name shown, the
 * name offered for editing and the name check come from one kind of cell. An edit runs
 * createEditor, setEditorData and then setModelData, and a length given to setNextSelection() is
 * used up by the next setEditorData.
 */
#include "browser/ui/VBBrowserListDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>

#include "browser/VBM5BrowserViewController.h"
#include "browser/ui/VBBrowserPainting.h"

VBBrowserListDelegate::VBBrowserListDelegate(QAbstractItemView* view,
                                             VBM5BrowserViewController* controller)
    : QStyledItemDelegate(view),
      view_(view),
      controller_(controller),
      pool_([view](int row) { return vbpaint::rowInSight(view, row); }) {}

// Returns null for a row outside the controller's present rows, so each caller has to test the
// result.
std::shared_ptr<VBM5MySpaceCell> VBBrowserListDelegate::cellFor(int row) const {
    const VBRowList& rows = controller_->dataSource();
    if (row < 0 || size_t(row) >= rows.size()) {
        return nullptr;
    }
    bool setup = false;
    auto cell = pool_.presenterFor(row, rows[size_t(row)].get(), setup);
    // The folder and the repaint callback are in place before the set-up: a cell reports
    // currentPath as its thumbnail's folder and calls onChange when its picture changes.
    if (setup) {
        // A disk row has no folder.
        cell->currentPath = asFileRow(rows[size_t(row)])
                                ? vbpaint::folderOfRow(*controller_, rows[size_t(row)])
                                : std::string();
        cell->onChange = vbpaint::repaintCallback(view_, cell);
        cell->setupCellWithFileInfo(rows[size_t(row)], row, controller_);
    }
    return cell;
}

void VBBrowserListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    if (index.column() != 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    auto cell = cellFor(index.row());
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    const QWidget* w = opt.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    // Only the panel primitive is asked of the style, so it supplies background and selection
    // while icon and name are drawn below. A row without a cell still gets this background.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, w);
    if (!cell) {
        return;
    }
    const QRect r = option.rect;
    // In a row 200 wide and 28 high at (0, 0), the icon covers x 4 to 23 and y 4 to 23, and the
    // text runs from x 29 to 196.
    const QRect iconArea(r.left() + 4, r.top() + (r.height() - kIconSize) / 2, kIconSize,
                         kIconSize);
    painter->save();
    vbpaint::drawIcon(painter, *cell, iconArea);
    const QRect text(iconArea.right() + 6, r.top(), r.right() - iconArea.right() - 8, r.height());
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(option.font);
    // Eliding in the middle keeps both the start of a long name and its extension readable.
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                      option.fontMetrics.elidedText(cell->caption, Qt::ElideMiddle, text.width()));
    painter->restore();
}

QSize VBBrowserListDelegate::sizeHint(const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    return {s.width(), kRowHeight};
}

QWidget* VBBrowserListDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                             const QModelIndex&) const {
    // setEditorData and setModelData cast the editor to QLineEdit without a check, so this must go
    // on returning one.
    auto* e = new QLineEdit(parent);
    e->setObjectName("cellTextField");
    return e;
}

void VBBrowserListDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto cell = cellFor(index.row());
    // A missing cell or a disk row opens the editor with an empty name.
    vbpaint::openNameEditor(static_cast<QLineEdit*>(editor),
                            cell && cell->fileInfo ? cell->fileInfo->fileName : "", nextSelection_);
    // The length counts for one edit only; -1 brings back the default selection for the next.
    nextSelection_ = -1;
}

void VBBrowserListDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                         const QModelIndex& index) const {
    auto cell = cellFor(index.row());
    auto* e = static_cast<QLineEdit*>(editor);
    if (cell) {
        // The model is not written to: the cell decides which name holds, and its answer replaces
        // the typed text in the editor.
        e->setText(QString::fromStdString(cell->controlTextDidEndEditing(e->text().toStdString())));
    }
}

void VBBrowserListDelegate::updateEditorGeometry(QWidget* editor,
                                                 const QStyleOptionViewItem& option,
                                                 const QModelIndex&) const {
    const QRect r = option.rect;
    // Starts about where the painted name does: in a row 200 wide at x 0 the editor begins at x 28
    // and is 170 wide, leaving the icon in view.
    editor->setGeometry(r.left() + kIconSize + 8, r.top() + 2, r.width() - kIconSize - 10,
                        r.height() - 4);
}
