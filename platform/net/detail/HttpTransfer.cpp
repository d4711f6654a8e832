/*
 * Carries one request from set-up to outcome. On the IO thread setUp() builds the curl handle,
 * then curl calls back for body bytes to send, header lines, reply bytes and progress; the
 * caller's callbacks are posted to queue_ and check life and cancelled when they run there. A
 * callback that must stop the transfer records the reason in abort_ and returns a value curl takes
 * as failure. finish() closes everything once and posts the outcome. The two threads share
 * progress_ under progressMu_ and, for streamed bodies, undelivered_ and receivePaused_.
 */
#include "platform/net/detail/HttpTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

#include "platform/net/NetErrors.h"
#include "platform/net/detail/CurlMulti.h"

namespace plat::detail {
namespace {

// Streamed bodies: stop reading from the connection while this much waits undelivered on the
// queue, and go on once the consumer is down to the low mark.
constexpr int64_t kStreamHigh = 4 << 20;
// With the high mark at 4 MiB, about 3 MiB must be consumed before a paused transfer resumes, so
// it does not stop and start with each chunk.
constexpr int64_t kStreamLow = 1 << 20;
// curl's buffer sizes for downloads and uploads.
constexpr long kBulkBuffer = 256 * 1024;
// Downloads collect the reply's pieces (curl hands them over in 16 KiB at most) and write them
// to the file in pieces of this size: a sixteenth of the writes, which a disk-backed file keeps
// up with far better. (Much bigger pieces cost more again: with 1 MiB writes the page cache
// took several times the CPU time per byte.)
constexpr size_t kDownloadBatch = 256 << 10;
// A download's reply that is no 2xx is kept in memory (an error text), up to this much.
constexpr size_t kErrorBodyLimit = 1 << 20;

Error urlError(long code, const std::string& message) {
    return Error(kURLErrorDomain, code, message);
}

Error fileError(long code, const std::string& what, const std::string& path, int err) {
    return urlError(code, what + " " + path + ": " + std::strerror(err));
}

bool is2xx(long status) {
    return status >= 200 && status < 300;
}

}  // namespace

// wantsProgress_ reads the member callbacks_, as the parameter has been moved from by then, so
// callbacks_ must be declared ahead of it in the class.
HttpTransfer::HttpTransfer(uint64_t id, HttpRequest request, HttpCallbacks callbacks,
                           DispatchQueue queue, std::shared_ptr<SessionLife> life,
                           std::weak_ptr<CurlMulti> multi)
    : id(id),
      life(std::move(life)),
      multi(std::move(multi)),
      request_(std::move(request)),
      callbacks_(std::move(callbacks)),
      wantsProgress_(callbacks_.onUploadProgress || callbacks_.onDownloadProgress),
      queue_(std::move(queue)) {}

HttpTransfer::~HttpTransfer() {
    // Normally freed by finish(); a transfer that never reached the loop has nothing open.
    if (easy) {
        curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headerList_);
    curl_mime_free(mime_);
    if (uploadFd_ >= 0) {
        ::close(uploadFd_);
    }
    if (downloadFd_ >= 0) {
        ::close(downloadFd_);
    }
}

void HttpTransfer::post(std::function<void()> fn) {
    queue_.async(std::move(fn));
}

// Called on the loop thread by addOnLoop() before the handle joins the multi. It returns at the
// first error and leaves what is open so far to finish(). curl keeps pointers to this object, so
// it must not go away while easy is in use.
std::optional<Error> HttpTransfer::setUp() {
    easy = curl_easy_init();
    if (!easy) {
        return urlError(urlerror::kUnknown, "cannot make a curl handle");
    }
    const HttpRequest& r = request_;
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // curl writes into this buffer for as long as the handle lives; mapError() reads it.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Bulk transfers move their bytes in big pieces; small requests keep curl's small buffers,
    // so that many of them at once cost little memory.
    if (r.downloadFile || r.streamBody) {
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBulkBuffer);
    }
    if (r.uploadFile) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBulkBuffer);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

    if (r.connectTimeout > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(r.connectTimeout * 1000));
    }
    if (r.totalTimeout > 0) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(r.totalTimeout * 1000));
    }
    // AcceptAny drops both the chain and the host name check, and caPem is ignored.
    if (r.tls == TlsPolicy::AcceptAny) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!r.caPem.empty()) {
            curl_blob blob{const_cast<char*>(r.caPem.data()), r.caPem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    bool hasContentType = false;
    for (const auto& [name, value] : r.headers) {
        hasContentType = hasContentType || strcasecmp(name.c_str(), "Content-Type") == 0;
        // curl uses this list without copying it, so it must outlive the handle.
        headerList_ = curl_slist_append(headerList_, (name + ": " + value).c_str());
    }

    const bool sendsBody =
        r.method == HttpRequest::Method::Post || r.method == HttpRequest::Method::Put;
    if (sendsBody && r.uploadFile) {
        const auto& u = *r.uploadFile;
        uploadFd_ = ::open(u.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // Size and type come from the open descriptor, so they belong to the very file read() will
        // use, even if the path is replaced meanwhile.
        if (uploadFd_ < 0 || ::fstat(uploadFd_, &st) != 0) {
            return fileError(urlerror::kCannotOpenFile, "cannot open", u.path, errno);
        }
        if (!S_ISREG(st.st_mode)) {
            return urlError(urlerror::kCannotOpenFile, "not a file: " + u.path);
        }
        const int64_t size = st.st_size;
        // With a file of 100 bytes, offset 100 and length -1 pass and send an empty body, while
        // offset 40 and length 70 end at 110 and are refused.
        if (u.offset < 0 || u.offset > size || (u.length >= 0 && u.offset + u.length > size)) {
            return urlError(urlerror::kCannotOpenFile, "upload range beyond the end of " + u.path +
                                                           " (" + std::to_string(size) + " bytes)");
        }
        uploadStart_ = u.offset;
        uploadLength_ = u.length >= 0 ? u.length : size - u.offset;
    } else if (sendsBody && r.multipart.empty()) {
        uploadLength_ = static_cast<int64_t>(r.body.size());
    }

    if (sendsBody && !r.multipart.empty()) {
        mime_ = curl_mime_init(easy);
        for (const auto& part : r.multipart) {
            curl_mimepart* p = curl_mime_addpart(mime_);
            curl_mime_name(p, part.name.c_str());
            if (!part.filePath.empty()) {
                if (::access(part.filePath.c_str(), R_OK) != 0) {
                    return fileError(urlerror::kCannotOpenFile, "cannot read", part.filePath,
                                     errno);
                }
                curl_mime_filedata(p, part.filePath.c_str());
            } else {
                curl_mime_data(p, part.data.data(), part.data.size());
            }
            // Must follow curl_mime_filedata, which sets the part's file name to the base name of
            // the path: /tmp/a.bin gives a.bin unless it is replaced here.
            if (!part.fileName.empty()) {
                curl_mime_filename(p, part.fileName.c_str());
            }
            if (!part.contentType.empty()) {
                curl_mime_type(p, part.contentType.c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_);
    } else if (sendsBody) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpTransfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &HttpTransfer::onSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
        if (r.method == HttpRequest::Method::Post) {
            // POST without POSTFIELDS makes curl take the body from onRead; knowing the size, it
            // sends a Content-Length instead of chunks.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(uploadLength_));
        } else {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(uploadLength_));
        }
        if (!hasContentType) {
            // No type unless the caller names one (curl would claim a form).
            headerList_ = curl_slist_append(headerList_, "Content-Type:");
        }
    }
    if (sendsBody) {
        // Send the body at once instead of waiting for "100 Continue".
        headerList_ = curl_slist_append(headerList_, "Expect:");
    }
    // POST and PUT were set up above along with their bodies. HEAD goes through NOBODY so that
    // curl does not wait for a body the server will not send.
    switch (r.method) {
        case HttpRequest::Method::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case HttpRequest::Method::Head:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        case HttpRequest::Method::Delete:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            break;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList_);

    // Checked before anything is sent, without touching the file. For a file of 1000 bytes, offset
    // 1000 continues it and 1001 is refused; a missing file takes offset 0 alone.
    if (r.downloadFile) {
        const auto& d = *r.downloadFile;
        struct stat st {};
        const bool exists = ::stat(d.path.c_str(), &st) == 0;
        if (d.offset < 0 || (exists && d.offset > st.st_size) || (!exists && d.offset != 0)) {
            return urlError(urlerror::kCannotWriteToFile,
                            "download offset beyond the end of " + d.path);
        }
    }
    return std::nullopt;
}

// --- idle time-out (IO thread) ---------------------------------------------------------------

void HttpTransfer::armIdleTimer(uv_loop_t* loop) {
    if (request_.idleTimeout <= 0 || finished_) {
        return;
    }
    idleTimer_ = new uv_timer_t;
    uv_timer_init(loop, idleTimer_);
    idleTimer_->data = this;
    lastActivity_ = uv_now(loop);
    uv_timer_start(idleTimer_, &HttpTransfer::onIdleTimer,
                   static_cast<uint64_t>(request_.idleTimeout * 1000), 0);
}

void HttpTransfer::touch() {
    if (idleTimer_) {
        lastActivity_ = uv_now(idleTimer_->loop);
    }
}

// A one-shot timer that re-arms itself for the remainder. With a limit of 60000 ms and the last
// activity at 45000, it fires at 60000, finds 15000 quiet and waits 45000 more, so it ends the
// transfer at 105000 if nothing else moves.
void HttpTransfer::onIdleTimer(uv_timer_t* timer) {
    auto* t = static_cast<HttpTransfer*>(timer->data);
    const uint64_t limit = static_cast<uint64_t>(t->request_.idleTimeout * 1000);
    if (t->receivePaused_) {
        t->touch();  // silent on purpose: the consumer of a streamed body is behind
    }
    const uint64_t quiet = uv_now(timer->loop) - t->lastActivity_;
    if (quiet < limit) {
        uv_timer_start(timer, &HttpTransfer::onIdleTimer, limit - quiet, 0);
        return;
    }
    // finish() runs inside this call and closes the timer, so neither t nor timer may be used
    // afterwards.
    if (auto m = t->multi.lock()) {
        m->abortOnLoop(t->id, urlError(urlerror::kTimedOut,
                                       "no data moved for " + std::to_string(limit) + " ms"));
    }
}

// --- curl callbacks (IO thread) --------------------------------------------------------------

size_t HttpTransfer::onWrite(char* data, size_t size, size_t n, void* self) {
    return static_cast<HttpTransfer*>(self)->write(data, size * n);
}

size_t HttpTransfer::onRead(char* buffer, size_t size, size_t n, void* self) {
    return static_cast<HttpTransfer*>(self)->read(buffer, size * n);
}

// Offsets count from the start of the body, not of the file: after a seek to 0 with uploadStart_
// at 40, read() goes on at file byte 40. The end of the body is a valid position too.
int HttpTransfer::onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > t->uploadLength_) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    t->uploadPos_ = offset;  // curl sends the body again (a reused connection had died)
    return CURL_SEEKFUNC_OK;
}

