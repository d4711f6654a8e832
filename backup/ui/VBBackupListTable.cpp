/*
 * Builds a scrollable table out of plain widgets: a header row above a body whose vertical layout
 * holds one widget per line. `rows_` and the body's layout run in the same order, so a row number
 * means the same line in both, and insertRow() and removeRow() change the two together. Column
 * widths are kept in `widths_` and applied to existing lines at once and to new cells as they
 * come. Each line starts with placeholder cells, which setCellWidget() later swaps for real ones.
 */
#include "backup/ui/VBBackupListTable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

namespace {
constexpr int kHeaderHeight = 28;
}  // namespace

VBBackupListTable::VBBackupListTable(int columns, QWidget* parent)
    : QScrollArea(parent), columns_(columns), widths_(size_t(columns), 0) {
    setWidgetResizable(true);
    setFrameShape(QFrame::StyledPanel);
    // The content follows the width of the view, and the first column gives way instead of the
    // table scrolling sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName("backupListContent");
    content->setAutoFillBackground(true);
    QPalette pal = content->palette();
    pal.setColor(QPalette::Window, Qt::white);
    content->setPalette(pal);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    header_ = new QWidget(content);
    header_->setObjectName("backupListHeader");
    header_->setFixedHeight(kHeaderHeight);
    // The selector names the header, so the border is not drawn around each title label inside it.
    header_->setStyleSheet("#backupListHeader { border-bottom: 1px solid #E2E4EA; }");
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    for (int c = 0; c < columns_; ++c) {
        auto* l = new QLabel(header_);
        l->setObjectName(QString("headerLabel%1").arg(c));
        l->setContentsMargins(8, 0, 4, 0);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        headerRow->addWidget(l, c == 0 ? 1 : 0);
        headerLabels_.push_back(l);
    }
    col->addWidget(header_);

    // The lines have a layout of their own, apart from the header, so row 0 is also index 0 in it.
    body_ = new QWidget(content);
    body_->setObjectName("backupListRows");
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    col->addWidget(body_);
    // Takes the spare height, keeping a few lines at the top instead of spread over the view.
    col->addStretch(1);
    setWidget(content);
}

// Columns without a title are blanked and surplus titles ignored: three titles for four columns
// leave the fourth empty.
void VBBackupListTable::setHorizontalHeaderLabels(const QStringList& labels) {
    for (int c = 0; c < columns_; ++c) {
        headerLabels_[size_t(c)]->setText(c < labels.size() ? labels[c] : QString());
    }
}

QLabel* VBBackupListTable::headerLabel(int column) const {
    return column >= 0 && column < columns_ ? headerLabels_[size_t(column)] : nullptr;
}

void VBBackupListTable::setColumnWidth(int column, int width) {
    if (column <= 0 || column >= columns_) {
        return;  // the first column takes the rest
    }
    widths_[size_t(column)] = width;
    headerLabels_[size_t(column)]->setFixedWidth(width);
    for (const Line& line : rows_) {
        sizeCell(line.cells[size_t(column)], column);
    }
}

void VBBackupListTable::setRowHeight(int height) {
    rowHeight_ = height;
    for (const Line& line : rows_) {
        line.widget->setFixedHeight(height);
    }
}

// A stored width of 0 means none was set, and the cell keeps its natural size. Column 0 is never
// fixed.
void VBBackupListTable::sizeCell(QWidget* cell, int column) const {
    if (cell && column > 0 && widths_[size_t(column)] > 0) {
        cell->setFixedWidth(widths_[size_t(column)]);
    }
}

// Goes from the last line up, so no remaining line has to move.
void VBBackupListTable::clearRows() {
    while (!rows_.empty()) {
        removeRow(rowCount() - 1);
    }
}

// Out-of-range rows are clamped: with three lines, 7 becomes 3 (append) and -1 becomes 0. The
// placeholders hold the columns in line with the header and give setCellWidget() something to
// replace.
void VBBackupListTable::insertRow(int row) {
    row = std::clamp(row, 0, rowCount());
    Line line;
    line.widget = new QWidget(body_);
    line.widget->setObjectName("backupListRow");
    line.widget->setFixedHeight(rowHeight_);
    line.layout = new QHBoxLayout(line.widget);
    line.layout->setContentsMargins(0, 0, 0, 0);
    line.layout->setSpacing(0);
    line.cells.assign(size_t(columns_), nullptr);
    for (int c = 0; c < columns_; ++c) {
        auto* empty = new QWidget(line.widget);
        sizeCell(empty, c);
        line.layout->addWidget(empty, c == 0 ? 1 : 0);
        line.cells[size_t(c)] = empty;
    }
    bodyLayout_->insertWidget(row, line.widget);
    line.widget->show();
    rows_.insert(rows_.begin() + row, std::move(line));
}

void VBBackupListTable::removeRow(int row) {
    if (row < 0 || row >= rowCount()) {
        return;
    }
    // The pointer is kept before the entry is erased. Deleting the line's widget also deletes its
    // cells and layout, which are its children.
    QWidget* w = rows_[size_t(row)].widget;
    rows_.erase(rows_.begin() + row);
    bodyLayout_->removeWidget(w);
    delete w;
}

// A call with a bad row or column does nothing, and the cell stays with the caller. Otherwise the
// line becomes its parent and deletes it along with itself.
void VBBackupListTable::setCellWidget(int row, int column, QWidget* cell) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columns_ || !cell) {
        return;
    }
    Line& line = rows_[size_t(row)];
    QWidget* old = line.cells[size_t(column)];
    cell->setParent(line.widget);
    sizeCell(cell, column);
    // replaceWidget() hands back the old layout item, which is the caller's to delete; the old
    // widget is separate and is deleted below.
    delete line.layout->replaceWidget(old, cell);
    line.cells[size_t(column)] = cell;
    line.layout->setStretchFactor(cell, column == 0 ? 1 : 0);
    delete old;
    cell->show();
}

// A column not filled yet gives its placeholder, not null; null means the row or column is out of
// range.
QWidget* VBBackupListTable::cellWidget(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columns_) {
        return nullptr;
    }
    return rows_[size_t(row)].cells[size_t(column)];
}

QWidget* VBBackupListTable::rowWidget(int row) const {
    return row >= 0 && row < rowCount() ? rows_[size_t(row)].widget : nullptr;
}

void VBBackupListTable::setRowName(int row, const QString& name) {
    if (QWidget* w = rowWidget(row)) {
        w->setAccessibleName(name);
    }
}
