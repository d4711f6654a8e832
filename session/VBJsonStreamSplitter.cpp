/*
 * Cuts a stream of JSON objects and arrays, arriving in chunks of any size, into single values and
 * hands each to the sink, without parsing it. feed() appends a chunk to the buffer and runs a
 * byte-wise state machine that tracks bracket depth, strings and escapes; this state outlives the
 * call, so a value may be split at any byte. Call finish() after the last chunk to learn whether a
 * value was left open. Once the status is not Ok, or the sink has asked to stop, further chunks
 * are ignored.
 */
#include "session/VBJsonStreamSplitter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

VBJsonStreamSplitter::Bytes::~Bytes() {
    std::free(p_);
}

void VBJsonStreamSplitter::Bytes::append(const char* data, size_t n) {
    if (size_ + n > cap_) {
        // Doubling keeps the copying low when a long value arrives in many small chunks. From an
        // empty buffer, 10 bytes reserve 64 KiB; with 64 KiB full, 100 KiB more reserve 164 KiB,
        // since doubling would not suffice.
        const size_t cap = std::max({cap_ * 2, size_ + n, size_t(64) << 10});
        char* p = static_cast<char*>(std::realloc(p_, cap));
        if (!p) {
            throw std::bad_alloc();
        }
        p_ = p;
        cap_ = cap;
    }
    std::memcpy(p_ + size_, data, n);
    size_ += n;
}

void VBJsonStreamSplitter::Bytes::eraseFront(size_t n) {
    std::memmove(p_, p_ + n, size_ - n);
    size_ -= n;
}

void VBJsonStreamSplitter::Bytes::clear() {
    size_ = 0;
    // Up to 4 MiB of capacity is kept for the next value; a larger block is freed so that one huge
    // value does not pin its memory.
    if (cap_ > (size_t(4) << 20)) {
        std::free(p_);
        p_ = nullptr;
        cap_ = 0;
    }
}

VBJsonStreamSplitter::VBJsonStreamSplitter(Sink sink, size_t maxValueBytes)
    : sink_(std::move(sink)), max_(maxValueBytes) {}

void VBJsonStreamSplitter::resetValueState() {
    inValue_ = false;
    depth_ = 0;
    inString_ = false;
    escape_ = false;
    utf8Need_ = 0;
    // Within a value this only goes from true to false: one malformed sequence makes the rest of
    // that value, later strings included, count as no UTF-8.
    utf8Ok_ = true;
    gbkLead_ = false;
}

namespace {

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that change no state of the scan: inside a string, ASCII other than the quote and the
// backslash; outside strings, anything but quotes and brackets.
struct ByteTables {
    bool inString[256];
    bool outside[256];
    ByteTables() {
        for (int c = 0; c < 256; ++c) {
            inString[c] = c < 0x80 && c != '"' && c != '\\';
            outside[c] = c != '"' && c != '{' && c != '}' && c != '[' && c != ']';
        }
    }
};
const ByteTables kTables;
const bool* const kPlainInString = kTables.inString;
const bool* const kPlainOutside = kTables.outside;

}  // namespace