size_t HttpTransfer::onHeader(char* data, size_t size, size_t n, void* self) {
    return static_cast<HttpTransfer*>(self)->header(data, size * n);
}

// curl calls this often, also when nothing moved, so unchanged numbers are dropped before anything
// is posted. Returning 0 lets the transfer go on.
int HttpTransfer::onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                             curl_off_t ulNow) {
    auto* t = static_cast<HttpTransfer*>(self);
    {
        std::lock_guard lock(t->progressMu_);
        Progress& p = t->progress_;
        if (p.dlNow == dlNow && p.ulNow == ulNow && p.dlTotal == dlTotal && p.ulTotal == ulTotal) {
            return 0;
        }
        p.dlNow = dlNow;
        p.dlTotal = dlTotal;
        p.ulNow = ulNow;
        p.ulTotal = ulTotal;
    }
    t->postProgress(false);
    return 0;
}

// Gives curl the next piece of the body and advances uploadPos_ by what was really copied; 0 tells
// curl the body is complete. With 100 bytes to send and uploadPos_ at 90, a 64-byte buffer gets
// 10.
size_t HttpTransfer::read(char* buffer, size_t n) {
    touch();
    const int64_t left = uploadLength_ - uploadPos_;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    if (want == 0) {
        return 0;
    }
    if (uploadFd_ < 0) {
        std::memcpy(buffer, request_.body.data() + uploadPos_, want);
        uploadPos_ += static_cast<int64_t>(want);
        return want;
    }
    ssize_t got;
    do {
        // pread takes the position explicitly, so a rewind needs no more than resetting
        // uploadPos_.
        got = ::pread(uploadFd_, buffer, want, static_cast<off_t>(uploadStart_ + uploadPos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // finish() prefers abort_ to curl's own code, which would say just that a callback
        // aborted.
        abort_ =
            fileError(urlerror::kCannotOpenFile, "cannot read", request_.uploadFile->path, errno);
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The file is shorter now than when the upload began.
        abort_ = urlError(urlerror::kRequestBodyStreamExhausted,
                          "the file " + request_.uploadFile->path + " shrank during the upload");
        return CURL_READFUNC_ABORT;
    }
    uploadPos_ += got;
    return static_cast<size_t>(got);
}

// Gets one header line per call, line end included, and drives the reply's state: a status line
// starts a new head, other lines add to it, and the empty line ends it. Returning 0 for a line
// makes curl fail the transfer.
size_t HttpTransfer::header(const char* data, size_t n) {
    touch();
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply head (after "100 Continue", the final one follows).
        auto space = line.find(' ');
        status_ = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
        result_.headers.items.clear();
        headDone_ = false;
        return n;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            result_.headers.items.emplace_back(line.substr(0, colon), value);
        }
        return n;
    }
    if (status_ < 200) {
        return n;  // the end of an interim head
    }
    headDone_ = true;
    // Recorded before the file is opened, so the result carries the status even when
    // openDownload() fails and onResponse is not posted.
    result_.status = status_;
    if (request_.downloadFile && is2xx(status_) && !openDownload()) {
        return 0;
    }
    auto self = shared_from_this();
    // The headers are copied because finish() moves result_ away on the IO thread. life and
    // cancelled are tested when the step runs, so a cancel made while it waits still holds the
    // callback back.
    post([self, status = status_, headers = result_.headers] {
        if (self->life->alive && !self->cancelled && self->callbacks_.onResponse) {
            self->callbacks_.onResponse(status, headers);
        }
    });
    return n;
}

