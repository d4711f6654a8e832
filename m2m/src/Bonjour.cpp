/*
 * Wraps LAN discovery messages, small JSON objects, in a udp_packet container and unwraps them
 * again. XListen or XDiscover sets the mode and hooks two lambdas onto the socket; after that each
 * datagram passes through the receive lambda to OnReceiveData or OnDiscoverCB, which both unpack
 * it with readMessage, while outgoing text leaves through SendBJmsg. The lambdas hold a raw this,
 * so the socket must outlive the CBonjour, whose destructor unhooks them. Port and broadcast
 * address are process-wide and sit behind one lock.
 */
#include "Bonjour.h"

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "JsonText.h"
#include "UDPClient.h"
#include "UdpPacket.h"
#include "WriteLog.h"

namespace {

std::mutex g_settingsLock;
uint16_t g_port = 5004;                       // guarded by g_settingsLock
std::string g_broadcast = "255.255.255.255";  // guarded by g_settingsLock

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this local struct, whereas localtime would share one static result between
    // threads.
    localtime_r(&now, &local);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124, 2, 7, 9, 5 becomes 2024-03-07 09:05.
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

std::string writeCompact(const Json::Value& root) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

// The JSON object a datagram carries: decoded, read up to the content's first NUL, parsed.
bool readMessage(const char* data, unsigned long length, Json::Value& root) {
    udp_packet* packet = udp_packet_creat_by_read(data, length);
    if (!packet) {
        return false;
    }
    const char* content = reinterpret_cast<const char*>(udp_packet_content_buffer(packet));
    // The size bounds the search for a NUL, so content without one is not read past its end;
    // {"CmdID":"1"} followed by a NUL and padding gives just its 13 characters. The text is a
    // copy, so the packet can be freed next.
    const std::string text(content, ::strnlen(content, udp_packet_content_buffer_size(packet)));
    free_udp_packet(&packet);
    // [1] parses but is refused, because looking up a key needs an object.
    return ParseJsonText(text, root) && root.isObject();
}

// The text member key of an object, or false when it is missing or not a text.
bool textMember(const Json::Value& root, const char* key, std::string& out) {
    // The const lookup adds no member; a missing key yields a null value, which is not a string.
    const Json::Value& value = root[key];
    if (!value.isString()) {
        return false;
    }
    out = value.asString();
    return true;
}

}  // namespace

namespace LanSettings {
void SetPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_port = port;
}
uint16_t GetPort() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_port;
}
void SetBroadcastTarget(const std::string& ip) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_broadcast = ip;
}
std::string GetBroadcastTarget() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_broadcast;
}
}  // namespace LanSettings

CBonjour::CBonjour(CUDPClient* s) : socket(s) {}

CBonjour::CBonjour(CUDPClient* s, std::map<std::string, std::string>* r) : socket(s), results(r) {}

CBonjour::~CBonjour() {
    if (socket) {
        socket->receiveCallback = nullptr;
        socket->preReceiveCallback = nullptr;
    }
}

std::string CBonjour::DiscoveryRequest() {
    Json::Value root(Json::objectValue);
    root["CmdID"] = "1";
    root["TimeStamp"] = timeStamp();
    return writeCompact(root);
}

std::string CBonjour::DiscoveryAnswer(const std::string& sid) {
    Json::Value root(Json::objectValue);
    root["CmdID"] = "2";
    root["Sid"] = sid;
    root["TimeStamp"] = timeStamp();
    return writeCompact(root);
}

void CBonjour::bindSocket() {
    socket->preReceiveCallback = [this](const CUDPClient* s, InetAddress own, InetAddress from) {
        OnPreRecv(s, own, from);
    };
    socket->receiveCallback = [this](const char* data, unsigned long length, const sockaddr* from) {
        sockaddr_in in{};
        if (from && from->sa_family == AF_INET) {
            std::memcpy(&in, from, sizeof in);
        }
        const InetAddress source(in);
        if (mode == Mode::Answering) {
            OnReceiveData(data, length, source);
        } else {
            OnDiscoverCB(data, length, source);
        }
    };
}

void CBonjour::XListen(const std::string& hostSid) {
    mode = Mode::Answering;
    sid = hostSid;
    bindSocket();
}

int CBonjour::XDiscover(const std::vector<std::string>&) {
    mode = Mode::Discovering;
    // Hooked before the request goes out, so that no answer finds the socket without a handler.
    bindSocket();
    const int on = 1;
    // Without the broadcast option the system refuses to send to 255.255.255.255.
    uv_udp_set_broadcast(socket->handle(), on);
    const std::string request = DiscoveryRequest();
    return SendBJmsg(InetAddress(LanSettings::GetBroadcastTarget(), LanSettings::GetPort()),
                     request.data(), request.size());
}

void CBonjour::OnPreRecv(const CUDPClient*, const InetAddress&, const InetAddress& source) {
    lastSource = source;
}

void CBonjour::OnReceiveData(const char* data, unsigned long length, const InetAddress& source) {
    Json::Value root;
    if (!readMessage(data, length, root)) {
        WriteLog(4, "[CBonjour][OnReceiveData] dropped %lu bytes from %s", length,
                 source.printIPAddress());
        return;
    }
    // Called ahead of the CmdID check, so each datagram holding a JSON object is reported, not
    // requests alone.
    if (notification) {
        notification("send host IP to ", source.ipString);
    }
    std::string cmd;
    // Only a request is answered. Replying to an answer, CmdID 2, could set two hosts answering
    // each other without end.
    if (!textMember(root, "CmdID", cmd) || cmd != "1") {
        return;
    }
    const std::string answer = DiscoveryAnswer(sid);
    SendBJmsg(source, answer.data(), answer.size());
}

void CBonjour::OnDiscoverCB(const char* data, unsigned long length, const InetAddress& source) {
    Json::Value root;
    if (!readMessage(data, length, root)) {
        WriteLog(4, "[CBonjour][OnDiscoverCB] dropped %lu bytes from %s", length,
                 source.printIPAddress());
        return;
    }
    std::string cmd;
    std::string answerSid;
    if (!textMember(root, "CmdID", cmd) || cmd != "2" || !textMember(root, "Sid", answerSid)) {
        return;
    }
    if (notification) {
        notification(answerSid, source.ipString);
    }
    // Keyed by SID: a second answer with the same SID replaces the address of the first.
    if (results) {
        (*results)[answerSid] = source.ipString;
    }
}

int CBonjour::SendBJmsg(const InetAddress& to, const char* data, size_t length) {
    udp_packet* packet = udp_packet_creat_to_write(data, length);
    if (!packet) {
        return -1;
    }
    const int rc = socket->SendUV(to, reinterpret_cast<char*>(udp_packet_internet_buffer(packet)),
                                  udp_packet_internet_buffer_size(packet));
    // The container goes as soon as SendUV returns, so SendUV must be finished with its bytes by
    // then.
    free_udp_packet(&packet);
    return rc;
}
