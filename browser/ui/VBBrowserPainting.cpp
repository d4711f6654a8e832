/*
 * Gives the item delegates their shared row helpers, from the visibility test to the filling of a
 * name editor. Scaled icons are kept on two levels, in the presenter for repeated paints and in
 * QPixmapCache for rows that share a picture. Work that runs later, such as a repaint or the
 * second selection in an editor, holds weak references and does nothing once its target is gone.
 */
#include "browser/ui/VBBrowserPainting.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>

#include "browser/VBM5BrowserViewController.h"
#include "browser/ui/VBBrowserRowPresenter.h"
#include "platform/foundation/DispatchQueue.h"

namespace vbpaint {

bool rowInSight(QAbstractItemView* view, int row) {
    auto* model = view->model();
    if (!model || row < 0 || row >= model->rowCount()) {
        return false;
    }
    // Only column 0 is measured, so a list scrolled sideways until that column has left the
    // viewport counts the row as out of sight.
    return view->visualRect(model->index(row, 0)).intersects(view->viewport()->rect());
}

std::string folderOfRow(VBM5BrowserViewController& controller, const VBRow& row) {
    if (auto file = asFileRow(row); file && !file->filePath.empty()) {
        // "/a/b.jpg" gives "/a"; "/b.jpg" has its slash at 0 and gives "/", as does a path with no
        // slash at all.
        const auto slash = file->filePath.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string("/")
                                                        : file->filePath.substr(0, slash);
    }
    return controller.currentFolderBoxPath().value_or("");
}

std::function<void()> repaintCallback(QAbstractItemView* view,
                                      const std::shared_ptr<VBBrowserRowPresenter>& presenter) {
    QPointer<QAbstractItemView> v(view);
    // The callback is stored in the presenter's own onChange, so a shared pointer here would form
    // a cycle and keep the presenter alive for good.
    std::weak_ptr<VBBrowserRowPresenter> weak = presenter;
    return [v, weak] {
        auto p = weak.lock();
        if (!p || !v || !v->model() || p->poolRow < 0) {
            return;
        }
        // The row number is read when the callback runs, not when it is made, because a presenter
        // may show another row by then.
        v->update(v->model()->index(p->poolRow, 0));
    };
}

void drawIcon(QPainter* painter, VBBrowserRowPresenter& presenter, const QRect& area) {
    if (presenter.icon.isNull() || area.isEmpty()) {
        return;
    }
    // A 100x50 icon in a 20x20 area becomes 20x10 and is drawn 5 pixels below the area's top.
    const QSize size = presenter.icon.size().scaled(area.size(), Qt::KeepAspectRatio);
    const qint64 from = presenter.icon.cacheKey();
    // Two things make the kept copy stale: a new target size, or a new icon, which shows in its
    // cache key.
    if (presenter.scaledIcon.size() != size || presenter.scaledFrom != from) {
        // Rows of one kind share one picture: its copy at this size is made once.
        const QString key =
            QStringLiteral("vb-scaled:%1:%2x%3").arg(from).arg(size.width()).arg(size.height());
        if (!QPixmapCache::find(key, &presenter.scaledIcon)) {
            presenter.scaledIcon =
                presenter.icon.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QPixmapCache::insert(key, presenter.scaledIcon);
        }
        presenter.scaledFrom = from;
    }
    const QRect target(area.left() + (area.width() - size.width()) / 2,
                       area.top() + (area.height() - size.height()) / 2, size.width(),
                       size.height());
    painter->drawPixmap(target, presenter.scaledIcon);
}

void openNameEditor(QLineEdit* editor, const std::string& name, int selectLength) {
    const QString text = QString::fromStdString(name);
    editor->setText(text);
    // Lengths come in as UTF-8 bytes, but setSelection counts QString units: for "图.png", 3 bytes
    // become 1 unit. A length beyond the name is cut to the whole name.
    size_t bytes = selectLength >= 0 ? size_t(selectLength)
                                     : VBM5BrowserViewController::editableStemLength(name);
    bytes = std::min(bytes, name.size());
    const int length = int(QString::fromStdString(name.substr(0, bytes)).size());
    editor->setSelection(0, length);
    // The view selects the whole text as it opens the editor: the stem is selected again
    // right after.
    QPointer<QLineEdit> e(editor);
    plat::mainQueue().async([e, length] {
        if (e) {
            e->setSelection(0, length);
        }
    });
}

}  // namespace vbpaint
