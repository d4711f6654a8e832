/*
 * Builds one cell whose child widgets are all created in the constructor; setModel then only
 * switches which of them are visible, so a cell can be given another slot at any time. A picture
 * arrives in a separate step: setPicture takes effect only once setModel has installed a picture
 * slot, and each setModel call blanks the label again. Clicks leave the cell by two routes: adding
 * goes through addImageCallback, deleting through a posted notification that carries the shared
 * model.
 */
#include "shell/ui/VBImageCollectionViewItem.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// A plus sign in a circle, for the add button.
QIcon plusIcon() {
    QPixmap pm(40, 40);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(153, 153, 153), 2));
    p.drawEllipse(QRectF(2, 2, 36, 36));
    // The strokes are 18 long and cross at (20, 20), the centre of the circle that spans 2 to 38.
    p.drawLine(QPointF(20, 11), QPointF(20, 29));
    p.drawLine(QPointF(11, 20), QPointF(29, 20));
    return QIcon(pm);
}

// A small cross for the delete button.
QIcon crossIcon() {
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawEllipse(QRectF(0, 0, 20, 20));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(QPointF(6, 6), QPointF(14, 14));
    p.drawLine(QPointF(14, 6), QPointF(6, 14));
    return QIcon(pm);
}

}  // namespace

VBImageCollectionViewItem::VBImageCollectionViewItem(QWidget* parent) : QWidget(parent) {
    setObjectName("feedbackImageCell");
    setFixedSize(kSide, kSide);
    // Lets the style sheet background that setModel chooses be painted.
    setAttribute(Qt::WA_StyledBackground, true);
    backgroundView = new QWidget(this);
    backgroundView->setObjectName("backgroundView");
    backgroundView->setGeometry(0, 0, kSide, kSide);
    backgroundView->setStyleSheet("background: white; border: 1px solid #e0e0e6;");
    contentView = new QLabel(this);
    contentView->setObjectName("contentView");
    contentView->setGeometry(4, 4, kSide - 8, kSide - 8);
    contentView->setAlignment(Qt::AlignCenter);
    addButton = new QPushButton(this);
    addButton->setObjectName("addButton");
    addButton->setFlat(true);
    addButton->setIcon(plusIcon());
    addButton->setIconSize(QSize(40, 40));
    // Centred by integer division: (135 - 44) / 2 = 45. Vertically the button ends at 26 + 44 =
    // 70, above the first hint at 78.
    addButton->setGeometry((kSide - 44) / 2, 26, 44, 44);
    QFont small = font();
    small.setPixelSize(12);
    hintLabel = new QLabel(this);
    hintLabel->setObjectName("hintLabel");
    hintLabel->setGeometry(0, 78, kSide, 18);
    hintLabel2 = new QLabel(this);
    hintLabel2->setObjectName("hintLabel2");
    hintLabel2->setGeometry(0, 98, kSide, 18);
    for (QLabel* l : {hintLabel, hintLabel2}) {
        l->setAlignment(Qt::AlignCenter);
        l->setFont(small);
        l->setStyleSheet("color: rgb(153, 153, 153); background: transparent;");
    }
    // Created after the add button and the hints, so it lies over them and takes clicks on the
    // whole cell. The delete button is created later still and stays above it.
    transparentButton = new QPushButton(this);
    transparentButton->setObjectName("transparentButton");
    transparentButton->setFlat(true);
    transparentButton->setGeometry(0, 0, kSide, kSide);
    transparentButton->setStyleSheet("background: transparent; border: none;");
    transparentButton->setCursor(Qt::PointingHandCursor);
    transparentButton->setAccessibleName(QString::fromUtf8("点击添加图片"));
    deleteButton = new QPushButton(this);
    deleteButton->setObjectName("deleteButton");
    deleteButton->setFlat(true);
    deleteButton->setIcon(crossIcon());
    deleteButton->setIconSize(QSize(20, 20));
    deleteButton->setGeometry(kSide - 26, 4, 22, 22);
    deleteButton->setStyleSheet("background: transparent; border: none;");
    deleteButton->setAccessibleName(QString::fromUtf8("删除"));
    QObject::connect(transparentButton, &QPushButton::clicked, this, [this] { addImage(); });
    QObject::connect(addButton, &QPushButton::clicked, this, [this] { addImage(); });
    QObject::connect(deleteButton, &QPushButton::clicked, this, [this] { deleteCurrentImage(); });
}

void VBImageCollectionViewItem::setModel(std::shared_ptr<VBImageCollectionViewModel> model) {
    model_ = std::move(model);
    hintLabel->setText(QString::fromUtf8("点击添加图片"));
    hintLabel2->setText(QString::fromUtf8("单张不超过10M"));
    // A cell without a model is treated as an add slot.
    const bool add = !model_ || model_->type == VBImageCollectionViewModel::kAddSlot;
    for (QWidget* w :
         {static_cast<QWidget*>(addButton), static_cast<QWidget*>(hintLabel),
          static_cast<QWidget*>(hintLabel2), static_cast<QWidget*>(transparentButton)}) {
        w->setVisible(add);
    }
    for (QWidget* w : {static_cast<QWidget*>(contentView), static_cast<QWidget*>(deleteButton),
                       backgroundView}) {
        w->setVisible(!add);
    }
    // The selector names this cell's objectName because children inherit a parent's style sheet
    // and would otherwise take the colour too.
    setStyleSheet(add ? "QWidget#feedbackImageCell { background: rgb(245, 245, 251); }"
                      : "QWidget#feedbackImageCell { background: white; }");
    // Drops the previous slot's thumbnail, so a cell given a new slot stays blank until setPicture
    // runs.
    contentView->clear();
}

void VBImageCollectionViewItem::setPicture(const QPixmap& picture) {
    // Ignored for an add slot or before setModel, so the hidden label never gets a picture that
    // would make showsPicture true.
    if (model_ && model_->type == VBImageCollectionViewModel::kPicture) {
        contentView->setPixmap(picture);
    }
}

bool VBImageCollectionViewItem::showsPicture() const {
    // The label is the only record of the picture: after clear() its pixmap is null.
    return !contentView->pixmap().isNull();
}

void VBImageCollectionViewItem::addImage() {
    if (addImageCallback) {
        addImageCallback();
    }
}

void VBImageCollectionViewItem::deleteCurrentImage() {
    // Without a slot there is no path to log and no model to post.
    if (!model_) {
        return;
    }
    plat::logf("删除当前图片---%s", model_->imageLocation.c_str());
    plat::NotificationCenter::defaultCenter().post("deleteFeedbackImage", {},
                                                   plat::Dict{{"model", model_}});
}
