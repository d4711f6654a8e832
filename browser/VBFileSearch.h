#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/VBFileInfoBean.h"
#include "platform/foundation/Error.h"

// The streamed search ("search") of a browser: my space searches the whole box, share space
// the whole share disk. The matches are gathered and handed over once, when the box ends the
// search ("count"). One search runs at a time per instance: starting another cancels the
// running one, and a cancelled search reports nothing. Main thread only; the callbacks run on
// the main queue.
//
// An object with an error code and neither "search_list" nor "count" ends the search: the
// stream is cancelled and `refused` is told the code.
class VBFileSearch {
  public:
    struct Handler {
        // The box answered (the first object of the search arrived).
        std::function<void()> answered;
        // The search ended: every match, in the order the box sent them.
        std::function<void(const VBFileRowList& results)> finished;
        std::function<void(int64_t code)> refused;
        // The request failed (not called for a cancelled one).
        std::function<void(const plat::Error& error)> failed;
    };

    VBFileSearch() = default;
    ~VBFileSearch();
    VBFileSearch(const VBFileSearch&) = delete;
    VBFileSearch& operator=(const VBFileSearch&) = delete;

    // The text of a search field without white space (and line ends) around it.
    static std::string trimmedKeyword(std::string_view text);

    // Searches for the trimmed text, in the whole box, or below `shareRootPath` when given
    // (a plain path). Returns the stream id; nothing (and nothing is sent) when the trimmed
    // text is empty. Cancels the search running before.
    std::optional<int64_t> start(std::string_view text,
                                 const std::optional<std::string>& shareRootPath, Handler handler);
    void cancel();

    bool isRunning() const { return state_ != nullptr; }
    std::optional<int64_t> streamId() const;

  private:
    struct State;
    void onObject(const std::shared_ptr<State>& state, const Json::Value& object);

    std::shared_ptr<State> state_;
};
