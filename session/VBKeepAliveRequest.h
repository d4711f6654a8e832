#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/HttpSession.h"

namespace plat {
class AppContext;
}
class VBFileListParam;
class VBSearchFileParam;
class VBSearchPartFileParam;
class VBJsonStreamSplitter;

// The state of one streamed call.
class VBKeepAliveModel {
  public:
    using SuccessBlock = std::function<void(const Json::Value& object)>;
    using FailureBlock = std::function<void(const plat::Error& error)>;

    int64_t taskId = 0;
    plat::HttpTask conn;
    std::string urlString;
    std::string action;
    SuccessBlock successBlock;
    FailureBlock failureBlock;
    // Bytes received and not yet delivered live in the splitter (touched only on the
    // streaming queue).
    std::shared_ptr<VBJsonStreamSplitter> splitter;
};

// Long-lived GETs whose replies are a stream of JSON objects written one after another: the
// folder listing ("get_list") and the searches ("search"). Each call returns a task id with
// which the caller cancels it. One instance per application context (sharedInstance()).
//
// Every complete object goes to the success callback on the main queue as soon as its last
// byte has arrived, in order (VBJsonStreamSplitter finds the ends; each object is decoded as
// UTF-8, else GBK, else Latin-1, and parsed). Nothing is delivered for an object that does not
// parse; the call then fails (3840 in the JSON domain) and stops. A delivered object with code
// -1004 only writes "accessToken失效" (no notification). The HTTP status is not examined.
//
// Failure callback (main queue), after which the call leaves the table: a transport error
// (connection cut: -1005; silence for `idleTimeout` seconds: -1001), an object that cannot be
// decoded or parsed or grows beyond 64 MiB, or bytes of an unfinished object (or garbage) when
// the reply ends. A call that ends normally stays in the table until cancelled. A cancelled
// call reports nothing more, not even objects already received but not yet delivered.
//
// Threads: start and cancel on any thread (normally the main one); the bytes are split and
// parsed on the serial queue "keepAliveQueue"; the table is guarded by one lock held only for
// look-ups, insertions and removals.
class VBKeepAliveRequest {
  public:
    using SuccessBlock = VBKeepAliveModel::SuccessBlock;
    using FailureBlock = VBKeepAliveModel::FailureBlock;

    static VBKeepAliveRequest& sharedInstance();
    ~VBKeepAliveRequest();

    // "<base><version>/file?access_token=..&action=..&path=..&append=..&PROXY_TARGET=.." on the
    // REST layer's base URL (VBRequestAgent::baseUrl()).
    int64_t fileListWithParam(const VBFileListParam& param, SuccessBlock success,
                              FailureBlock failure);
    // "<base><version>/file?access_token=..&action=..&keywd=..&PROXY_TARGET=.." on the REST
    // layer's base URL, as the folder listing (also over a proxy).
    int64_t searchFileListWithParam(const VBSearchFileParam& param, SuccessBlock success,
                                    FailureBlock failure);
    // "<base><version>/file?access_token=..&action=..&path=..&keywd=..&PROXY_TARGET=.." on the
    // REST layer's base URL.
    int64_t searchPartFileListWithParam(const VBSearchPartFileParam& param, SuccessBlock success,
                                        FailureBlock failure);

    // Starts one streamed GET and returns its task id. A URL that is no absolute http(s) URL
    // (no base URL yet) fails with -1002 on the main queue and sends nothing.
    int64_t baseConnectWithUrlString(const std::string& url, const std::string& action,
                                     SuccessBlock success, FailureBlock failure);
    // Stops a call: true when it was running (it then reports nothing more); false for no id
    // or an unknown one. The entry leaves the table either way.
    bool cancelActiveConnectWithTaskid(std::optional<int64_t> taskId);

    // Running calls (entries of the table).
    size_t connectionCount();
    // Seconds a stream may stay silent before it fails with -1001 (default 60; 0: never).
    void setIdleTimeout(double seconds);
    // The next task id is counter + 1 (after 9,999,999 comes 0); tests set the counter.
    void setTaskCounter(int64_t value);

  private:
    friend class plat::AppContext;
    VBKeepAliveRequest();

    int64_t nextTaskId();
    std::shared_ptr<VBKeepAliveModel> find(int64_t id);
    std::shared_ptr<VBKeepAliveModel> remove(int64_t id);
    void received(int64_t id, std::string_view chunk);
    void completed(int64_t id, const plat::HttpResult& result);
    void fail(int64_t id, const plat::Error& error);

    std::mutex mu_;
    std::map<int64_t, std::shared_ptr<VBKeepAliveModel>> connectTaskDic_;
    int64_t counter_ = 0;
    double idleTimeout_ = 60;
    plat::DispatchQueue queue_;
    std::unique_ptr<plat::HttpSession> session_;
};
