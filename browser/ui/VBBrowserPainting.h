#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/VBFileInfoBean.h"

class QAbstractItemView;
class QLineEdit;
class QPainter;
class QRect;
class VBBrowserRowPresenter;
class VBM5BrowserViewController;

// Helpers the grid's and the list's delegates share. Main thread only.
namespace vbpaint {

// Whether a row number of the view's model lies (even partly) in the view's visible area.
bool rowInSight(QAbstractItemView* view, int row);
// The box folder a row lies in: a search result's own folder, else the folder shown.
std::string folderOfRow(VBM5BrowserViewController& controller, const VBRow& row);
// A callback that repaints the presenter's present row in the view (while both exist).
std::function<void()> repaintCallback(QAbstractItemView* view,
                                      const std::shared_ptr<VBBrowserRowPresenter>& presenter);
// Draws the presenter's icon, kept in proportion and centred in `area`.
void drawIcon(QPainter* painter, VBBrowserRowPresenter& presenter, const QRect& area);
// Fills a name editor with `name` and selects its first `selectLength` bytes (-1: the name
// without its last extension).
void openNameEditor(QLineEdit* editor, const std::string& name, int selectLength);

}  // namespace vbpaint