VBJsonStreamSplitter::Status VBJsonStreamSplitter::feed(std::string_view chunk) {
    if (status_ != Status::Ok || stopped_) {
        return status_;
    }
    // Blanks between values are not kept.
    size_t from = 0;
    if (!inValue_) {
        while (from < chunk.size() && isBlank(static_cast<unsigned char>(chunk[from]))) {
            ++from;
        }
        if (from == chunk.size()) {
            return status_;
        }
    }
    // Between calls the buffer is empty unless a value is open, so the appended bytes either
    // continue that value or begin a new one.
    buffer_.append(chunk.data() + from, chunk.size() - from);

    const size_t end = buffer_.size();
    size_t i = scan_;
    while (i < end) {
        if (inValue_) {
            // Runs of bytes that change nothing: inside a string, ASCII other than the quote
            // and the backslash (while no escape, UTF-8 sequence or GBK pair is open); outside,
            // anything but quotes and brackets.
            const size_t limit = std::min(end, start_ + max_);
            const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
            if (inString_) {
                if (!escape_ && utf8Need_ == 0 && !gbkLead_) {
                    while (i < limit && kPlainInString[b[i]]) {
                        ++i;
                    }
                }
            } else {
                while (i < limit && kPlainOutside[b[i]]) {
                    ++i;
                }
            }
            if (i == end) {
                break;
            }
        }
        const unsigned char c = static_cast<unsigned char>(buffer_[i]);
        // A value of exactly max_ bytes passes, as its closing bracket sits at offset max_ - 1;
        // any byte beyond that is refused. The skipping loops above stop at the same limit, so
        // they cannot run past this check.
        if (inValue_ && i - start_ >= max_) {
            status_ = Status::TooLong;
            return status_;
        }
        if (!inValue_) {
            if (isBlank(c)) {
                ++i;
                start_ = i;
                continue;
            }
            if (c != '{' && c != '[') {
                status_ = Status::Garbage;
                return status_;
            }
            inValue_ = true;
            start_ = i;
            depth_ = 1;
            ++i;
            continue;
        }
        if (inString_) {
            // UTF-8 follow-up.
            if (utf8Ok_) {
                if (utf8Need_ > 0) {
                    if ((c & 0xC0) == 0x80) {
                        --utf8Need_;
                    } else {
                        utf8Ok_ = false;
                    }
                } else if (c >= 0x80) {
                    if (c >= 0xC2 && c <= 0xDF) {
                        utf8Need_ = 1;
                    } else if (c >= 0xE0 && c <= 0xEF) {
                        utf8Need_ = 2;
                    } else if (c >= 0xF0 && c <= 0xF4) {
                        utf8Need_ = 3;
                    } else {
                        utf8Ok_ = false;
                    }
                }
            }
            // GBK pairing, followed from the value's start.
            const bool gbkTrail = gbkLead_ && c >= 0x40 && c <= 0xFE && c != 0x7F;
            gbkLead_ = !gbkTrail && c >= 0x81 && c <= 0xFE;
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                // Not an escape when it is the second byte of a GBK character (in a value that
                // is no UTF-8).
                if (utf8Ok_ || !gbkTrail) {
                    escape_ = true;
                }
            } else if (c == '"' && !(gbkTrail && !utf8Ok_)) {
                inString_ = false;
            }
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                inString_ = true;
                // A broken sequence can leave a count behind, which would keep the fast skip above
                // switched off in this string too.
                utf8Need_ = 0;
                gbkLead_ = false;
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                if (--depth_ == 0) {
                    ++i;
                    // The view points into the buffer, so the sink must copy what it wants to keep
                    // beyond the call.
                    const std::string_view value(buffer_.data() + start_, i - start_);
                    ++delivered_;
                    const bool go = sink_(value);
                    resetValueState();
                    start_ = i;
                    if (!go) {
                        stopped_ = true;
                        buffer_.clear();
                        start_ = scan_ = 0;
                        return status_;
                    }
                    continue;
                }
                break;
            default:
                break;
        }
        ++i;
    }
    // Drop what was delivered (or blank); keep the value in progress.
    if (!inValue_) {
        buffer_.clear();
        start_ = scan_ = 0;
    } else if (start_ > 0) {
        buffer_.eraseFront(start_);
        // With {"a":1}{"b" buffered, start_ is 7 and i is 11: four bytes stay, and scanning
        // resumes at 4 without reading them again.
        scan_ = i - start_;
        start_ = 0;
    } else {
        scan_ = i;
    }
    return status_;
}

VBJsonStreamSplitter::Status VBJsonStreamSplitter::finish() {
    if (status_ == Status::Ok && !stopped_ && inValue_) {
        status_ = Status::Unfinished;
    }
    return status_;
}