// Runs when a 2xx head is complete. There is no O_TRUNC, since the bytes before the offset must
// stay: a file of 1000 bytes with offset 600 is cut to 600, and the reply is written from there.
bool HttpTransfer::openDownload() {
    const auto& d = *request_.downloadFile;
    downloadFd_ = ::open(d.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (downloadFd_ < 0) {
        abort_ = fileError(urlerror::kCannotCreateFile, "cannot create", d.path, errno);
        return false;
    }
    // Bytes beyond the offset belong to an older download: the reply replaces them.
    if (::ftruncate(downloadFd_, d.offset) != 0) {
        abort_ = fileError(urlerror::kCannotWriteToFile, "cannot cut", d.path, errno);
        return false;
    }
    downloadPos_ = d.offset;
    downloadBuffer_.reserve(kDownloadBatch);
    return true;
}

// Writes out the whole buffer, looping over short writes. Position and bytesWritten move with each
// write, so they are right even when a later one fails; the rest is then dropped, and the flush in
// finish() has nothing to try again.
bool HttpTransfer::flushDownload() {
    size_t done = 0;
    while (done < downloadBuffer_.size()) {
        ssize_t w = ::pwrite(downloadFd_, downloadBuffer_.data() + done,
                             downloadBuffer_.size() - done, static_cast<off_t>(downloadPos_));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // A write of 0 bytes sets no errno and is reported as a full disk.
            abort_ = fileError(urlerror::kCannotWriteToFile, "cannot write",
                               request_.downloadFile->path, w < 0 ? errno : ENOSPC);
            downloadBuffer_.clear();
            return false;
        }
        done += static_cast<size_t>(w);
        downloadPos_ += w;
        result_.bytesWritten += w;
    }
    downloadBuffer_.clear();
    return true;
}

