/*
 * Puts a small control surface over one BoxServer, which holds the configuration, accounts, files,
 * faults and journal that the calls here read or change. start() brings the server up first,
 * because the two optional discovery helpers announce values taken from it, and stop() takes them
 * down in the opposite order. A helper's pointer is null while its feature is off, failed or
 * stopped, so the getters test it before use. The fault factories only build values; a fault has
 * no effect until addFault() hands it to the server.
 */
#include "tools/boxsim/BoxSim.h"

#include "tools/boxsim/BoxBonjour.h"
#include "tools/boxsim/BoxHttp.h"
#include "tools/boxsim/BoxInquiry.h"

#include <json/writer.h>

namespace boxsim {

namespace {
// Sets only the fields that the factories share; the rest keep the neutral defaults of Fault, so
// each factory turns on exactly one switch. The count given here replaces the default of -1, which
// would last until cleared.
BoxSim::Fault base(std::string action, int count) {
    BoxSim::Fault f;
    f.action = std::move(action);
    f.count = count;
    return f;
}
}  // namespace

BoxSim::Fault BoxSim::Fault::delayed(std::string action, std::chrono::milliseconds d, int count) {
    Fault f = base(std::move(action), count);
    f.delay = d;
    return f;
}

BoxSim::Fault BoxSim::Fault::stalled(std::string action, int count) {
    Fault f = base(std::move(action), count);
    f.stall = true;
    return f;
}

BoxSim::Fault BoxSim::Fault::stallAfter(std::string action, int64_t bytes, int count) {
    Fault f = base(std::move(action), count);
    f.stallAfterBytes = bytes;
    return f;
}

BoxSim::Fault BoxSim::Fault::cutAfter(std::string action, int64_t bytes, int count) {
    Fault f = base(std::move(action), count);
    f.cutAfterBytes = bytes;
    return f;
}

BoxSim::Fault BoxSim::Fault::status(std::string action, int httpStatus, int count) {
    Fault f = base(std::move(action), count);
    f.httpStatus = httpStatus;
    return f;
}

// replyCode is optional, so a code of 0 is still a forced reply, unlike httpStatus, where 0 means
// no fault.
BoxSim::Fault BoxSim::Fault::code(std::string action, int replyCode, int count) {
    Fault f = base(std::move(action), count);
    f.replyCode = replyCode;
    return f;
}

BoxSim::Fault BoxSim::Fault::garbage(std::string action, int count) {
    Fault f = base(std::move(action), count);
    f.body = Body::Garbage;
    return f;
}

BoxSim::Fault BoxSim::Fault::truncated(std::string action, int count) {
    Fault f = base(std::move(action), count);
    f.body = Body::Truncated;
    return f;
}

BoxSim::BoxSim(Config config) : server_(std::make_unique<BoxServer>(std::move(config))) {}

// Calls stop() even when the owner has already done so or start() failed, so BoxServer::stop() has
// to bear repeated calls.
BoxSim::~BoxSim() {
    stop();
}

bool BoxSim::start(std::string* error) {
    if (!server_->start(error)) {
        return false;
    }
    const Config& c = server_->config();
    // Asks the accounts each time instead of reading Config::activated, because "set_account" can
    // activate the box while it runs.
    auto activated = [this] {
        return server_->accounts().deviceStatus()["system_status"].asInt() == 1;
    };
    if (c.inquiryPort > 0) {
        // The callback builds a new record per call, so a later activation shows in the next
        // answer. It uses server_ through this, which is why the responder must end before the
        // server does.
        inquiry_ =
            std::make_unique<BoxInquiry>(c.inquiryListen, c.host, c.inquiryPort, [this, activated] {
                const Config& cc = server_->config();
                plat::discovery::DeviceRecord r;
                r.serial = cc.serial;
                r.address = cc.host;
                r.version = cc.version;
                r.description = cc.model;
                // Inverted sense: 0 stands for an activated box and 1 for one still to be
                // activated. The "Activated" entry below follows the same rule.
                r.activation = activated() ? 0 : 1;
                return r;
            });
        // A failed responder fails the whole start, so the server already running is stopped again
        // and no half-started box is left.
        if (!inquiry_->start(error)) {
            inquiry_.reset();
            server_->stop();
            return false;
        }
    }
    if (c.bonjour) {
        std::string txt = c.bonjourTxt;
        // The default text is built once, so its activation entry keeps the state at start, unlike
        // the inquiry answers.
        if (txt.empty()) {
            Json::Value d;
            d["DeviceSN"] = c.serial;
            d["DeviceDescription"] = c.model;
            d["SoftwareVersion"] = c.version;
            d["Activated"] = activated() ? 0 : 1;
            txt = Json::writeString(Json::StreamWriterBuilder(), d);
        }
        // Needs the server's actual port: the configured one may be 0, and the real number is
        // known only after the server has started.
        bonjour_ = std::make_unique<BoxBonjour>(c.serial, server_->httpPort(), txt);
        std::string why;
        if (!bonjour_->start(&why)) {
            bonjour_.reset();  // no daemon: nothing published
        }
    }
    return true;
}

// The helpers go first, so that no inquiry callback runs against a stopped server.
void BoxSim::stop() {
    bonjour_.reset();
    if (inquiry_) {
        inquiry_->stop();
        inquiry_.reset();
    }
    server_->stop();
}

// The count lives in the responder, so it reads 0 without one, also after stop().
uint64_t BoxSim::inquiriesAnswered() const {
    return inquiry_ ? inquiry_->inquiries() : 0;
}

bool BoxSim::bonjourPublished() const {
    return bonjour_ && bonjour_->established();
}

int BoxSim::httpPort() const {
    return server_->httpPort();
}

int BoxSim::httpsPort() const {
    return server_->httpsPort();
}

std::string BoxSim::httpBaseUrl() const {
    return "http://" + server_->config().host + ":" + std::to_string(httpPort()) + "/rest/";
}

std::string BoxSim::httpsBaseUrl() const {
    return "https://" + server_->config().host + ":" + std::to_string(httpsPort()) + "/rest/";
}

const BoxSim::Config& BoxSim::config() const {
    return server_->config();
}

std::string BoxSim::certificatePem() const {
    return server_->certificatePem();
}

std::filesystem::path BoxSim::localPath(std::string_view boxPath) const {
    return server_->paths().toLocal(boxPath).value_or(std::filesystem::path());
}

std::string BoxSim::issueToken() {
    return server_->accounts().issueToken(config().user);
}

void BoxSim::revokeTokens() {
    server_->accounts().revokeTokens();
}

void BoxSim::addFault(Fault fault) {
    server_->faults().add(std::move(fault));
}

void BoxSim::clearFaults() {
    server_->faults().clear();
}

void BoxSim::releaseStalls() {
    server_->faults().release();
}

int BoxSim::stalledRequests() const {
    return server_->faults().stalled();
}

BoxSim::TimeFields BoxSim::lastTimeFields(std::string_view action) const {
    return server_->lastTimeFields(action);
}

void BoxSim::setDisks(std::vector<BoxDisk> disks) {
    server_->files().setDisks(std::move(disks));
}

std::vector<BoxDisk> BoxSim::disks() const {
    return server_->files().disks();
}

uint64_t BoxSim::requestCount(std::string_view action) const {
    return server_->requestCount(action);
}

std::map<std::string, std::string> BoxSim::lastQuery(std::string_view action) const {
    return server_->lastQuery(action);
}

std::vector<BoxJournal::Entry> BoxSim::journal() const {
    return server_->journal().entries();
}

void BoxSim::clearJournal() {
    server_->journal().clear();
}

BoxSim::Fault BoxSim::Fault::rateLimited(std::string action, int64_t bytesPerSecond, int count) {
    Fault f;
    f.action = std::move(action);
    f.count = count;
    f.bodyBytesPerSecond = bytesPerSecond;
    return f;
}

// The action is fixed to "upload", the name under which the raw upload is counted and matched.
BoxSim::Fault BoxSim::Fault::rawReply(Raw how, int count) {
    Fault f;
    f.action = "upload";
    f.count = count;
    f.raw = how;
    return f;
}

uint64_t BoxSim::uploadedBytes() const {
    return server_->uploadedBytes();
}

}  // namespace boxsim
