/*
 * Answers a Qt view's questions about rows, titles and flags by asking the controller each time.
 * Its only state of its own is the set of row numbers whose names may be edited, which flags()
 * turns into the editable flag. Without a controller it reports no rows and empty data.
 */
#include "browser/ui/VBBrowserRowModel.h"

#include "browser/VBM5BrowserViewController.h"

namespace {
using Column = VBM5BrowserViewController::Column;
// kColumns and kTitles share one index, so their order must agree. Their length, 4, is repeated in
// columnCount(), data(), headerData() and reloadRow().
constexpr Column kColumns[] = {Column::Name, Column::Time, Column::Type, Column::Size};
const char* const kTitles[] = {"名称", "修改日期", "类型", "大小"};
}  // namespace

VBBrowserRowModel::VBBrowserRowModel(QObject* parent) : QAbstractTableModel(parent) {}

int VBBrowserRowModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a cell, and a table has none.
    if (parent.isValid() || !controller_) {
        return 0;
    }
    return static_cast<int>(controller_->numberOfItems());
}

int VBBrowserRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

QVariant VBBrowserRowModel::data(const QModelIndex& index, int role) const {
    if (!controller_ || !index.isValid() || index.column() < 0 || index.column() > 3) {
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole) {
        return {};
    }
    // Only the name column has a tooltip, which is the same text as its display.
    if (role == Qt::ToolTipRole && index.column() != 0) {
        return {};
    }
    auto text =
        controller_->listCellText(static_cast<size_t>(index.row()), kColumns[index.column()]);
    return text ? QVariant(QString::fromStdString(*text)) : QVariant();
}

QVariant VBBrowserRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4) {
        return QString::fromUtf8(kTitles[section]);
    }
    return {};
}

Qt::ItemFlags VBBrowserRowModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == 0 && nameEditable(index.row())) {
        f |= Qt::ItemIsEditable;
    }
    return f;
}

void VBBrowserRowModel::reload() {
    beginResetModel();
    // Permissions are kept by row number, and after a reset number 3 may be another file, so they
    // are dropped along with the old rows.
    editable_.clear();
    endResetModel();
}

void VBBrowserRowModel::reloadRow(int row) {
    // Without a controller rowCount() is 0, so no row passes and nothing is signalled.
    if (row >= 0 && row < rowCount()) {
        dataChanged(index(row, 0), index(row, 3));
    }
}

// Sends no signal. A view checks flags() when it opens an editor, so the permission has to be set
// before editing starts.
void VBBrowserRowModel::setNameEditable(int row, bool editable) {
    if (editable) {
        editable_.insert(row);
    } else {
        editable_.erase(row);
    }
}
