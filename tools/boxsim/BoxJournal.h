#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boxsim {

// What really reached the box for the transfers: one entry per upload body (HTTP or raw socket)
// and per download body. Tests read it to check where each body began, how many bytes moved and
// whether two bodies of one direction ever overlapped. Guarded by one mutex; entries are
// written by the connection threads while they move the body.
class BoxJournal {
  public:
    struct Entry {
        std::string action;       // "upload" or "download"
        std::string path;         // the box path of the final file (not the partial's)
        int64_t offset = 0;       // upload: the partial's size where the body began; download: the
                                  // requested offset
        int64_t bytes = 0;        // body bytes that moved
        std::optional<int> code;  // the reply's "code"; none for a finished upload (whose reply
                                  // has none), a download, or a connection that broke
        uint64_t begun = 0;       // sequence numbers of the start and the end of the body (0: not
        uint64_t ended = 0;       // ended yet); two bodies overlapped when one began before the
                                  // other ended
        std::string range{};      // download: the "Range" header answered with a part (206)
    };

    // Handle of one entry while its body moves.
    class Record {
      public:
        Record() = default;
        void addBytes(int64_t n);
        void setOffset(int64_t offset);
        void setCode(std::optional<int> code);
        void setRange(const std::string& range);
        void end();  // once; also run by the destructor
        ~Record();
        Record(Record&& o) noexcept;
        Record& operator=(Record&& o) noexcept;
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

      private:
        friend class BoxJournal;
        Record(BoxJournal* j, size_t index) : journal_(j), index_(index) {}
        BoxJournal* journal_ = nullptr;
        size_t index_ = 0;
    };

    Record begin(std::string action, std::string path, int64_t offset);
    std::vector<Entry> entries() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    uint64_t seq_ = 0;
    uint64_t generation_ = 0;  // clear() detaches the records of earlier entries
    std::vector<uint64_t> generations_;
};

}  // namespace boxsim
