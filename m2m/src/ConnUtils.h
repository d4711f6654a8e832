#pragma once

#include <cstddef>
#include <string>

#include "P2PProxyResultStruct.h"
#include "TunnelInfo.h"

// Identifier formats of client sessions and the fixed-field text helpers of the kit's records.
// Static only; safe from any thread.
class CConnUtils {
  public:
    // sessionId + "_ctok_" + token + "#" + a three-digit, zero-filled counter. The counter is
    // process-wide: it starts at a random value below 256 and every call advances it by one
    // (255 is followed by 000) and uses the new value.
    static std::string GenP2PServerID(const std::string& sessionId, const std::string& token);
    // serverId + "_p2pclient".
    static std::string GenP2PClientID(const std::string& serverId);

    // Copies text and its NUL into a fixed field of fieldSize bytes; a text that does not fit is
    // cut to fieldSize - 1 characters, so the field always ends with a NUL. The rest of the
    // field is zero-filled. Nothing for a null field or a size of 0.
    static void SetIPString(char* field, size_t fieldSize, const std::string& text);
    static void SetUUIDString(char* field, size_t fieldSize, const std::string& text);
    template <size_t N>
    static void SetIPString(char (&field)[N], const std::string& text) {
        SetIPString(field, N, text);
    }
    template <size_t N>
    static void SetUUIDString(char (&field)[N], const std::string& text) {
        SetUUIDString(field, N, text);
    }

    // The text of a fixed field: up to its first NUL, never beyond fieldSize bytes (a field
    // from the peer need not contain a NUL).
    static std::string GetFieldString(const char* field, size_t fieldSize);
    template <size_t N>
    static std::string GetFieldString(const char (&field)[N]) {
        return GetFieldString(field, N);
    }

    // Server ID at offset 255, client ID at 510, type at 768.
    static void SetStruct(P2P_PROXY_RESULT_STRUCT& record, const TunnelInfo& info);
    // Reads the same three fields back.
    static void SetResultFromStruct(TunnelInfo& info, const P2P_PROXY_RESULT_STRUCT& record);

    // Sets the counter so that the next server ID carries value + 1 (mod 256). For tests.
    static void SetServerIdCounterForTesting(int value);
};