// Sends each piece one of three ways: into the file batch for a 2xx download, to the queue for a
// streamed body, else into result_.body. Returning n accepts the piece; 0 makes curl fail the
// transfer, with the reason in abort_.
size_t HttpTransfer::write(const char* data, size_t n) {
    touch();
    if (request_.downloadFile && is2xx(status_)) {
        if (downloadFd_ < 0) {
            return 0;  // openDownload failed; abort_ says why
        }
        downloadBuffer_.append(data, n);
        if (downloadBuffer_.size() >= kDownloadBatch && !flushDownload()) {
            return 0;
        }
        result_.bytesReceived += static_cast<int64_t>(n);
        return n;
    }
    if (request_.streamBody) {
        if (undelivered_.load() >= kStreamHigh) {
            // The flag goes up first and the count is read again, because the consumer lowers the
            // count and then looks at the flag. Without the second look it could drain the queue
            // between the first test and the store, see no flag, and leave the transfer paused for
            // good.
            receivePaused_.store(true);
            if (undelivered_.load() >= kStreamHigh) {
                return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
            }
            // The consumer caught up meanwhile; if it did not take the flag, go on unpaused.
            receivePaused_.exchange(false);
        }
        // Counted before posting, so the queue cannot subtract a chunk that was not added yet.
        undelivered_ += static_cast<int64_t>(n);
        result_.bytesReceived += static_cast<int64_t>(n);
        auto self = shared_from_this();
        post([self, chunk = std::string(data, n)] {
            if (self->life->alive && !self->cancelled && self->callbacks_.onData) {
                self->callbacks_.onData(chunk);
            }
            // Subtracted even when onData was skipped, so the count stays true. exchange() hands
            // the flag to a single taker, so one pause brings at most one resume.
            const int64_t left = (self->undelivered_ -= static_cast<int64_t>(chunk.size()));
            if (left <= kStreamLow && self->receivePaused_.exchange(false)) {
                if (auto m = self->multi.lock()) {
                    m->resume(self->id);
                }
            }
        });
        return n;
    }
    const size_t limit = request_.downloadFile ? kErrorBodyLimit : request_.maxBodyBytes;
    if (result_.body.size() + n > limit) {
        abort_ = urlError(urlerror::kDataLengthExceedsMaximum,
                          "reply body longer than " + std::to_string(limit) + " bytes");
        return 0;
    }
    result_.body.append(data, n);
    result_.bytesReceived += static_cast<int64_t>(n);
    return n;
}

