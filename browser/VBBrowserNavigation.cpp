/*
 * Moves positions between two stacks, so that a step back can be undone by a step forward. Both
 * directions share step(), which takes the newest entry of one store and pushes the caller's
 * position onto the other. The position shown is not kept here, so the caller passes it in each
 * time.
 */
#include "browser/VBBrowserNavigation.h"

#include <algorithm>

void VBBrowserNavigation::recordWayBack(const std::string& current) {
    back_.push_back(current);
    forward_.clear();
}

std::optional<std::string> VBBrowserNavigation::back(const std::string& current) {
    return step(back_, forward_, current);
}

std::optional<std::string> VBBrowserNavigation::forward(const std::string& current) {
    return step(forward_, back_, current);
}

std::optional<std::string> VBBrowserNavigation::step(std::vector<std::string>& from,
                                                     std::vector<std::string>& to,
                                                     const std::string& current) {
    if (from.empty()) {
        return std::nullopt;
    }
    // A copy, since the entry is removed below.
    std::string target = from.back();
    to.push_back(current);
    if (space_ == Space::My) {
        from.pop_back();
    } else {
        // With a, b, a stored, a step to a leaves just b.
        std::erase(from, target);
    }
    return target;
}

bool VBBrowserNavigation::shouldShowRest(double visibleOriginY, double documentHeight,
                                         double visibleHeight, size_t shownRows, size_t cacheRows,
                                         bool searchMode) {
    if (searchMode || shownRows >= cacheRows) {
        return false;
    }
    // For example, 400 / (1000 - 500) = 0.8 passes.
    double ratio = visibleOriginY / (documentHeight - visibleHeight);
    return ratio >= 0.7;  // infinity passes, NaN does not
}
