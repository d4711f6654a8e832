#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "shell/ui/VBImageCollectionViewModel.h"

class QLabel;
class QPushButton;

// One 135 by 135 cell of the feedback form's picture list. Given an add slot it shows the add
// button and its two hints and calls `addImageCallback` when clicked anywhere; given a picture
// it shows the picture its form decoded (setPicture; blank until then) and a delete button that
// posts "deleteFeedbackImage" {"model": the slot}. Main thread only; it reads no file.
class VBImageCollectionViewItem : public QWidget {
  public:
    static constexpr int kSide = 135;

    explicit VBImageCollectionViewItem(QWidget* parent = nullptr);

    void setModel(std::shared_ptr<VBImageCollectionViewModel> model);
    // The picture slot's thumbnail (at most the cell's size less its margins).
    void setPicture(const QPixmap& picture);
    const std::shared_ptr<VBImageCollectionViewModel>& model() const { return model_; }
    std::function<void()> addImageCallback;

    void addImage();
    void deleteCurrentImage();
    // Whether a picture slot shows its thumbnail.
    bool showsPicture() const;

    QWidget* backgroundView = nullptr;
    QPushButton* addButton = nullptr;
    QLabel* hintLabel = nullptr;
    QLabel* hintLabel2 = nullptr;
    QLabel* contentView = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* transparentButton = nullptr;

  private:
    std::shared_ptr<VBImageCollectionViewModel> model_;
};
