#pragma once

#include <memory>

#include <QStyledItemDelegate>

#include "browser/ui/VBM5MySpaceCell.h"
#include "browser/ui/VBPresenterPool.h"

class QAbstractItemView;
class VBM5BrowserViewController;

// Paints the list's rows: the name column through one VBM5MySpaceCell per row in sight (icon
// and name), the other columns as text; edits a name in place in a line edit named
// "cellTextField", whose end of editing goes through the cell's rename check. Main thread only.
class VBBrowserListDelegate : public QStyledItemDelegate {
  public:
    static constexpr int kRowHeight = 28;
    static constexpr int kIconSize = 20;

    VBBrowserListDelegate(QAbstractItemView* view, VBM5BrowserViewController* controller);

    std::shared_ptr<VBM5MySpaceCell> cellFor(int row) const;
    std::shared_ptr<VBM5MySpaceCell> existingCell(int row) const { return pool_.existing(row); }
    size_t cellCount() const { return pool_.size(); }
    void invalidate() { pool_.invalidate(); }
    void invalidateRow(int row) { pool_.invalidateRow(row); }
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
    mutable VBPresenterPool<VBM5MySpaceCell> pool_;
    mutable int nextSelection_ = -1;
};
