#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// The list cells or grid items of one view: one per row in sight, made when a row first needs
// one and handed to another row once its own has left the view (so their number follows the
// height of the view, never the number of rows). A presenter is set up again when its row
// number, the row object there, or the generation of the rows changed. Main thread only.
template <class T>
class VBPresenterPool {
  public:
    // Whether a row number is in sight now.
    using RowVisible = std::function<bool(int row)>;

    explicit VBPresenterPool(RowVisible visible) : visible_(std::move(visible)) {}

    // The presenter for `row`; `needsSetup` tells whether it must show the row anew.
    std::shared_ptr<T> presenterFor(int row, const void* rowObject, bool& needsSetup) {
        std::shared_ptr<T> p;
        if (auto it = byRow_.find(row); it != byRow_.end()) {
            p = it->second;
        } else {
            for (auto& candidate : all_) {
                if (candidate->poolRow < 0 || !visible_(candidate->poolRow)) {
                    p = candidate;
                    break;
                }
            }
            if (!p) {
                p = std::make_shared<T>();
                all_.push_back(p);
            }
            if (p->poolRow >= 0) {
                byRow_.erase(p->poolRow);
            }
            p->poolRow = row;
            p->shownRow = nullptr;
            byRow_[row] = p;
        }
        needsSetup = p->shownRow != rowObject || p->setupGeneration != generation_;
        if (needsSetup) {
            p->shownRow = static_cast<decltype(p->shownRow)>(rowObject);
            p->setupGeneration = generation_;
        }
        return p;
    }

    // The presenter set up for `row`, if any.
    std::shared_ptr<T> existing(int row) const {
        auto it = byRow_.find(row);
        return it == byRow_.end() ? nullptr : it->second;
    }
    // The rows changed: every presenter shows its row anew when next painted.
    void invalidate() { ++generation_; }
    // One row changed.
    void invalidateRow(int row) {
        if (auto p = existing(row)) {
            p->shownRow = nullptr;
        }
    }
    size_t size() const { return all_.size(); }
    const std::vector<std::shared_ptr<T>>& all() const { return all_; }

  private:
    RowVisible visible_;
    std::unordered_map<int, std::shared_ptr<T>> byRow_;
    std::vector<std::shared_ptr<T>> all_;
    uint64_t generation_ = 1;
};
