#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Splits a byte stream of JSON values written one after another (no delimiter, blanks allowed
// between them) into the bytes of each top-level object or array, as soon as its last byte has
// arrived. Does no I/O and no parsing: feed() it the chunks in order; it hands each complete
// value to the sink. Every byte is looked at once, whatever the chunk boundaries (linear time).
//
// Strings are followed with their escapes, so braces and quotes inside them do not count. Text
// may be UTF-8 or GBK: once a value is no valid UTF-8, a 0x5C that is the second byte of a GBK
// character (bytes paired from the value's start) is not taken for a backslash. A UTF-8
// or GBK character cut between two chunks is no matter (bytes are kept until the value ends).
//
// Errors (the splitter then stays failed and delivers nothing more):
//   - a byte at the top level that is neither blank nor the start of an object or array;
//   - a value longer than `maxValueBytes`;
//   - (finish()) bytes of an unfinished value left when the stream ends.
// Not thread-safe: one owner feeds it.
class VBJsonStreamSplitter {
  public:
    enum class Status { Ok, Garbage, TooLong, Unfinished };
    static constexpr size_t kDefaultMaxValueBytes = size_t(64) << 20;

    // Called with the bytes of each complete value, in stream order. The view is valid only
    // during the call. Returning false stops the splitter (later feeds do nothing).
    using Sink = std::function<bool(std::string_view value)>;

    explicit VBJsonStreamSplitter(Sink sink, size_t maxValueBytes = kDefaultMaxValueBytes);

    // Scans the chunk; delivers every value it completes. Ok, or the first error.
    Status feed(std::string_view chunk);
    // The stream has ended: Unfinished when bytes of a value (not only blanks) are pending.
    Status finish();

    Status status() const { return status_; }
    // Values delivered so far.
    uint64_t delivered() const { return delivered_; }
    // Bytes held for the value in progress.
    size_t pendingBytes() const { return buffer_.size() - start_; }

  private:
    void resetValueState();

    Sink sink_;
    size_t max_;
    Status status_ = Status::Ok;
    bool stopped_ = false;
    uint64_t delivered_ = 0;

    // A growable byte buffer over malloc/realloc: a large one grows in place (the allocator
    // remaps its pages) instead of being copied at each doubling. An emptied buffer of more
    // than 4 MiB gives its memory back.
    class Bytes {
      public:
        Bytes() = default;
        ~Bytes();
        Bytes(const Bytes&) = delete;
        Bytes& operator=(const Bytes&) = delete;
        void append(const char* data, size_t n);
        void eraseFront(size_t n);
        void clear();
        const char* data() const { return p_; }
        size_t size() const { return size_; }
        char operator[](size_t i) const { return p_[i]; }

      private:
        char* p_ = nullptr;
        size_t size_ = 0;
        size_t cap_ = 0;
    };

    Bytes buffer_;      // bytes of the value in progress from start_ on
    size_t start_ = 0;  // where the value in progress begins in buffer_
    size_t scan_ = 0;   // next byte of buffer_ to look at

    // State of the value in progress.
    bool inValue_ = false;
    int64_t depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    int utf8Need_ = 0;      // continuation bytes still expected
    bool utf8Ok_ = true;    // the value is valid UTF-8 so far
    bool gbkLead_ = false;  // the last byte in a string was a GBK lead byte (pairs from the start)
};
