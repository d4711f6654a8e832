/*
 * Draws and edits grid cells through pooled items: painting and editing both go through itemFor(),
 * which sets an item up from the controller's row when the pool asks for it. The item supplies
 * icon and caption and decides on a new name; the delegate itself writes nothing to the model.
 */
#include "browser/ui/VBBrowserGridDelegate.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "browser/VBM5BrowserViewController.h"
#include "browser/ui/VBBrowserPainting.h"

VBBrowserGridDelegate::VBBrowserGridDelegate(QAbstractItemView* view,
                                             VBM5BrowserViewController* controller)
    : QStyledItemDelegate(view),
      view_(view),
      controller_(controller),
      pool_([view](int row) { return vbpaint::rowInSight(view, row); }) {}

std::shared_ptr<VBM5MySpaceItem> VBBrowserGridDelegate::itemFor(int row) const {
    const VBRowList& rows = controller_->dataSource();
    // The view may still ask for a row that the data source no longer has; callers get null and
    // must cope with it.
    if (row < 0 || size_t(row) >= rows.size()) {
        return nullptr;
    }
    bool setup = false;
    auto item = pool_.presenterFor(row, rows[size_t(row)].get(), setup);
    // Folder and callback are in place before the setup call, so they are there for whatever the
    // setup does with the item.
    if (setup) {
        item->currentPath = vbpaint::folderOfRow(*controller_, rows[size_t(row)]);
        item->onChange = vbpaint::repaintCallback(view_, item);
        item->setupItemWithFileInfo(rows[size_t(row)], VBIndexPath{0, row}, controller_);
    }
    return item;
}

void VBBrowserGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    auto item = itemFor(index.row());
    const QRect r = option.rect;
    const bool selected = option.state & QStyle::State_Selected;
    if (item) {
        item->setIsSelected(selected);
    }
    painter->save();
    painter->fillRect(r, selected ? QColor::fromRgbF(0.6, 0.6, 0.6, 0.4) : QColor(Qt::white));
    // In a 96 x 80 cell the icon starts at x = (96 - 60) / 2 = 18 and y = 2 and is 80 - 20 - 2 =
    // 58 high, ending just above the caption.
    const QRect iconArea(r.left() + (r.width() - kIconWidth) / 2, r.top() + 2, kIconWidth,
                         r.height() - kCaptionHeight - 2);
    if (item) {
        vbpaint::drawIcon(painter, *item, iconArea);
        // QRect::bottom() is top + height - 1, hence the + 1: the caption covers y = 60 to 79 of
        // an 80 high cell.
        const QRect caption(r.left() + 2, r.bottom() - kCaptionHeight + 1, r.width() - 4,
                            kCaptionHeight);
        painter->setPen(option.palette.color(QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(
            caption, Qt::AlignHCenter | Qt::AlignVCenter,
            option.fontMetrics.elidedText(item->caption, Qt::ElideMiddle, caption.width()));
    }
    painter->restore();
}

QSize VBBrowserGridDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {kItemWidth, kItemHeight};
}

QWidget* VBBrowserGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                             const QModelIndex&) const {
    auto* e = new QLineEdit(parent);
    e->setObjectName("fileNameLabel");
    e->setAlignment(Qt::AlignCenter);
    return e;
}

void VBBrowserGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto item = itemFor(index.row());
    // Starts from the file name, not from the caption drawn in the cell.
    vbpaint::openNameEditor(static_cast<QLineEdit*>(editor),
                            item && item->fileInfo ? item->fileInfo->fileName : "", nextSelection_);
    // A requested selection length serves one edit only; -1 restores the default for the next.
    nextSelection_ = -1;
}

void VBBrowserGridDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                         const QModelIndex& index) const {
    auto item = itemFor(index.row());
    auto* e = static_cast<QLineEdit*>(editor);
    if (item) {
        // The item's answer goes back into the editor, so the field shows the name the item
        // settled on.
        e->setText(QString::fromStdString(item->controlTextDidEndEditing(e->text().toStdString())));
    }
}

void VBBrowserGridDelegate::updateEditorGeometry(QWidget* editor,
                                                 const QStyleOptionViewItem& option,
                                                 const QModelIndex&) const {
    // Two pixels taller than the caption: y = 58 to 79 in an 80 high cell, leaving room for the
    // editor's frame.
    const QRect r = option.rect;
    editor->setGeometry(r.left(), r.bottom() - kCaptionHeight - 1, r.width(), kCaptionHeight + 2);
}
