/*
 * Copies control-link payloads into zeroed fixed-layout records through one bounded template, and
 * fills the outgoing NIC record.
 */
#include "ConnControlRecords.h"

#include <cstring>

#include "ConnUtils.h"

namespace {

template <class T>
bool readRecord(const char* data, int length, T& out) {
    // Zeroing first gives the tail of a short payload a defined value: 100 bytes read into the
    // 160-byte server list fill slots 0 to 2 and 4 bytes of slot 3, and the rest stays zero.
    std::memset(&out, 0, sizeof out);
    // Must precede the cast below, where a negative length would turn into a huge size_t.
    if (data == nullptr || length <= 0) {
        return false;
    }
    const size_t n =
        static_cast<size_t>(length) < sizeof out ? static_cast<size_t>(length) : sizeof out;
    std::memcpy(&out, data, n);
    return n == sizeof out;
}

}  // namespace

namespace ConnControlRecords {

bool ReadServerList(const char* data, int length, CONN_SERVER_LIST_STRUCT& out) {
    return readRecord(data, length, out);
}

bool ReadNic(const char* data, int length, CONN_NIC_STRUCT& out) {
    return readRecord(data, length, out);
}

bool ReadHostReq(const char* data, int length, CONN_HOST_REQ_STRUCT& out) {
    return readRecord(data, length, out);
}

bool ReadNotifyHost(const char* data, int length, CONN_NOTIFY_HOST_STRUCT& out) {
    return readRecord(data, length, out);
}

CONN_NIC_STRUCT MakeNic(const std::string& sessionId, const std::string& connectionId,
                        int32_t nicCount, int32_t typeMask, int32_t timeoutMs) {
    CONN_NIC_STRUCT nic;
    // Clears the reserved bytes too, since the whole struct is sent as it lies in memory.
    std::memset(&nic, 0, sizeof nic);
    CConnUtils::SetUUIDString(nic.sessionId, sessionId);
    CConnUtils::SetUUIDString(nic.connectionId, connectionId);
    nic.nicCount = nicCount;
    nic.typeMask = typeMask;
    nic.timeoutMs = timeoutMs;
    return nic;
}

}  // namespace ConnControlRecords
