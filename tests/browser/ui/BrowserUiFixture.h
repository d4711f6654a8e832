#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "browser/ui/VBM5MySpacePane.h"
#include "browser/ui/VBM5ShareSpacePane.h"
#include "platform/ui/testing/DialogScript.h"
#include "platform/workspace/Workspace.h"
#include "tests/session/support/RestFixture.h"
#include "transfer/VBM5TransmitController.h"

class QAbstractItemView;
class QMenu;
class QWidget;

namespace browseruitest {

// The browsers' windows over the real controllers, REST and streaming clients and the real
// transfer list (queue, rows, managers, engine) against boxsim, on the virtual clock: a logged-in
// user "admin", the box as the current device on a tunnel route (REST through the recording
// relay, transfers to the box's own ports), a download folder in the private home, a dialog
// script that fails the test on an unexpected question, and a fake workspace.
class BrowserUiFixture : public sessiontest::RestFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The panes, made on first use, shown in a plain window of their own (1000 x 700), their
    // first disk list loaded.
    VBM5MySpacePane& mySpace();
    VBM5ShareSpacePane& shareSpace();

    // Runs main-queue work and moves virtual time on (a quarter second a step) until `done`;
    // bounded in steps and real time.
    bool pump(const std::function<bool()>& done, int steps = 800);
    // Moves virtual time by `seconds` in small steps, running what arrives meanwhile.
    void pass(double seconds);
    // Let Qt lay out and paint what changed.
    void paint(QWidget* w);
    // The HUD shows now.
    bool hudShown() const;
    // No listing runs and the HUD is gone.
    bool settled(VBM5BrowserPane& pane);
    // Shows a box folder and waits for its listing.
    void open(VBM5BrowserPane& pane, const std::string& boxPath);
    // The row number of a name among the shown rows (npos when none).
    size_t rowOf(VBM5BrowserPane& pane, const std::string& name);
    std::vector<std::string> shownNames(VBM5BrowserPane& pane);

    // A local file under the home (its parents made); returns its path.
    std::string makeLocal(const std::string& relative, const std::string& bytes);
    std::string boxFile(const std::string& boxPath) const;  // "" when missing
    bool boxHas(const std::string& boxPath) const;
    std::string downloads() const { return clock->home() + "/Downloads"; }
    // Decoded "path" (or "old_name") arguments of the REST requests of one action, in order.
    std::vector<std::string> requested(const std::string& action,
                                       const std::string& key = "path") const;

    // Stored upload / download records of any user.
    size_t queuedUploads() const;
    size_t queuedDownloads() const;
    // Every transfer of the list has ended (the in-progress sections are empty).
    bool transfersDone();

    std::unique_ptr<plat::ui::testing::DialogScript> dialogs;
    std::shared_ptr<plat::FakeWorkspace> workspace;
    std::unique_ptr<VBM5TransmitController> transfers;
    bool confirmAnswer = true;  // the transfer list's questions (cancel all, remove)
    std::unique_ptr<QWidget> window;

  private:
    void show();
    std::shared_ptr<VBM5MySpacePane> my_;
    std::shared_ptr<VBM5ShareSpacePane> share_;
};

// SHA-256 of bytes, as lower-case hex.
std::string sha256(const std::string& bytes);
std::string readFile(const std::string& path);
// Visible entries of a menu by objectName (a submenu by its menu's objectName), in order.
std::vector<std::string> visibleEntries(QMenu* menu);

}  // namespace browseruitest
