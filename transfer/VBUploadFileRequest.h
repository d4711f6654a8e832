#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "session/VBFileParams.h"

namespace plat {
class HttpSession;
class HttpTask;
struct HttpResult;
}  // namespace plat
class VBUploadFileResult;

// One upload to the box's file resource: a POST of the local file from `offset` to its end
// (read in pieces while sending, never loaded whole), with the upload's settings in its query
// (uploadUrl()), to the current box's address (plain HTTP on the LAN route, HTTPS with any
// certificate otherwise). Callbacks run on the main queue, never inside the call that started the
// upload; exactly one of success and failure runs, unless stopUploadFile() came first (then only a
// failure -999).
//
// Replies: a whole reply with a 2xx status whose body is a JSON object goes to success (the
// caller reads its "code"); any other status, or a body that is no JSON object (a gateway's
// error page, a reply cut short), fails with -1005 (connection lost): the box may hold more of
// the file than before, so the caller pauses and resumes from what the box reports, and never
// takes such a reply as success nor throws the box's partial away.
class VBUploadFileRequest : public std::enable_shared_from_this<VBUploadFileRequest> {
  public:
    using Progress = std::function<void(int64_t sent, int64_t totalSent, int64_t expected)>;
    using Success = std::function<void(std::shared_ptr<VBUploadFileResult>)>;
    using Failure = std::function<void(const plat::Error&)>;

    static std::shared_ptr<VBUploadFileRequest> request();
    ~VBUploadFileRequest();

    void uploadFileWithParam(const VBFileUploadParam& param, Progress progress, Success success,
                             Failure failure);
    void stopUploadFile();
    // Runs `then` on the main queue once this upload's connection is closed: its request has
    // completed, or was cancelled and taken off its connection. At once (on the main queue)
    // when no request was sent or it has ended.
    void whenClosed(std::function<void()> then);

    // The box's REST base URL for the current box and route: "http://<address>:<http port>/rest/"
    // on the LAN route, else "https://<address>:<https port>/rest/"; empty when no box is known.
    // While the session rests on the proxy server alone, the proxy server's (the URLs built on
    // it then end with VBProxyRoute::targetQuery()).
    static std::string boxBaseUrl();
    // The URL of an upload below `base` (boxBaseUrl()): its version's file resource with the
    // upload's query (vbtransfer::UploadQuery) and, while alone(), VBProxyRoute::targetQuery().
    static std::string uploadUrl(const VBFileUploadParam& param, const std::string& base);
    // Seconds without progress after which an upload or download of the transfer engine ends
    // with -1001 (30 by default; tests shorten it).
    static double timeoutSeconds();
    static void setTimeoutSeconds(double seconds);

    VBUploadFileRequest(const VBUploadFileRequest&) = delete;
    VBUploadFileRequest& operator=(const VBUploadFileRequest&) = delete;

  private:
    VBUploadFileRequest();
    void fail(const plat::Error& e);
    void completed(const plat::HttpResult& result);

    VBFileUploadParam param_;
    Progress progress_;
    Success success_;
    Failure failure_;
    std::unique_ptr<plat::HttpSession> session_;
    std::unique_ptr<plat::HttpTask> task_;
    bool ended_ = false;
    bool closed_ = true;  // no request on a connection (none sent, or it completed)
    std::vector<std::function<void()>> closedWaiters_;
};
