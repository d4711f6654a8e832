/*
 * Builds client session identifiers and moves text between strings and the fixed-size fields of
 * the result record. Server IDs take their last three digits from one process-wide atomic counter,
 * and a client ID is derived from its server ID. SetStruct and SetResultFromStruct are opposites
 * built on the same field helpers, so text that fits its field and holds no NUL survives the round
 * trip.
 */
#include "ConnUtils.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "SecureRandom.h"

namespace {

// -1 until first use; then the last value used, 0..255.
std::atomic<int> g_counter{-1};

// The exchange succeeds only if no other thread moved the counter since it was read. On failure
// current is reloaded and the step is computed again, so two threads cannot both take the same
// step.
int nextCounter() {
    int current = g_counter.load();
    for (;;) {
        const int base = current >= 0 ? current : static_cast<int>(SecureRandomBelow(256));
        const int next = (base + 1) % 256;
        if (g_counter.compare_exchange_weak(current, next)) {
            return next;
        }
    }
}

}  // namespace

std::string CConnUtils::GenP2PServerID(const std::string& sessionId, const std::string& token) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", nextCounter());
    return sessionId + "_ctok_" + token + "#" + digits;
}

std::string CConnUtils::GenP2PClientID(const std::string& serverId) {
    return serverId + "_p2pclient";
}

void CConnUtils::SetIPString(char* field, size_t fieldSize, const std::string& text) {
    if (field == nullptr || fieldSize == 0) {
        return;
    }
    const size_t n = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), n);
}

void CConnUtils::SetUUIDString(char* field, size_t fieldSize, const std::string& text) {
    SetIPString(field, fieldSize, text);
}

std::string CConnUtils::GetFieldString(const char* field, size_t fieldSize) {
    if (field == nullptr) {
        return {};
    }
    return std::string(field, strnlen(field, fieldSize));
}

void CConnUtils::SetStruct(P2P_PROXY_RESULT_STRUCT& record, const TunnelInfo& info) {
    SetIPString(record.serverId, info.serverId);
    SetIPString(record.clientId, info.clientId);
    record.type = info.type;
}

void CConnUtils::SetResultFromStruct(TunnelInfo& info, const P2P_PROXY_RESULT_STRUCT& record) {
    info.serverId = GetFieldString(record.serverId);
    info.clientId = GetFieldString(record.clientId);
    info.type = record.type;
}

void CConnUtils::SetServerIdCounterForTesting(int value) {
    // The mask keeps the value in 0..255; a negative one would trigger the random start.
    g_counter.store(value & 0xFF);
}
