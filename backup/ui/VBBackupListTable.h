#pragma once

#include <QScrollArea>
#include <QStringList>
#include <vector>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// The backup folder list's table: a header line of column titles over one line per folder,
// each line a widget of its own whose cells (the list's cell views) are its children laid out
// side by side. Unlike widgets placed in the cells of an item view, every text and button of a
// line is a real child on the accessibility bus, so a screen reader reads a folder's name,
// time and state and presses its buttons. A line carries its folder's name as its accessible
// name (setRowName). Columns have fixed widths but the first, which takes the rest. Main thread
// only.
class VBBackupListTable : public QScrollArea {
  public:
    VBBackupListTable(int columns, QWidget* parent = nullptr);

    void setHorizontalHeaderLabels(const QStringList& labels);
    QLabel* headerLabel(int column) const;
    // Fixed width of a column (the first always stretches).
    void setColumnWidth(int column, int width);
    void setRowHeight(int height);

    int rowCount() const { return static_cast<int>(rows_.size()); }
    int columnCount() const { return columns_; }
    // Removes every line (their cells are deleted).
    void clearRows();
    // A new empty line at `row` (0 to rowCount()).
    void insertRow(int row);
    void removeRow(int row);
    // The line takes the cell (deleting the one it held in that column).
    void setCellWidget(int row, int column, QWidget* cell);
    QWidget* cellWidget(int row, int column) const;
    QWidget* rowWidget(int row) const;
    void setRowName(int row, const QString& name);

  private:
    struct Line {
        QWidget* widget = nullptr;
        QHBoxLayout* layout = nullptr;
        std::vector<QWidget*> cells;
    };
    void sizeCell(QWidget* cell, int column) const;

    int columns_;
    int rowHeight_ = 36;
    std::vector<int> widths_;
    QWidget* header_ = nullptr;
    std::vector<QLabel*> headerLabels_;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    std::vector<Line> rows_;
};
