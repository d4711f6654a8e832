#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "session/ChineseString.h"

// The orders of the file browsers: by name (ChineseString's name order), by modification time
// and by size, each also reversed (the forward order back to front, ties included). Rows are
// any records with the fields `fileName` (text), `fileSize` and `mTimestamp` (unsigned 64-bit),
// held by value or by pointer; the result holds the same rows (copies of the values or of the
// pointers), each input row exactly once. Ties of time and size are ordered by file name,
// compared by code. Stateless; any thread.
class VBArrange {
  public:
    template <class Row>
    static std::vector<Row> filesNameFirstStrArrayWithCommonFileArray(
        const std::vector<Row>& rows) {
        std::vector<std::string> names;
        names.reserve(rows.size());
        for (const auto& r : rows) {
            names.push_back(field(r).fileName);
        }
        std::vector<Row> out;
        out.reserve(rows.size());
        for (size_t i : ChineseString::nameOrder(names)) {
            out.push_back(rows[i]);
        }
        return out;
    }
    template <class Row>
    static std::vector<Row> filesNameFirstStrArrayWithCommonFileArrayReverse(
        const std::vector<Row>& rows) {
        return reversed(filesNameFirstStrArrayWithCommonFileArray(rows));
    }
    template <class Row>
    static std::vector<Row> filesModifyTimeSortWithCommonFileArray(const std::vector<Row>& rows) {
        return sortedBy(rows, [](const auto& r) { return uint64_t(field(r).mTimestamp); });
    }
    template <class Row>
    static std::vector<Row> filesModifyTimeSortWithCommonFileArrayReverse(
        const std::vector<Row>& rows) {
        return reversed(filesModifyTimeSortWithCommonFileArray(rows));
    }
    template <class Row>
    static std::vector<Row> filesSizeSortWithCommonFileArray(const std::vector<Row>& rows) {
        return sortedBy(rows, [](const auto& r) { return uint64_t(field(r).fileSize); });
    }
    template <class Row>
    static std::vector<Row> filesSizeSortWithCommonFileArrayReverse(const std::vector<Row>& rows) {
        return reversed(filesSizeSortWithCommonFileArray(rows));
    }

  private:
    template <class Row>
    static const auto& field(const Row& r) {
        if constexpr (requires { r->fileName; }) {
            return *r;
        } else {
            return r;
        }
    }
    template <class Row, class Key>
    static std::vector<Row> sortedBy(const std::vector<Row>& rows, Key key) {
        std::vector<Row> out(rows);
        std::stable_sort(out.begin(), out.end(), [&](const Row& a, const Row& b) {
            uint64_t ka = key(a), kb = key(b);
            if (ka != kb) {
                return ka < kb;
            }
            return field(a).fileName < field(b).fileName;
        });
        return out;
    }
    template <class Row>
    static std::vector<Row> reversed(std::vector<Row> v) {
        std::reverse(v.begin(), v.end());
        return v;
    }
};
