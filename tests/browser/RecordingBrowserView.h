/*
 * Stands in for the browser window so that a controller can be tested without a user interface.
 * Each override stores the last value it was given, counts the call or appends to a list, and a
 * test reads these public fields afterwards. Questions, upload panels and sheets keep their
 * callback unanswered, so the controller goes on with them when the test calls the stored
 * function. Warnings differ: they return their answer at once, from a field set beforehand.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/VBM5BrowserView.h"

// A browser window that only records what its controller asked of it, answers the warnings
// with `warningAnswer` and keeps the same-name questions for the test to answer.
class RecordingBrowserView : public VBM5BrowserView {
  public:
    // --- what was asked ---
    int reloads = 0;
    int gridReloads = 0;
    std::vector<size_t> rowReloads;
    std::string shownPath;
    std::map<Button, bool> buttons;
    std::string search;
    std::set<size_t> listSelected;
    std::set<size_t> gridSelected;
    std::map<size_t, bool> gridEditable;
    std::map<size_t, bool> listEditable;
    std::vector<std::pair<size_t, size_t>> edits;  // row, selected length
    bool hud = false;
    int hudShows = 0;
    std::vector<std::string> alerts;    // "message/informative/button"
    std::vector<std::string> warnings;  // "message/informative"
    bool warningAnswer = true;
    int taskWindowShows = 0, taskWindowCloses = 0;
    std::vector<std::function<void(int64_t)>> sameNameQuestions;
    bool contextMenu = false;
    // This flag and the next start as true, so reading true does not prove that the controller
    // made the call; reading false does.
    bool gridShown = true;
    bool viewTicksGrid = true;
    int sortTicks = -1;
    std::vector<std::function<void(std::vector<std::string>)>> panels;
    std::vector<std::pair<VBBrowserSheet, std::function<void(int, bool)>>> sheets;

    // A button the controller has not set yet counts as disabled. The lookup uses find(), which
    // leaves `buttons` as it was and works in a const method.
    bool enabled(Button b) const {
        auto it = buttons.find(b);
        return it != buttons.end() && it->second;
    }

    void reloadViews() override { ++reloads; }
    void reloadGrid() override { ++gridReloads; }
    void reloadRow(size_t row) override { rowReloads.push_back(row); }
    void setShownPath(const std::string& p) override { shownPath = p; }
    void setButtonEnabled(Button b, bool on) override { buttons[b] = on; }
    std::string searchText() const override { return search; }
    void setSearchText(const std::string& t) override { search = t; }
    // Replaces the earlier selection, while selectGridItems adds to its own: {1} followed by {2}
    // leaves {2} here but {1, 2} in the grid.
    void selectListRows(const std::set<size_t>& rows) override { listSelected = rows; }
    void deselectAllListRows() override { listSelected.clear(); }
    void selectGridItems(const std::set<size_t>& rows) override {
        gridSelected.insert(rows.begin(), rows.end());
    }
    void deselectGridItems(const std::set<size_t>& rows) override {
        for (size_t r : rows) {
            gridSelected.erase(r);
        }
    }
    void setGridItemNameEditable(size_t row, bool on) override { gridEditable[row] = on; }
    void setListCellNameEditable(size_t row, bool on) override { listEditable[row] = on; }
    void editName(size_t row, size_t length) override { edits.emplace_back(row, length); }
    // The text is dropped. `hudShows` still tells of a HUD that was shown and dismissed again,
    // when `hud` is back to false.
    void showHUD(const std::string&) override {
        hud = true;
        ++hudShows;
    }
    void dismissHUD() override { hud = false; }
    void showInfoAlert(const std::string& m, const std::string& i, const std::string& b) override {
        alerts.push_back(m + "/" + i + "/" + b);
    }
    // The caller gets its answer before this returns, so a test sets `warningAnswer` before the
    // action that warns. The two unnamed texts are not recorded.
    bool runWarningAlert(const std::string& m, const std::string& i, const std::string&,
                         const std::string&) override {
        warnings.push_back(m + "/" + i);
        return warningAnswer;
    }
    void showTaskWindow() override { ++taskWindowShows; }
    void closeTaskWindow() override { ++taskWindowCloses; }
    void askSameNameChoice(std::function<void(int64_t)> choose) override {
        sameNameQuestions.push_back(std::move(choose));
    }
    void setContextMenuAttached(bool on) override { contextMenu = on; }
    void showGridView(bool grid) override { gridShown = grid; }
    void setViewMenuTicks(bool grid) override { viewTicksGrid = grid; }
    void setSortMenuTicks(int entry) override { sortTicks = entry; }
    void beginUploadPanel(std::function<void(std::vector<std::string>)> chosen) override {
        panels.push_back(std::move(chosen));
    }
    // The sheet is copied next to its callback, so a test can still inspect it after the caller's
    // object is gone.
    void beginSheet(const VBBrowserSheet& sheet, std::function<void(int, bool)> done) override {
        sheets.emplace_back(sheet, std::move(done));
    }
};
