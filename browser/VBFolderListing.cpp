/*
 * Lists one box folder as a stream of JSON objects, gathering the rows in a shared State until the
 * box sends the count. The callbacks hold that State weakly and act only while it is still the one
 * in state_, so replacing or clearing state_ silences a listing. On each way out the gathered rows
 * pass to lastList_, which cacheList() returns when nothing runs. Only a listing that reaches its
 * count is stored in the model.
 */
#include "browser/VBFolderListing.h"

#include <json/value.h>

#include "browser/VBSpaceControlModel.h"
#include "platform/json/Number.h"
#include "session/VBFileParams.h"
#include "session/VBFileResults.h"
#include "session/VBKeepAliveRequest.h"
#include "session/VBStringEncodeTool.h"

struct VBFolderListing::State {
    std::string boxPath;
    Handler handler;
    int64_t streamId = 0;
    bool firstPart = true;
    VBFileRowList rows;
};

VBFolderListing::VBFolderListing(VBSpaceControlModel& model) : model_(model) {}

VBFolderListing::~VBFolderListing() {
    cancel();
}

std::optional<int64_t> VBFolderListing::streamId() const {
    return state_ ? std::optional<int64_t>(state_->streamId) : std::nullopt;
}

const VBFileRowList& VBFolderListing::cacheList() const {
    return state_ ? state_->rows : lastList_;
}

void VBFolderListing::rowDeleted(const VBBrowserRow* row) {
    if (state_) {
        // Rows are matched by object and not by name, so the caller must pass the very row it was
        // given by this listing.
        std::erase_if(state_->rows, [row](const VBFileRow& r) { return r.get() == row; });
    }
}

void VBFolderListing::rowCreated(const VBFileRow& row) {
    if (state_ && row) {
        state_->rows.insert(state_->rows.begin(), row);
    }
}

void VBFolderListing::cancel() {
    if (!state_) {
        return;
    }
    VBKeepAliveRequest::sharedInstance().cancelActiveConnectWithTaskid(state_->streamId);
    // The rows are moved out before the State goes, so cacheList() still returns what had arrived
    // by then.
    lastList_ = std::move(state_->rows);
    state_.reset();
}

int64_t VBFolderListing::start(const std::string& boxPath, Handler handler) {
    cancel();
    auto state = std::make_shared<State>();
    state->boxPath = boxPath;
    state->handler = std::move(handler);
    state_ = state;

    VBFileListParam param;
    param.action = "get_list";
    param.urlVersion = "1.0";
    param.path = VBStringEncodeTool::stringEncode(boxPath);
    param.append = "YES";
    std::weak_ptr<State> weak = state;
    state->streamId = VBKeepAliveRequest::sharedInstance().fileListWithParam(
        param,
        [this, weak](const Json::Value& object) {
            // A listing replaced or cancelled meanwhile hears nothing more.
            if (auto s = weak.lock(); s && s == state_) {
                onObject(s, object);
            }
        },
        [this, weak](const plat::Error& error) {
            auto s = weak.lock();
            if (!s || s != state_) {
                return;
            }
            // The rows are kept and state_ is cleared before the handler runs, so the handler may
            // read cacheList() or start a new listing.
            lastList_ = std::move(s->rows);
            state_.reset();
            if (s->handler.failed) {
                s->handler.failed(error);
            }
        });
    return state->streamId;
}

void VBFolderListing::onObject(const std::shared_ptr<State>& s, const Json::Value& object) {
    if (!object.isObject()) {
        return;
    }
    const bool hasList = object.isMember("list");
    const bool hasCount = object.isMember("count");
    if (!hasList && !hasCount) {
        auto code =
            object.isMember("code") ? plat::json::Number::fromJson(object["code"]) : std::nullopt;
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
        VBFileListResult reply;
        VBFileListResult::jsonTable().read(object, reply);
        auto rows =
            reply.list ? VBSpaceControlModel::beanListFromItemList(*reply.list) : VBFileRowList();
        // The first part is gathered too, although it is also handed over by itself, because the
        // model needs the whole folder at the end.
        s->rows.insert(s->rows.end(), rows.begin(), rows.end());
        if (s->firstPart) {
            s->firstPart = false;
            if (s->handler.firstPart) {
                s->handler.firstPart(rows);
            }
            if (s != state_) {
                return;  // the handler started another listing
            }
        }
    }
    if (hasCount) {
        // No list came before the count, so the first part is reported now with no rows. A caller
        // thus gets firstPart before finished, even for a folder without content.
        if (s->firstPart) {  // an empty folder
            s->firstPart = false;
            if (s->handler.firstPart) {
                s->handler.firstPart({});
            }
            if (s != state_) {
                return;
            }
        }
        model_.cacheFileListWithFileList(toRowList(s->rows), s->boxPath);
        // The box keeps a finished stream open until it is cancelled.
        VBKeepAliveRequest::sharedInstance().cancelActiveConnectWithTaskid(s->streamId);
        // With state_ cleared, a start() made from the finished handler has nothing to cancel and
        // leaves lastList_, which the handler is reading, as it is.
        lastList_ = s->rows;
        state_.reset();
        if (s->handler.finished) {
            s->handler.finished(lastList_);
        }
    }
}
