#pragma once

#include <string>

#include <QWidget>

class QLabel;

// The folder-name cell of a backup list row: a folder picture and the name, cut in the middle
// when it does not fit. Main thread only.
class VBBackupNameView : public QWidget {
  public:
    explicit VBBackupNameView(QWidget* parent = nullptr);

    void setFolderName(const std::string& name);
    const std::string& folderName() const { return folderName_; }

    QLabel* iconView = nullptr;
    QLabel* nameLabel = nullptr;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void showName();
    std::string folderName_;
};
