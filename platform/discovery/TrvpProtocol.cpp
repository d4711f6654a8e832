/*
 * Builds and checks the inquiry and answer datagrams, and turns an answer's bytes back into a
 * DeviceRecord. Encoders start from a zero-filled buffer and write the header and fields into it;
 * the matching checks test length before they index. The process-wide settings sit behind a mutex
 * and are handed out as copies, so a search keeps the values it started with.
 */
#include "platform/discovery/TrvpProtocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/discovery/Trvp.h"

namespace plat::discovery {

namespace {
std::mutex gSettingsMu;
// Callers hold gSettingsMu while they use the returned reference.
Settings& stored() {
    static Settings s;
    return s;
}
constexpr unsigned char kVersion = 0x30;
constexpr unsigned char kKindInquiry = 0x01;
constexpr unsigned char kKindAnswer = 0x02;

// Writes no NUL itself but relies on the buffer being zeroed: a 70-character serial in its 68-byte
// field is cut to 67, and the last byte stays 0.
void putText(std::string& out, size_t offset, size_t fieldLength, const std::string& text) {
    size_t n = std::min(text.size(), fieldLength - 1);
    std::memcpy(out.data() + offset, text.data(), n);
}
// A field without a NUL is taken whole, so reading never runs into the next field.
std::string readText(const unsigned char* p, size_t fieldLength) {
    const void* nul = std::memchr(p, 0, fieldLength);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : fieldLength;
    return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace

Settings settings() {
    std::lock_guard lock(gSettingsMu);
    return stored();
}

void setSettings(const Settings& s) {
    std::lock_guard lock(gSettingsMu);
    stored() = s;
}

std::string encodeInquiry() {
    std::string d(kInquirySize, '\0');
    std::memcpy(d.data(), "TRVP", 4);
    d[4] = static_cast<char>(kVersion);
    d[5] = static_cast<char>(kKindInquiry);
    return d;
}

bool isInquiry(std::string_view d) {
    return d.size() >= kInquirySize && d.substr(0, 4) == "TRVP" &&
           static_cast<unsigned char>(d[5]) == kKindInquiry;
}

std::string encodeAnswer(const DeviceRecord& r) {
    std::string d(TRVP_RECORD_SIZE, '\0');
    std::memcpy(d.data(), "TRVP", 4);
    d[4] = static_cast<char>(kVersion);
    d[5] = static_cast<char>(kKindAnswer);
    putText(d, TRVP_OFFSET_SERIAL, kSerialLength, r.serial);
    putText(d, TRVP_OFFSET_ADDRESS, kAddressLength, r.address);
    putText(d, TRVP_OFFSET_VERSION, kVersionLength, r.version);
    putText(d, TRVP_OFFSET_DESCRIPTION, kDescriptionLength, r.description);
    d[TRVP_OFFSET_ACTIVATION] = static_cast<char>(r.activation);
    return d;
}

bool isAnswer(std::string_view d) {
    return d.size() >= kMinAnswerSize && d.substr(0, 4) == "TRVP" &&
           static_cast<unsigned char>(d[5]) == kKindAnswer;
}

// Checks the length but not the header; run has already passed the datagram through isAnswer. The
// minimum of 460 just covers the activation byte at offset 459.
std::optional<DeviceRecord> readRecord(const void* record, size_t length) {
    if (!record || length < kMinAnswerSize) {
        return std::nullopt;
    }
    const auto* p = static_cast<const unsigned char*>(record);
    DeviceRecord r;
    r.serial = readText(p + TRVP_OFFSET_SERIAL, kSerialLength);
    r.address = readText(p + TRVP_OFFSET_ADDRESS, kAddressLength);
    r.version = readText(p + TRVP_OFFSET_VERSION, kVersionLength);
    r.description = readText(p + TRVP_OFFSET_DESCRIPTION, kDescriptionLength);
    r.activation = p[TRVP_OFFSET_ACTIVATION];
    return r;
}

namespace {
std::atomic<uint64_t> gStarted{0};
}
uint64_t searchesStarted() { return gStarted.load(); }
void noteSearchStarted() { ++gStarted; }

bool isIPv4(std::string_view text) {
    if (text.empty() || text.size() > 15) {
        return false;
    }
    char buf[16] = {};
    std::memcpy(buf, text.data(), text.size());
    in_addr a{};
    return inet_pton(AF_INET, buf, &a) == 1;
}

}  // namespace plat::discovery
