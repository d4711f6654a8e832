#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/VBBackupModel.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/VirtualClock.h"
#include "tools/boxsim/BoxSim.h"

namespace backuptest {

// Every notification of one name, in order (user info and object).
class Recorder {
  public:
    explicit Recorder(const std::string& name);
    const std::vector<plat::Notification>& all() const { return seen_; }
    size_t count() const { return seen_.size(); }

  private:
    std::vector<plat::Notification> seen_;
    plat::ObserverToken token_;
};

// A virtual-time context with a private home, a boxsim on ephemeral ports (the current box on
// a tunnel route: HTTPS for the REST calls, the box's HTTP port for the raw upload), a
// logged-in user with a valid token, the box folder for backups, and the default database.
class BackupFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    bool waitUntil(const std::function<bool()>& done, double seconds = 60);
    // Runs virtual time forward in steps while real replies arrive, until `done` (bounded).
    bool advanceUntil(const std::function<bool()>& done, double stepSeconds = 0.5,
                      int maxSteps = 2000);

    std::string home() const { return clock->home(); }
    // A local folder under the home; files are written with writeFile.
    std::string localFolder(const std::string& name);
    void writeFile(const std::string& path, const std::string& bytes);
    // Sets a file's modification time (seconds since 1970, local file system).
    static void setMtime(const std::string& path, int64_t seconds);

    // The box path of the backup folder (the session's), and of a folder's copy.
    std::string backupFolder() const { return "/drives/disk_a/Backup/test-Mac"; }
    std::string boxCopy(const std::string& localPath) const;
    std::string boxFile(const std::string& boxPath) const;  // its bytes; "" when missing
    bool boxHas(const std::string& boxPath) const;
    // Every file below a box folder, relative path -> bytes (partials included).
    std::map<std::string, std::string> boxTree(const std::string& boxPath) const;
    std::vector<std::string> boxDirs(const std::string& boxPath) const;

    // A stored folder record of the current user and box, in `state`.
    VBBackupModel addFolder(const std::string& path, int64_t state, bool isBackuped = false);
    std::optional<VBBackupModel> storedFolder(const std::string& modelID);

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::unique_ptr<boxsim::BoxSim> box;
    std::string serial;
};

std::string readFile(const std::string& path);
// Whether a file of mode 000 cannot be read by this process (see BackupFixture.cpp).
bool fileModesHold();
std::string randomBytes(size_t size, unsigned seed);
// What a backup of `root` must put on the box: relative path -> bytes, under the skip rules
// (links never entered, pipes and the like left out).
std::map<std::string, std::string> expectedTree(const std::string& root);
std::vector<std::string> expectedDirs(const std::string& root);

}  // namespace backuptest
