#pragma once

#include <utility>

namespace plat {

// A value read once for a scope: while one lives on a thread, `current()` there gives its value
// (the innermost one's, when they nest), so that a burst of work reads a setting once instead of
// once per item. Elsewhere, and outside every scope, `current()` is null and the caller reads
// the setting itself. `Tag` keeps unrelated readings apart.
template <class Tag, class T>
class ScopedReading {
  public:
    explicit ScopedReading(T value) : value_(std::move(value)), outer_(top_) { top_ = this; }
    ~ScopedReading() { top_ = outer_; }
    ScopedReading(const ScopedReading&) = delete;
    ScopedReading& operator=(const ScopedReading&) = delete;

    static const T* current() { return top_ != nullptr ? &top_->value_ : nullptr; }

  private:
    T value_;
    ScopedReading* outer_;
    static inline thread_local ScopedReading* top_ = nullptr;
};

}  // namespace plat
