#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/boxsim/BoxPaths.h"

namespace boxsim {

// One upload into the partial file "<path>.temptd_<suffix>". The body is appended from the
// partial's current end (append "yes"), from the start (append "no") or from an explicit offset
// not beyond the partial's size. When the whole body has arrived, finish() renames the partial to
// the final name (replacing a file there), sets its modification time and answers the reply; an
// upload that ends early leaves the partial with every byte that arrived, for a later resume.
//
// One upload at a time writes a given partial: open() waits for an earlier one to end (it ends
// as soon as its connection drops). Owned by the connection thread that receives the body.
class BoxUpload {
  public:
    struct Params {
        std::string path;    // box path of the final file
        std::string suffix;  // temp_suffix
        bool append = true;
        std::optional<int64_t> offset;
        std::optional<int64_t> mtime;  // seconds since 1970
        bool md5 = false;              // enable_md5
    };

    // Opens and locks the partial file; nothing (and *error set to the reply) when the path is
    // not the box's, the suffix is not a plain name, the offset lies beyond the partial, or the
    // file cannot be written.
    static std::unique_ptr<BoxUpload> open(const BoxPaths& paths, const Params& params,
                                           Json::Value* error);
    ~BoxUpload();  // writes what is buffered and unlocks; the partial stays unless finished

    bool write(const char* data, size_t size);  // false on a write error
    // Promotes the partial and gives the upload reply: a finished upload's reply carries no
    // "code" (clients take any "code" as an upload that did not finish); a failure's does.
    Json::Value finish();
    int64_t received() const { return received_; }
    int64_t startOffset() const { return start_; }  // where in the partial the body begins

    // Waits, at most `limit`, until no upload is writing this partial file.
    static void waitIdle(const std::filesystem::path& partial, std::chrono::milliseconds limit);
    static std::filesystem::path partialOf(const std::filesystem::path& final,
                                           const std::string& suffix);

    BoxUpload(const BoxUpload&) = delete;
    BoxUpload& operator=(const BoxUpload&) = delete;

  private:
    BoxUpload() = default;
    bool flush();

    std::string boxPath_;
    std::filesystem::path final_;
    std::filesystem::path partial_;
    Params params_;
    int fd_ = -1;
    int64_t position_ = 0;
    int64_t start_ = 0;
    int64_t received_ = 0;
    std::vector<char> buffer_;
    bool failed_ = false;
};

}  // namespace boxsim