// curl_easy_pause can call write() with the held piece before it returns, and write() may pause
// again.
void HttpTransfer::resumeReceiving() {
    if (easy && !finished_) {
        curl_easy_pause(easy, CURLPAUSE_CONT);
    }
}

// --- progress --------------------------------------------------------------------------------

void HttpTransfer::postProgress(bool force) {
    if (!wantsProgress_) {
        return;
    }
    bool needPost = false;
    {
        std::lock_guard lock(progressMu_);
        const bool changed =
            progress_.ulNow != progress_.ulDone || progress_.dlNow != progress_.dlDone;
        // At most one report waits on the queue; changes made meanwhile reach it through
        // progress_, which it reads when it runs.
        if ((changed || force) && !progress_.posted) {
            progress_.posted = true;
            needPost = true;
        }
    }
    if (needPost) {
        auto self = shared_from_this();
        post([self] { self->deliverProgress(); });
    }
}

void HttpTransfer::deliverProgress() {
    Progress p;
    {
        std::lock_guard lock(progressMu_);
        // The copy keeps the old ulDone and dlDone, from which the step is computed: 100 done and
        // 250 now gives 150 since the last report and 250 so far. Callbacks run after the lock is
        // released, so a slow one does not hold up onProgress() on the IO thread.
        p = progress_;
        progress_.ulDone = progress_.ulNow;
        progress_.dlDone = progress_.dlNow;
        progress_.posted = false;
    }
    if (!life->alive || cancelled) {
        return;
    }
    if (p.ulNow != p.ulDone && callbacks_.onUploadProgress) {
        callbacks_.onUploadProgress(p.ulNow - p.ulDone, p.ulNow, p.ulTotal);
    }
    if (p.dlNow != p.dlDone && callbacks_.onDownloadProgress) {
        callbacks_.onDownloadProgress(p.dlNow - p.dlDone, p.dlNow, p.dlTotal);
    }
}

