#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The back and forward stores of a browser. A position is my space's shown path or share
// space's box path. Every move to another folder but a step back or forward records the way
// back; back and forward are only possible when their store is not empty. Main thread only.
class VBBrowserNavigation {
  public:
    enum class Space {
        My,     // a step removes the last entry of its store
        Share,  // a step removes every entry equal to the position it goes to
    };
    explicit VBBrowserNavigation(Space space) : space_(space) {}

    // Before leaving `current` for another folder: adds it to the back store and empties the
    // forward store.
    void recordWayBack(const std::string& current);
    // Opening a folder from the shown one: the same.
    void leaveFolder(const std::string& current) { recordWayBack(current); }
    // Only the forward store is emptied (a folder opened from elsewhere: a finished transfer's
    // or a backup folder).
    void clearForward() { forward_.clear(); }

    // The position to show for back (forward), moving `current` to the other store; nothing
    // when the store is empty.
    std::optional<std::string> back(const std::string& current);
    std::optional<std::string> forward(const std::string& current);

    bool canGoBack() const { return !back_.empty(); }
    bool canGoForward() const { return !forward_.empty(); }
    const std::vector<std::string>& backStore() const { return back_; }
    const std::vector<std::string>& forwardStore() const { return forward_; }

    // Whether scrolling shows the rest of the folder: the visible part's top at 0.7 or more of
    // the scroll range (an elastic scroll of a view that does not scroll counts; a view at its
    // top that does not scroll does not), fewer rows shown than the cache list holds, and no
    // search results on screen (they are never replaced by the folder's rows).
    static bool shouldShowRest(double visibleOriginY, double documentHeight, double visibleHeight,
                               size_t shownRows, size_t cacheRows, bool searchMode);

  private:
    std::optional<std::string> step(std::vector<std::string>& from, std::vector<std::string>& to,
                                    const std::string& current);

    Space space_;
    std::vector<std::string> back_;
    std::vector<std::string> forward_;
};
