#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/VBFileInfoBean.h"
#include "transfer/VBTaskInfoBean.h"

class VBSpaceControlModel;

// What the clipboard asks of the windows of its browser. Implemented by the browser's window
// side; the clipboard itself shows nothing. Main thread only.
class VBClipboardPresenter {
  public:
    virtual ~VBClipboardPresenter() = default;
    // Brings the browser's task window to the front and makes it key (made on first use).
    virtual void showTaskWindow() = 0;
    // Closes the browser's task window, when it was made.
    virtual void closeTaskWindow() = 0;
    // Shows the same-name window, at the front and centred. `choose` is called at most once,
    // with the user's choice (1 skip, 2 replace, 3 keep both); closing the window without a
    // choice never calls it.
    virtual void askSameNameChoice(std::function<void(int64_t choice)> choose) = 0;
};

// The cut / copy / paste clipboard of one browser (my space and share space have one each;
// they never share it). Cut and copy fill it with one task entry per chosen row; paste turns
// it into one batch of device-side tasks for the folder shown and hands that to the task
// manager. The clipboard keeps its entries after a paste (it can be pasted again) until it is
// refilled or emptied. Main thread only.
//
// Paste on firmware whose second version number is 25 or more first asks the same-name
// question; the destination and the entries are read when the user answers, and a window
// closed without an answer pastes nothing. Older firmware (or a version without a dot) pastes
// at once, without "mode" and "type", and carries each picture's or film's cached thumbnail to
// its new path. A paste after an answer drops the cached thumbnails of moved sources, and of
// the targets when the answer was "replace".
class VBBrowserClipboard {
  public:
    enum class Space { MySpace, ShareSpace };
    enum class PasteResult {
        Nothing,  // the clipboard is empty: nothing happens
        Started,  // the batch went to the task manager
        Asking,   // the same-name window is open; the batch goes when the user answers
    };

    explicit VBBrowserClipboard(Space space);
    ~VBBrowserClipboard();
    VBBrowserClipboard(const VBBrowserClipboard&) = delete;
    VBBrowserClipboard& operator=(const VBBrowserClipboard&) = delete;

    // Cut ("move") or copy ("copy"): empties the clipboard, then appends one entry per row, in
    // the given order: `fileName` the row's name, `fromPath` `folder` + "/" + the name,
    // `totalSize` the row's size, `completeSize` 0. Null rows and disk rows are left out; an
    // empty list leaves the clipboard empty.
    void store(const VBFileRowList& rows, const std::string& folder, const std::string& action);
    // The same with rows chosen by their indexes into the shown list, in the indexes' own
    // order; indexes past the list (or negative) are left out.
    template <class Indexes>
    void storeSelection(const VBRowList& dataSource, const Indexes& indexes,
                        const std::string& folder, const std::string& action) {
        VBFileRowList rows;
        for (auto i : indexes) {
            if (i >= 0 && static_cast<uint64_t>(i) < dataSource.size()) {
                if (auto row = asFileRow(dataSource[static_cast<size_t>(i)])) {
                    rows.push_back(std::move(row));
                }
            }
        }
        store(rows, folder, action);
    }

    // The entries, in order (their own records: changing them changes nothing here).
    std::vector<VBTaskInfoBean> entries() const;
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

    // Paste. `destination` gives the box folder shown now (read when the batch is built:
    // after the answer when the same-name window asks); `firmwareVersion` the current box's
    // firmware text; `model` hands out the application task ids; `presenter` shows the
    // windows. `model` and `presenter` must live as long as this clipboard (an answer that
    // comes after the clipboard is gone does nothing).
    PasteResult paste(std::function<std::string()> destination, const std::string& firmwareVersion,
                      VBSpaceControlModel& model, VBClipboardPresenter& presenter);

    // A batch of device tasks ended ("VBTaskCompleteNoti", whichever browser started it).
    // My space: empties the clipboard, closes its task window, then `reload` (the refresh of
    // what it shows). Share space: `reload` only (its folder may have gained or lost items).
    void onBatchComplete(VBClipboardPresenter& presenter, const std::function<void()>& reload);

    // The firmware takes the same-name rule: the second dot-separated number is 25 or more.
    static bool firmwareAsksSameName(const std::string& firmwareVersion);

    // --- thumbnails (VBThumbnailLoader's keys, cache, records and files; current box) ---

    // Stores the cached image of box path `from` (under its key, else under its picture or
    // film thumbnail address) under the key of `to`; pictures and films only; the source's
    // entries stay. False when nothing was carried.
    static bool carryThumbnail(const std::string& from, const std::string& to);
    // Drops the thumbnails of a box path: the exact purge of its key, then the prefix purge
    // (every recorded key of this box that begins with it).
    static void purgeThumbnails(const std::string& boxPath);

  private:
    // Builds the batch for `destination` and hands it to the task manager.
    void startBatch(const std::string& destination, bool withMode, int64_t mode,
                    VBSpaceControlModel& model);

    Space space_;
    std::vector<VBTaskInfoBean> entries_;
    // False once the clipboard is gone: a late answer of the same-name window does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