// --- the end ---------------------------------------------------------------------------------

Error HttpTransfer::mapError(CURLcode code) const {
    const std::string text = errorText_[0] ? std::string(errorText_) : curl_easy_strerror(code);
    long c = urlerror::kUnknown;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            c = urlerror::kTimedOut;
            break;
        case CURLE_COULDNT_CONNECT:
            c = urlerror::kCannotConnectToHost;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            c = urlerror::kCannotFindHost;
            break;
        case CURLE_URL_MALFORMAT:
            c = urlerror::kBadURL;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            c = urlerror::kUnsupportedURL;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            c = urlerror::kNetworkConnectionLost;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            c = urlerror::kServerCertificateUntrusted;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            c = urlerror::kSecureConnectionFailed;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
            c = urlerror::kBadServerResponse;
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            c = urlerror::kCannotDecodeContentData;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            c = urlerror::kHTTPTooManyRedirects;
            break;
        default:
            break;
    }
    return urlError(c, text);
}

// Called by collectDone() with the handle out of the multi. Says yes once at most, for a send or
// receive failure on a reused connection that gave no reply byte, as when the server closed it
// while idle. CURLINFO_NUM_CONNECTS of 0 is the sign of reuse; 1 means the connection was new and
// the failure stands.
bool HttpTransfer::retryOnFreshConnection(CURLcode code) {
    if ((code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR) || retried_ || finished_ ||
        cancelled || abort_ || !easy || headDone_ || status_ != 0 || result_.bytesReceived != 0) {
        return false;
    }
    long connects = -1;
    curl_off_t replyBytes = -1;
    long headerBytes = -1;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0 ||
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &replyBytes) != CURLE_OK ||
        replyBytes != 0 ||
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK ||
        headerBytes != 0) {
        return false;
    }
    retried_ = true;
    // The body is sent again from its first byte, and the failed attempt's text must not end up in
    // a later error.
    uploadPos_ = 0;
    errorText_[0] = 0;
    // Keeps curl from picking another kept connection that may be just as dead.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    return true;
}

