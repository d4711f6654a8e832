#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The wire format and settings of the LAN inquiry library (Trvp.h), shared by the library, the
// simulated box that answers it and the tests.
//
// Inquiry: 8 bytes, "TRVP", version 0x30, kind 0x01, two zero bytes.
// Answer: TRVP_RECORD_SIZE (512) bytes, "TRVP", version 0x30, kind 0x02, then the device record
// fields at their offsets (Trvp.h), each text NUL-padded inside its field. An answer shorter
// than the activation byte's offset + 1, or without the header, is not an answer.
namespace plat::discovery {

inline constexpr size_t kInquirySize = 8;
inline constexpr size_t kMinAnswerSize = 460;  // up to and including the activation byte

// Field lengths (each text field ends where the next one starts).
inline constexpr size_t kSerialLength = 68;
inline constexpr size_t kAddressLength = 48;
inline constexpr size_t kVersionLength = 148;
inline constexpr size_t kDescriptionLength = 183;

// Where the library sends its inquiries and where it listens for answers. Read when a search
// starts; change them while no search runs.
struct Settings {
    uint16_t port = 47300;                                         // the boxes' inquiry port
    std::vector<std::string> broadcastTargets{"255.255.255.255"};  // IPv4 targets
    std::string bindAddress = "0.0.0.0";                           // local address of the socket
    std::chrono::milliseconds repeatInterval{1000};                // inquiry again this often
};
Settings settings();
void setSettings(const Settings& s);

// The five values a record carries, texts read inside their field up to the first NUL.
struct DeviceRecord {
    std::string serial;
    std::string address;
    std::string version;
    std::string description;
    uint8_t activation = 0;  // 0 activated
};

std::string encodeInquiry();
bool isInquiry(std::string_view datagram);
// An answer datagram with the record's fields (texts cut to their field, less one for the NUL).
std::string encodeAnswer(const DeviceRecord& record);
// True when the datagram is a whole answer (header and at least kMinAnswerSize bytes).
bool isAnswer(std::string_view datagram);
// Reads the fields of a record of `length` bytes (the callback's record); nullopt when it is
// shorter than kMinAnswerSize. Never reads past `length`.
std::optional<DeviceRecord> readRecord(const void* record, size_t length);
// Searches started by TRVP_Start_V30 in this process so far (diagnostics and tests).
uint64_t searchesStarted();
void noteSearchStarted();

// True for dotted-quad IPv4 text ("192.0.2.7").
bool isIPv4(std::string_view text);

}  // namespace plat::discovery
