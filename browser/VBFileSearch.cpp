/*
 * Runs one keyword search as a stream of JSON objects and gathers the matching rows until the box
 * reports the end. A search lives in a shared State: start() creates it, the request callbacks
 * hold it weakly, and a callback acts only while its State is still the one in state_. onObject()
 * adds each part to that State. state_ is cleared before the refused, finished and failed handlers
 * run, so these find no search running and may start a new one.
 */
#include "browser/VBFileSearch.h"

#include "browser/VBSpaceControlModel.h"
#include "platform/json/Number.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBKeepAliveRequest.h"
#include "session/VBStringEncodeTool.h"

struct VBFileSearch::State {
    Handler handler;
    int64_t streamId = 0;
    bool answered = false;
    VBFileRowList results;
};

VBFileSearch::~VBFileSearch() {
    cancel();
}

std::optional<int64_t> VBFileSearch::streamId() const {
    return state_ ? std::optional<int64_t>(state_->streamId) : std::nullopt;
}

void VBFileSearch::cancel() {
    if (!state_) {
        return;
    }
    VBKeepAliveRequest::sharedInstance().cancelActiveConnectWithTaskid(state_->streamId);
    state_.reset();
}

std::string VBFileSearch::trimmedKeyword(std::string_view text) {
    // ASCII white space and line ends, no-break space (U+00A0) and ideographic space (U+3000).
    auto leading = [](std::string_view s) -> size_t {
        if (s.empty()) {
            return 0;
        }
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            return 1;
        }
        if (s.substr(0, 2) == "\xC2\xA0") {
            return 2;
        }
        if (s.substr(0, 3) == "\xE3\x80\x80") {
            return 3;
        }
        return 0;
    };
    auto trailing = [](std::string_view s) -> size_t {
        if (s.empty()) {
            return 0;
        }
        unsigned char c = static_cast<unsigned char>(s.back());
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            return 1;
        }
        // The whole byte pair is compared, because A0 alone can also end another character: U+00E0
        // is C3 A0 in UTF-8. The same holds for the three bytes below.
        if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") {
            return 2;
        }
        if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE3\x80\x80") {
            return 3;
        }
        return 0;
    };
    for (size_t n; (n = leading(text)) != 0;) {
        text.remove_prefix(n);
    }
    for (size_t n; (n = trailing(text)) != 0;) {
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::optional<int64_t> VBFileSearch::start(std::string_view text,
                                           const std::optional<std::string>& shareRootPath,
                                           Handler handler) {
    std::string keyword = trimmedKeyword(text);
    // A blank text returns before cancel(), so a search already running goes on undisturbed.
    if (keyword.empty()) {
        return std::nullopt;
    }
    cancel();
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    // state_ is set before the request is made, since both callbacks compare their State with it
    // and would drop an answer otherwise.
    state_ = state;
    std::weak_ptr<State> weak = state;
    auto success = [this, weak](const Json::Value& object) {
        if (auto s = weak.lock(); s && s == state_) {
            onObject(s, object);
        }
    };
    auto failure = [this, weak](const plat::Error& error) {
        auto s = weak.lock();
        if (!s || s != state_) {
            return;
        }
        // Cleared first, so isRunning() is already false inside the handler; the local s keeps the
        // State and its handler alive for the call.
        state_.reset();
        if (s->handler.failed) {
            s->handler.failed(error);
        }
    };
    auto& client = VBKeepAliveRequest::sharedInstance();
    if (shareRootPath) {
        VBSearchPartFileParam param;
        param.action = "search";
        param.urlVersion = "1.1";
        param.keywd = VBStringEncodeTool::stringEncode(keyword);
        param.path = VBStringEncodeTool::stringEncode(*shareRootPath);
        state->streamId = client.searchPartFileListWithParam(param, success, failure);
    } else {
        VBSearchFileParam param;
        param.action = "search";
        param.urlVersion = "1.1";
        param.keywd = VBStringEncodeTool::stringEncode(keyword);
        state->streamId = client.searchFileListWithParam(param, success, failure);
    }
    return state->streamId;
}

void VBFileSearch::onObject(const std::shared_ptr<State>& s, const Json::Value& object) {
    if (!object.isObject()) {
        return;
    }
    if (!s->answered) {
        s->answered = true;
        if (s->handler.answered) {
            s->handler.answered();
        }
        // The answered handler may cancel this search or start another one; the object then
        // belongs to a search that is over, so its rows are dropped.
        if (s != state_) {
            return;
        }
    }
    const bool hasList = object.isMember("search_list");
    const bool hasCount = object.isMember("count");
    if (!hasList && !hasCount) {
        auto code =
            object.isMember("code") ? plat::json::Number::fromJson(object["code"]) : std::nullopt;
        // An object without rows, count or a non-zero code is skipped and the search keeps
        // running.
        if (code && code->toInt64() != 0) {
            int64_t c = code->toInt64();
            cancel();
            if (s->handler.refused) {
                s->handler.refused(c);
            }
        }
        return;
    }
    if (hasList) {
        VBSearchFileResult reply;
        VBSearchFileResult::jsonTable().read(object, reply);
        if (reply.search_list) {
            auto rows = VBSpaceControlModel::beanListFromModelList(*reply.search_list);
            // Parts are appended in order of arrival: 50 rows and then 20 give 70 at the end. An
            // object holding both rows and count has its rows added here before the search is
            // finished below.
            s->results.insert(s->results.end(), rows.begin(), rows.end());
        }
    }
    if (hasCount) {
        // The box keeps a finished stream open until it is cancelled.
        cancel();
        if (s->handler.finished) {
            s->handler.finished(s->results);
        }
    }
}
