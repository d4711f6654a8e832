/*
 * Talks HTTP through libcurl and wraps the JSON calls to the rendezvous server. Each device call
 * builds a request object, turns it into one line of JSON, posts it to a URL made from the server
 * and the shared port, and picks text values out of the reply. Failures reach the callers of those
 * device calls as an empty string, while the plain HTTP functions return a libcurl code. Replies
 * are gathered by one callback that limits their size.
 */
#include "cURL.h"

#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "JsonText.h"
#include "WriteLog.h"

namespace {

// Atomic because one thread may set the port while others build URLs; a change affects only URLs
// built afterwards.
std::atomic<uint16_t> g_rendezvousPort{443};

constexpr long kPostTimeoutSeconds = 10;
constexpr long kGetTimeoutSeconds = 3;

void globalInit() {
    static std::once_flag once;
    // libcurl's global setup has to come before the first easy handle, and call_once makes threads
    // that arrive together wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this once per received piece, so the bytes add up in the reply. Returning any
// number other than the one delivered makes the transfer fail with a write error.
size_t collectReply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<cURL::string_cURL*>(user);
    const size_t n = size * count;
    if (reply->bytes.size() + n > cURL::kMaxReplyBytes) {
        return 0;  // aborts the transfer
    }
    try {
        reply->bytes.append(data, n);
    } catch (const std::exception&) {
        return 0;  // no exception may cross libcurl; the transfer fails instead
    }
    return n;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

int performGet(const std::string& url, cURL::string_cURL* reply, bool gzip) {
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return 0;
    }
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    // Turns an HTTP status of 400 or above into a failed transfer, so an error page is not handed
    // on as a reply.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kGetTimeoutSeconds);
    if (gzip) {
        // libcurl also unpacks the reply when this is set, so collectReply sees, and limits, the
        // unpacked size.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip;q=1.0");
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        reply->bytes.clear();  // no partial reply after a failure
    }
    return static_cast<int>(rc);
}

std::string compactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

// The text of root[key]: empty when absent or null; false for an array or object (no text).
bool replyText(const Json::Value& root, const char* key, std::string& out) {
    out.clear();
    if (!root.isMember(key)) {
        return true;
    }
    const Json::Value& v = root[key];
    // asString throws for arrays and objects, so they are turned away first. Numbers do convert: 0
    // and "0" both give "0".
    if (v.isArray() || v.isObject()) {
        return false;
    }
    out = v.asString();
    return true;
}

bool isDecimalInteger(const std::string& text) {
    // A lone "-" keeps its index at 0 and fails the digit test. The limit of 11 characters fits
    // "-2147483648" and keeps std::stoll in ParseRelayServerReply from overflowing.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (i >= text.size() || text.size() > 11) {
        return false;
    }
    for (; i < text.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative char values, which bytes
        // above 127 can be.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Posts request to the rendezvous server and returns the text of the reply's value under key;
// empty when no JSON object came back or the value has no text.
std::string rendezvousValue(const std::string& serverIp, const char* path,
                            const Json::Value& request, const char* key) {
    cURL::string_cURL body{compactJson(request)};
    cURL::string_cURL answer;
    // The returned code is not needed here: a failed transfer clears the answer, so no value can
    // be read from it.
    cURL::httpPost(cURL::RendezvousUrl(serverIp, path), body, &answer);
    Json::Value reply;
    std::string value;
    if (!ParseJsonText(answer.bytes, reply) || !reply.isObject() || !replyText(reply, key, value)) {
        return {};
    }
    return value;
}

}  // namespace

void cURL::SetRendezvousPort(uint16_t port) {
    g_rendezvousPort.store(port);
}

uint16_t cURL::GetRendezvousPort() {
    return g_rendezvousPort.load();
}

std::string cURL::RendezvousUrl(const std::string& serverIp, const std::string& path) {
    const uint16_t port = GetRendezvousPort();
    // The default HTTPS port is left out; 8443 would add ":8443" after the server. The path is
    // joined as it is, so it must begin with a slash.
    if (port == 443) {
        return "https://" + serverIp + path;
    }
    return "https://" + serverIp + ":" + std::to_string(port) + path;
}

int cURL::httpGet(const std::string& url, string_cURL* reply) {
    if (reply == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    // collectReply appends, so bytes left from an earlier use would end up in front of the new
    // reply.
    reply->bytes.clear();
    return performGet(url, reply, false);
}

int cURL::httpGzipGet(const std::string& url, string_cURL* reply) {
    if (reply == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    return performGet(url, reply, true);
}

int cURL::httpPost(const std::string& url, const string_cURL& body, string_cURL* reply) {
    if (reply == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return 0;
    }
    // libcurl keeps a pointer to this list and does not copy it, so it must live until the
    // transfer is done.
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied either and must stay unchanged during the transfer. The explicit size
    // below means libcurl does not look for a terminating NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.bytes.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.bytes.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kPostTimeoutSeconds);
    const CURLcode rc = curl_easy_perform(h);
    // The number logged here is libcurl's result code; the server's HTTP status follows only after
    // a successful transfer.
    WriteLog(5, "http-status:%ld\n", static_cast<long>(rc));
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        WriteLog(5, "rsp-code:%ld\n", status);
    } else {
        reply->bytes.clear();  // a failed transfer leaves no partial reply behind
    }
    return static_cast<int>(rc);
}

// jsoncpp keeps members sorted by key, so the text has id, role and token in that order, whatever
// the order of assignment.
std::string cURL::RelayServerRequestBody(const std::string& id, const std::string& role) {
    Json::Value request(Json::objectValue);
    request["role"] = role;
    request["id"] = id;
    request["token"] = "";
    return compactJson(request);
}

// Joins three values with commas: tatip "a", relayip "b" and errno 0 give "a,b,0". An errno of 5
// without addresses gives ",,5", so a server error still reaches the caller, whereas an unusable
// reply gives an empty string.
std::string cURL::ParseRelayServerReply(const std::string& replyBody) {
    Json::Value root;
    if (!ParseJsonText(replyBody, root) || !root.isObject()) {
        return {};
    }
    std::string tat, relay, error;
    if (!replyText(root, "tatip", tat) || !replyText(root, "relayip", relay) ||
        !replyText(root, "errno", error)) {
        return {};
    }
    // An error number that is absent or not a number must never read as success.
    if (!isDecimalInteger(error)) {
        return {};
    }
    // Success without a tatip value is of no use and counts as a bad reply. Comparing the number
    // rather than the text lets "00" count as zero too.
    if (std::stoll(error) == 0 && tat.empty()) {
        return {};
    }
    return tat + "," + relay + "," + error;
}

std::string cURL::getRelayServerIP(const std::string& serverIp, const std::string& id,
                                   const std::string& role) {
    cURL::string_cURL body{RelayServerRequestBody(id, role)};
    cURL::string_cURL answer;
    // As in rendezvousValue, a failed post shows up as an empty answer, which the parser turns
    // into an empty result.
    httpPost(RendezvousUrl(serverIp, "/api/device/connection"), body, &answer);
    std::puts(answer.bytes.c_str());
    return ParseRelayServerReply(answer.bytes);
}

std::string cURL::setDeviceInfo(const std::string& serverIp, const std::string& id,
                                const std::string& deviceType, const std::string& deviceName,
                                const std::string& serialNum, const std::string& hardwareVersion,
                                const std::string& softwareVersion, const std::string& kitVersion) {
    Json::Value request(Json::objectValue);
    request["id"] = id;
    request["token"] = "";
    request["DeviceType"] = deviceType;
    request["DeviceName"] = deviceName;
    request["SerialNum"] = serialNum;
    request["HardwareVersion"] = hardwareVersion;
    request["SoftwareVersion"] = softwareVersion;
    // getHostVersion asks for this same key, so the two names must change together.
    request["DuzivaVersion"] = kitVersion;
    // The result is the server's errno as text, so a caller must tell "0" from the empty string
    // that means no usable reply.
    return rendezvousValue(serverIp, "/api/device/set/deviceinfo", request, "errno");
}

std::string cURL::getHostVersion(const std::string& serverIp, const std::string& id) {
    Json::Value request(Json::objectValue);
    request["id"] = id;
    request["token"] = "";
    // An empty result covers a failed transfer, a reply that is no JSON object and a missing
    // version alike.
    return rendezvousValue(serverIp, "/api/device/get/deviceinfo", request, "DuzivaVersion");
}
