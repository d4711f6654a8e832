/*
 * Builds the setting a backup test runs in: a virtual clock with its own home, a simulated box
 * whose files lie under that home, and the session singletons pointed at both. SetUp has to run
 * before the other helpers, which use the clock and the box unchecked. Box-side helpers look at
 * the simulator's directory on disk instead of sending requests, so they leave its request counts
 * alone. The expected side comes from the backup's own scanner, with the same relative keys and
 * order, so the two sides compare directly.
 */
#include "tests/backup/support/BackupFixture.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "backup/VBBackupRules.h"
#include "backup/VBBackupScanner.h"
#include "platform/store/Store.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBDeviceRLMObj.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace fs = std::filesystem;

namespace backuptest {

namespace {

// Tests run as root on some machines, and root reads every file whatever its mode. Dropping
// the two capabilities that override file modes, before any thread starts (threads inherit
// them), lets a file of mode 000 be unreadable here as it is for a user.
[[maybe_unused]] const bool kFileModesHold = [] {
    if (::geteuid() != 0) {
        return true;
    }
    // Pid 0 means the calling thread. Version 3 splits the capability sets over two 32-bit words,
    // hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // For CAP_DAC_READ_SEARCH, number 2, this clears bit 2 (mask 4) of word 0. The permitted
        // set stays as it was.
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}();

}  // namespace

bool fileModesHold() {
    return kFileModesHold;
}

// The callback holds this, so a recorder must stay at its address while registered. It sees only
// what is posted after its construction: create it before the action under test.
Recorder::Recorder(const std::string& name) {
    token_ = plat::NotificationCenter::defaultCenter().addObserver(
        name, [this](const plat::Notification& n) { seen_.push_back(n); });
}

void BackupFixture::SetUp() {
    // The clock comes first because the box's root and the store's path are both built from its
    // home.
    clock = std::make_unique<plat::testing::VirtualClock>();
    boxsim::BoxSim::Config cfg;
    cfg.root = fs::path(clock->home()) / "box";
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    serial = box->config().serial;

    plat::store::Configuration c;
    c.path = clock->home() + "/Corvina4Mac.realm";
    c.schemaVersion = 18;
    plat::store::Configuration::setDefaultConfiguration(c);

    auto& user = VBUserEntity::sharedEntity();
    user.setUserName("admin");
    user.setAccessToken(box->issueToken());
    user.setBackupFolder(backupFolder());
    fs::create_directories(box->localPath(backupFolder()));
    VBM5DeviceEntity::sharedEntity().setDeviceSerialNum(serial);
    auto& devices = VBDeviceRLMManager::defaultManager();
    devices.setCurrentSn(serial);
    devices.addDeviceInfo(VBDeviceRLMObj(serial, "127.0.0.1"));
    // Waits for the device record to be written, so that a test doesn't start without it.
    devices.waitForWrites();
    auto& url = VBURLEntity::sharedInstance();
    url.setConnectType(VBConnectTypeM2MRelay);
    // The ports are ephemeral, so they can be read only once the box has started.
    url.setHttpPort(std::to_string(box->httpPort()));
    url.setHttpsPort(std::to_string(box->httpsPort()));
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpBaseUrl());
}

// The box stops serving before the clock goes. The session singletons keep their values until the
// next SetUp overwrites them.
void BackupFixture::TearDown() {
    if (box) {
        box->stop();
    }
    clock.reset();
    box.reset();
}

// With a condition that never holds, this is a plain wait that gives real events time to arrive.
bool BackupFixture::waitUntil(const std::function<bool()>& done, double seconds) {
    return clock->runUntil(done, seconds);
}

bool BackupFixture::advanceUntil(const std::function<bool()>& done, double stepSeconds,
                                 int maxSteps) {
    // Real replies get up to 0.05 s before each step of virtual time. The defaults allow 2000
    // steps of 0.5 s, so 1000 virtual seconds. The condition runs several times a round and should
    // have no side effects.
    for (int i = 0; i < maxSteps && !done(); ++i) {
        clock->runUntil(done, 0.05);
        if (!done()) {
            clock->advance(stepSeconds);
        }
    }
    // Asked once more, so that success in the last step counts.
    return done();
}

std::string BackupFixture::localFolder(const std::string& name) {
    const std::string p = clock->home() + "/local/" + name;
    fs::create_directories(p);
    return p;
}

void BackupFixture::writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so a reader sees the bytes on
    // return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void BackupFixture::setMtime(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string BackupFixture::boxCopy(const std::string& localPath) const {
    return vbbackup::boxFolder(backupFolder(), localPath);
}

std::string BackupFixture::boxFile(const std::string& boxPath) const {
    return readFile(box->localPath(boxPath).string());
}

bool BackupFixture::boxHas(const std::string& boxPath) const {
    return fs::exists(box->localPath(boxPath));
}

std::map<std::string, std::string> BackupFixture::boxTree(const std::string& boxPath) const {
    std::map<std::string, std::string> out;
    const fs::path base = box->localPath(boxPath);
    std::error_code ec;
    if (!fs::is_directory(base, ec)) {
        return out;
    }
    // An error ends the walk quietly with what was collected so far.
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
            out[fs::relative(it->path(), base).string()] = readFile(it->path().string());
        }
    }
    return out;
}

std::vector<std::string> BackupFixture::boxDirs(const std::string& boxPath) const {
    std::vector<std::string> out;
    const fs::path base = box->localPath(boxPath);
    std::error_code ec;
    // A missing folder sets the error code, and the list stays empty.
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory()) {
            out.push_back(fs::relative(it->path(), base).string());
        }
    }
    // Directory order is unspecified; expectedDirs sorts the same way.
    std::sort(out.begin(), out.end());
    return out;
}

VBBackupModel BackupFixture::addFolder(const std::string& path, int64_t state, bool isBackuped) {
    VBBackupModel m = VBBackupModel::folderWithPath(path);
    m.backStatus = state;
    m.isBackuped = isBackuped;
    // EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(vbbackup::writeFolder(m));
    return m;
}

std::optional<VBBackupModel> BackupFixture::storedFolder(const std::string& modelID) {
    auto db = vbbackup::defaultDatabase();
    // Empty both without a database and without a record.
    return db ? db->objectForPrimaryKey<VBBackupModel>(modelID) : std::nullopt;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string randomBytes(size_t size, unsigned seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same bytes
    // everywhere.
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

std::map<std::string, std::string> expectedTree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& f : vbbackup::scanFolder(root).files) {
        // Contents are read at the time of the call, so later local changes don't show in the
        // result.
        out[f.relativePath] = readFile(root + "/" + f.relativePath);
    }
    return out;
}

std::vector<std::string> expectedDirs(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& d : vbbackup::scanFolder(root).dirs) {
        out.push_back(d.relativePath);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace backuptest
