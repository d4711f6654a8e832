/*
 * Gives transfer tests a box slow enough to be watched at work and a recorder between client and
 * box. SetUp restarts the base fixture's box with a speed limit, then points the session's shared
 * objects at the new ports and at the recorder's address. The remaining helpers drive virtual time
 * and put box files, task batches and stored records in place before a test acts.
 */
#include "tests/transfer/ui/TaskFixture.h"

#include <filesystem>

#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransmittingItem.h"

namespace transfertest {

void TaskFixture::SetUp() {
    TransferFixture::SetUp();
    // A failed ASSERT in the base leaves only the base's function, so without this check the code
    // below would go on to use a box that may not exist.
    if (HasFatalFailure()) {
        return;
    }
    // The same box folder again, now with slow device-side tasks.
    boxsim::BoxSim::Config cfg = box->config();
    box->stop();
    // New ports are requested here and the real numbers read back after the start, so nothing may
    // keep using the old box's ports.
    cfg.httpPort = 0;
    cfg.httpsPort = 0;
    cfg.taskBytesPerSecond = kTaskSpeed;
    box = std::make_unique<boxsim::BoxSim>(cfg);
    std::string why;
    ASSERT_TRUE(box->start(&why)) << why;
    VBUserEntity::sharedEntity().setAccessToken(box->issueToken());
    auto& url = VBURLEntity::sharedInstance();
    url.setHttpPort(std::to_string(box->httpPort()));
    url.setHttpsPort(std::to_string(box->httpsPort()));
    recorder = std::make_unique<sessiontest::BoxRecorder>(box->httpPort());
    ASSERT_TRUE(recorder->start());
    VBRequestAgent::sharedAgent().setBaseUrl(recorder->baseUrl());
    VBM5DeviceEntity::sharedEntity().setDeviceVersion(cfg.version);
}

void TaskFixture::TearDown() {
    // The context (and the task manager in it) goes first, so no request is left in flight.
    clock.reset();
    // SetUp may have stopped before the recorder was made.
    if (recorder) {
        recorder->stop();
    }
    TransferFixture::TearDown();
}

// A step runs the queue first and then moves time by 0.25 s, so the default 600 steps cover at
// least 150 virtual seconds. The last check catches what the final advance brought about.
bool TaskFixture::pump(const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (clock->runUntil(done, 0.03)) {
            return true;
        }
        clock->advance(0.25);
    }
    return done();
}

void TaskFixture::putSized(const std::string& boxPath, size_t size) {
    putBoxFile(boxPath, randomBytes(size, static_cast<unsigned>(size)));
}

VBTaskDict TaskFixture::batch(const std::string& action, const std::string& from,
                              const std::string& to, const std::vector<std::string>& names) {
    VBTaskDict d;
    std::filesystem::create_directories(box->localPath(to));
    for (const auto& name : names) {
        auto t = std::make_shared<VBTaskInfoBean>();
        t->fileName = name;
        // The counter runs on across batches, so ids do not repeat within a test.
        t->appTaskId = std::to_string(nextTaskId++);
        t->taskAction = action;
        t->fromPath = from + "/" + name;
        t->toPath = to + "/" + name;
        auto local = box->localPath(t->fromPath);
        // file_size throws for a missing file, so a source that is not there is listed with size
        // 0.
        t->totalSize = std::filesystem::exists(local) ? std::filesystem::file_size(local) : 0;
        t->type = 1;
        d[t->appTaskId] = t;
    }
    return d;
}

void TaskFixture::seedRecord(const std::string& name, bool upload, int64_t status, int64_t index,
                             int64_t size, int64_t done) {
    VBTransmittingItem r;
    r.isUpload = upload;
    r.docName = name;
    r.status = status;
    r.lastStatus = status == 3 ? 1 : 0;
    r.currentIndex = index;
    r.bytesTransmitted = done;
    r.bytesTotal = size;
    r.fileSize = size;
    if (upload) {
        r.localPath = makeLocalFile(name, static_cast<size_t>(size), 7);
        r.originPath = "/drives/disk_a/up/" + name;
        r.path = encoded(r.originPath);
        r.append = "yes";
        r.enable_md5 = "no";
        r.mtime = "1600000000.000000";
        r.temp_suffix = r.mtime;
    } else {
        r.path = "/drives/disk_a/down/" + name;
        r.relativePath = "/" + name;
    }
    // The id is derived from the path and the direction, so it has to come after both branches.
    r.itemID = VBTransmittingItem::currentItemID(r.path, upload);
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db->write([&] { db->addOrUpdate(r); }));
}

void TaskFixture::seedCompleted(const std::string& name, bool upload, double size, double time,
                                const std::string& location) {
    VBM5FileObject o;
    o.isUpload = upload;
    o.fileName = name;
    o.fileSize = size;
    o.fileTime = time;
    o.fileLocation = location;
    auto db = vbtransfer::defaultDatabase();
    ASSERT_TRUE(db->write([&] { db->add(o); }));
}

}  // namespace transfertest
