#pragma once

#include <set>

#include <QAbstractTableModel>

class VBM5BrowserViewController;

// The rows of one browser as the grid or the list asks for them: the controller's shown rows
// (dataSource) in the list's four columns ("名称", "修改日期", "类型", "大小"; the grid shows
// the first), with the texts the controller gives. Nothing is copied: the model answers from the
// controller and is reset whenever the controller reloads its views. A row's name may be edited
// in place only while the controller has made it editable in this view. Main thread only.
class VBBrowserRowModel : public QAbstractTableModel {
  public:
    explicit VBBrowserRowModel(QObject* parent = nullptr);

    void setController(VBM5BrowserViewController* controller) { controller_ = controller; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // All rows anew; one row anew.
    void reload();
    void reloadRow(int row);
    // Whether the name of a row may be edited in this view.
    void setNameEditable(int row, bool editable);
    bool nameEditable(int row) const { return editable_.count(row) > 0; }

  private:
    VBM5BrowserViewController* controller_ = nullptr;
    std::set<int> editable_;
};
