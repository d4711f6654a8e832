#include "tests/transfer/ui/TaskFixture.h"

#include <filesystem>

#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"

namespace transfertest {

void TaskFixture::SetUp() {
    TransferFixture::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    // The same box folder again, now with slow device-side tasks.
    boxsim::BoxSim::Config cfg = box->config();
    box->stop();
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
    if (recorder) {
        recorder->stop();
    }
    TransferFixture::TearDown();
}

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
        t->appTaskId = std::to_string(nextTaskId++);
        t->taskAction = action;
        t->fromPath = from + "/" + name;
        t->toPath = to + "/" + name;
        auto local = box->localPath(t->fromPath);
        t->totalSize = std::filesystem::exists(local) ? std::filesystem::file_size(local) : 0;
        t->type = 1;
        d[t->appTaskId] = t;
    }
    return d;
}

}  // namespace transfertest
