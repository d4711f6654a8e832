/*
 * Fills a popover with one flat button per title, stacked from the top, and reports a click to the
 * delegate by row index. The lists and item sizes have to be set before viewWillAppear(), which
 * rebuilds the rows. Later changes to them show only at the next appearance.
 */
#include "session/ui/VBM5PopViewController.h"

#include <QIcon>
#include <QPushButton>

#include "platform/ui/Images.h"

VBM5PopViewController::VBM5PopViewController() = default;

void VBM5PopViewController::viewDidLoad() {
    VBM5BaseViewController::viewDidLoad();
    view()->setObjectName("VBM5PopViewController");
    view()->setGeometry(0, 0, int(itemWidth), int(itemHeight * int64_t(titleList.size())));
    view()->setFixedSize(int(itemWidth), int(itemHeight * int64_t(titleList.size())));
}

void VBM5PopViewController::viewWillAppear() {
    VBM5BaseViewController::viewWillAppear();
    // Each appearance lays the rows out anew from the current lists.
    for (QPushButton* b : buttons_) {
        // deleteLater() lets a button finish its own click handling if the rebuild was started
        // from it; hiding takes it out of sight until then.
        b->deleteLater();
        b->hide();
    }
    buttons_.clear();
    QWidget* v = view();
    v->setFixedSize(int(itemWidth), int(itemHeight * int64_t(titleList.size())));
    for (size_t i = 0; i < titleList.size(); ++i) {
        auto* b = new QPushButton(QString::fromStdString(titleList[i]), v);
        b->setObjectName(QString("popButton%1").arg(i));
        b->setFlat(true);
        b->setProperty("tag", qlonglong(i));
        // imageList may be shorter than titleList; a row with no entry, or with a null pixmap,
        // shows its text only.
        if (i < imageList.size()) {
            QPixmap pm = plat::ui::namedImage(imageList[i]);
            if (!pm.isNull()) {
                b->setIcon(QIcon(pm));
                b->setIconSize(QSize(int(itemHeight * 2 / 3), int(itemHeight * 2 / 3)));
            }
        }
        b->setGeometry(0, int(int64_t(i) * itemHeight), int(itemWidth), int(itemHeight));
        QObject::connect(b, &QPushButton::clicked, b, [this, b] { buttonAction(b); });
        b->show();
        buttons_.push_back(b);
    }
}

QPushButton* VBM5PopViewController::buttonAt(int index) const {
    return index >= 0 && size_t(index) < buttons_.size() ? buttons_[size_t(index)] : nullptr;
}

void VBM5PopViewController::buttonAction(QPushButton* sender) {
    // The lock keeps the delegate alive during the call; if it is already gone, the click does
    // nothing.
    if (auto d = delegate.lock()) {
        d->popoverDidSelectedAtIndex(sender->property("tag").toLongLong(), viewControlFlag);
    }
}
