#pragma once

#include <memory>

#include <QStyledItemDelegate>

#include "browser/ui/VBM5MySpaceItem.h"
#include "browser/ui/VBPresenterPool.h"

class QAbstractItemView;
class VBM5BrowserViewController;

// Paints the grid's items (96 x 80: the icon, 60 wide, above the caption, which is shortened in
// the middle; grey 0.6 at 0.4 opacity behind a selected item, white otherwise) through one
// VBM5MySpaceItem per item in sight, and edits a name in place in a line edit named
// "fileNameLabel", whose end of editing goes through the item's rename check. Main thread only.
class VBBrowserGridDelegate : public QStyledItemDelegate {
  public:
    static constexpr int kItemWidth = 96;
    static constexpr int kItemHeight = 80;
    static constexpr int kIconWidth = 60;
    static constexpr int kCaptionHeight = 20;

    VBBrowserGridDelegate(QAbstractItemView* view, VBM5BrowserViewController* controller);

    // The item set up for a row number (made or reused as needed).
    std::shared_ptr<VBM5MySpaceItem> itemFor(int row) const;
    std::shared_ptr<VBM5MySpaceItem> existingItem(int row) const { return pool_.existing(row); }
    size_t itemCount() const { return pool_.size(); }
    void invalidate() { pool_.invalidate(); }
    void invalidateRow(int row) { pool_.invalidateRow(row); }
    // Characters of the name selected when the next edit opens (none: the name without its
    // last extension).
    void setNextSelection(int length) { nextSelection_ = length; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

  private:
    QAbstractItemView* view_;
    VBM5BrowserViewController* controller_;
    mutable VBPresenterPool<VBM5MySpaceItem> pool_;
    mutable int nextSelection_ = -1;
};
