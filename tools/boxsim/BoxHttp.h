#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/boxsim/BoxAccounts.h"
#include "tools/boxsim/BoxCertificate.h"
#include "tools/boxsim/BoxFaults.h"
#include "tools/boxsim/BoxFiles.h"
#include "tools/boxsim/BoxJournal.h"
#include "tools/boxsim/BoxPaths.h"
#include "tools/boxsim/BoxSim.h"
#include "tools/boxsim/BoxTasks.h"
#include "tools/boxsim/BoxUpload.h"

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
class ContentReader;
class DataSink;
}  // namespace httplib

namespace boxsim {

// The box behind BoxSim: its modules and the two HTTP servers that route "/rest/<v>/<module>"
// requests to them, applying the fault switches. Each server has a listener thread and a pool of
// connection threads; a handler runs on the connection's thread. A LAN discovery responder will
// sit next to the two servers, started and stopped with them.
class BoxServer {
  public:
    explicit BoxServer(BoxSim::Config config);
    ~BoxServer();

    bool start(std::string* error);
    void stop();

    const BoxSim::Config& config() const { return config_; }
    int httpPort() const { return httpPort_; }
    int httpsPort() const { return httpsPort_; }
    std::string certificatePem() const { return cert_ ? cert_->pem() : std::string(); }
    BoxPaths& paths() { return paths_; }
    BoxAccounts& accounts() { return accounts_; }
    BoxFaults& faults() { return faults_; }
    const BoxFaults& faults() const { return faults_; }

    uint64_t requestCount(std::string_view action) const;
    std::map<std::string, std::string> lastQuery(std::string_view action) const;
    BoxSim::TimeFields lastTimeFields(std::string_view action) const;
    uint64_t uploadedBytes() const { return uploaded_.load(); }
    BoxJournal& journal() { return journal_; }
    BoxFiles& files() { return files_; }
    BoxTasks& tasks() { return tasks_; }
    void countUploaded(uint64_t n) { uploaded_ += n; }

    // The connected socket that carries a request (the TLS connection's own socket for HTTPS).
    static int socketOf(const httplib::Request& req);
    // Ends a request's connection at once: the peer sees it reset.
    static void cutConnection(const httplib::Request& req);
    // Makes a connection end with a reset when it is closed, and stops its reads and writes now.
    static void abortSocket(int fd);

    // The byte marks of a fault on one body (a reply body, or an upload's request body).
    struct BodyMarks {
        explicit BodyMarks(const BoxSim::Fault* fault);
        int64_t stallAt = -1;
        int64_t cutAt = -1;
        bool stallDone = false;
        uint64_t takenAtRelease = 0;  // the fault's, for the stall
        int64_t rate = 0;             // bytes per second; 0: no limit
        std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    };
    // How many of the next n body bytes may pass now, `done` bytes having passed. A stall mark
    // is waited out here (until releaseStalls()). Sets `end` (and returns 0) when the connection
    // is to be cut, or the box stops during a stall.
    size_t pass(BodyMarks& marks, int64_t done, size_t n, bool& end);
    // The upload settings of a request's query; false when its offset is no number.
    static bool uploadParams(const httplib::Request& req, BoxUpload::Params& p);
    // Writes reply body bytes through a sink with pass(); false when the connection is to end.
    bool emit(httplib::DataSink& sink, const char* data, size_t size, int64_t& sent,
              BodyMarks& marks);

  private:
    struct Exchange;
    void route(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader);
    void serveLogin(Exchange& ex);
    Json::Value deviceStatus() const;
    void serveConfig(Exchange& ex);
    void serveQuota(Exchange& ex);
    void serveTask(Exchange& ex);
    void serveFile(Exchange& ex);
    void serveUpload(Exchange& ex);
    void serveDownload(Exchange& ex);
    void serveStream(Exchange& ex, std::vector<Json::Value> objects);
    void serveThumbnail(Exchange& ex, bool movie);

    void sendJson(Exchange& ex, const Json::Value& value, int status = 200);
    void sendBytes(Exchange& ex, std::string bytes, const std::string& contentType,
                   int status = 200);
    bool readBody(Exchange& ex, size_t limit, std::string& out);
    void drainBody(Exchange& ex);
    bool readJsonBody(Exchange& ex);
    std::string tokenOf(Exchange& ex) const;
    void shutdownConnections();

    BoxSim::Config config_;
    BoxPaths paths_;
    BoxFiles files_;
    BoxAccounts accounts_;
    BoxTasks tasks_;
    BoxFaults faults_;
    std::unique_ptr<BoxCertificate> cert_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::thread httpThread_;
    std::thread httpsThread_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
    bool running_ = false;

    mutable std::mutex countMu_;
    std::map<std::string, uint64_t, std::less<>> counts_;
    std::map<std::string, std::map<std::string, std::string>, std::less<>> lastQueries_;
    std::map<std::string, BoxSim::TimeFields, std::less<>> timeFields_;  // under countMu_
    std::atomic<uint64_t> uploaded_{0};
    BoxJournal journal_;
};

}  // namespace boxsim
