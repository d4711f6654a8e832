#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tests/session/support/BoxRecorder.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBTaskInfoBean.h"

namespace transfertest {

// The transfer fixture with a box whose device-side copies run at `kTaskSpeed` bytes a second
// (so tasks are seen running), and every REST request passing through a recorder that keeps
// what the client sent and can answer in the box's place.
class TaskFixture : public TransferFixture {
  protected:
    static constexpr int64_t kTaskSpeed = 4 << 20;

    void SetUp() override;
    void TearDown() override;

    // Drives the main queue and virtual time (a quarter second a step) until `done`; bounded.
    bool pump(const std::function<bool()>& done, int steps = 600);
    // A batch of tasks over box files "<from>/<name>" to "<to>/<name>", with sizes as listed.
    VBTaskDict batch(const std::string& action, const std::string& from, const std::string& to,
                     const std::vector<std::string>& names);
    // Puts a box file of `size` bytes.
    void putSized(const std::string& boxPath, size_t size);
    // Stores a transfer record as the list reads it at start: an upload of a local file of
    // `size` bytes to "/drives/disk_a/up/<name>" or a download of "/drives/disk_a/down/<name>",
    // in `status` at queue position `index`, `done` bytes of it moved.
    void seedRecord(const std::string& name, bool upload, int64_t status, int64_t index,
                    int64_t size, int64_t done);
    // Stores a finished transfer as the list's completed section reads it.
    void seedCompleted(const std::string& name, bool upload, double size, double time,
                       const std::string& location);

    std::unique_ptr<sessiontest::BoxRecorder> recorder;
    int nextTaskId = 1;
};

}  // namespace transfertest