// Ends the transfer; the first call wins and later ones return. It flushes the download, settles
// the error, closes what is open, then posts the last progress and the outcome.
void HttpTransfer::finish(CURLcode code, std::optional<Error> override) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (downloadFd_ >= 0) {
        // Whatever the outcome, every byte received is the file's from its offset on: a resumed
        // download goes on from the file's size.
        flushDownload();
        std::string().swap(downloadBuffer_);
    }
    if (idleTimer_) {
        uv_timer_stop(idleTimer_);
        uv_close(reinterpret_cast<uv_handle_t*>(idleTimer_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
        idleTimer_ = nullptr;
    }
    // Taken after the flush, which can still raise bytesWritten or set abort_.
    HttpResult r = std::move(result_);
    // A given error (cancel, time-out, failed set-up) comes first, then the reason a callback
    // recorded, then curl's code.
    if (override) {
        r.error = std::move(override);
    } else if (abort_) {
        r.error = abort_;
    } else if (code != CURLE_OK) {
        r.error = mapError(code);
    }
    if (easy) {
        curl_off_t sent = 0;
        // Must be asked before the handle is cleaned up.
        if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK) {
            r.bytesSent = sent;
        }
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    // Multipart is left out because uploadLength_ is not its size.
    const bool sentBody = (request_.method == HttpRequest::Method::Post ||
                           request_.method == HttpRequest::Method::Put) &&
                          request_.multipart.empty();
    // With 400 of 1000 bytes sent, a 200 becomes an error, while a 403 is passed on as the
    // server's answer.
    if (!r.error && is2xx(r.status) && sentBody && r.bytesSent < uploadLength_) {
        // The server answered "fine" before it had the whole body: that is no success.
        r.error = urlError(urlerror::kNetworkConnectionLost,
                           "the reply came after " + std::to_string(r.bytesSent) + " of " +
                               std::to_string(uploadLength_) + " body bytes");
    }
    // Freed after curl_easy_cleanup, since the handle refers to both the list and the mime.
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    curl_mime_free(mime_);
    mime_ = nullptr;
    if (uploadFd_ >= 0) {
        ::close(uploadFd_);
        uploadFd_ = -1;
    }
    if (downloadFd_ >= 0) {
        ::close(downloadFd_);
        downloadFd_ = -1;
    }
    {
        std::lock_guard lock(progressMu_);
        // curl's last progress call may be behind these totals; raising them lets the last report
        // carry the final count.
        progress_.ulNow = std::max(progress_.ulNow, r.bytesSent);
        progress_.dlNow = std::max(progress_.dlNow, r.bytesReceived);
    }
    postProgress(false);
    auto self = shared_from_this();
    // When the queue drops the outcome (it is closed: its context is ending), the callbacks are
    // let go all the same: they may hold the task itself, and that cycle would outlive the
    // context with the queue it holds.
    struct ReleaseCallbacks {
        explicit ReleaseCallbacks(std::shared_ptr<HttpTransfer> t) : transfer(std::move(t)) {}
        ReleaseCallbacks(const ReleaseCallbacks&) = delete;
        ReleaseCallbacks& operator=(const ReleaseCallbacks&) = delete;
        // Runs when the last copy of the posted function is destroyed, whether it ran or not. The
        // callbacks are moved out before callbacks_ is reset, so whatever their destruction sets
        // off finds it empty.
        ~ReleaseCallbacks() {
            HttpCallbacks gone = std::move(transfer->callbacks_);
            transfer->callbacks_ = HttpCallbacks{};
        }
        const std::shared_ptr<HttpTransfer> transfer;
    };
    // Shared because std::function needs a copyable callable and ReleaseCallbacks cannot be
    // copied.
    auto release = std::make_shared<ReleaseCallbacks>(self);
    post([self, release, r = std::move(r)] {
        // Nothing is called after this: let go of everything the callbacks hold (they may hold
        // the task itself).
        HttpCallbacks callbacks = std::move(self->callbacks_);
        self->callbacks_ = HttpCallbacks{};
        if (!self->life->alive || !callbacks.onComplete) {
            return;
        }
        if (self->cancelled && !(r.error && r.error->code == urlerror::kCancelled)) {
            // Cancelled after the transfer ended but before its outcome was delivered: the
            // chunks and reports still waiting were dropped, so the outcome is the cancel's.
            HttpResult cancelled = r;
            cancelled.error = urlError(urlerror::kCancelled, "cancelled");
            callbacks.onComplete(cancelled);
            return;
        }
        callbacks.onComplete(r);
    });
}

}  // namespace plat::detail
