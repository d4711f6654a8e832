// Result codes and texts, server IDs and the fixed-field records.
#include <gtest/gtest.h>

#include <cstring>

#include "ConnUtils.h"
#include "P2PProxyResultStruct.h"
#include "P2PResultValue.h"

// Most codes have their own text, but 2000 and 3000 share one, as do 2005 and 3005. The last three
// rows are not in the table and must fall back to the invalid text: 4002 above it, -1 below zero
// and 1000 just under the first rendezvous code.
TEST(M2MResult, TextsOfTheResultTable) {
    const std::pair<int, const char*> table[] = {
        {0, "Operation success."},
        {1001, "Rendezvous server receive unknown format data."},
        {1002, "Rendezvous server can not identify the device role(client/host)."},
        {1003, "client/host registered with invalid SID"},
        {1004, "Rendezvous server can not find TaT Server."},
        {1005, "Host not registered"},
        {1006, "Rendezvous server response unknown info"},
        {2000, "Rendezvous server error."},
        {3000, "Rendezvous server error."},
        {2001, "host register to TaT server timeout."},
        {2002, "host register to TaT server fail."},
        {2003, "host session ID is not registered."},
        {2004, "host session ID is already registered."},
        {2005, "Tunnel does not exist."},
        {3005, "Tunnel does not exist."},
        {2006, "host local port is already used."},
        {2007, "host local port is not in port mapping."},
        {2008, "host local port is not listened."},
        {2009, "Missing host configuration file."},
        {2010, "host out of memory."},
        {3001, "client connect host timeout."},
        {3002, "client connect host fail."},
        {3003, "client server ID does not exist."},
        {3004, "Instance have been existed."},
        {3006, "client local port is already used."},
        {3007, "client local port is not in port mapping."},
        {3008, "client local port is not listened."},
        {3009, "Missing client configuration file."},
        {3010, "client out of memory."},
        {4002, "invalid result value."},
        {-1, "invalid result value."},
        {1000, "invalid result value."},
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ(P2PResultText(code), text) << code;
    P2PResultValue r;
    // A fresh result has code 0 but no text: the success wording is not filled in until someone
    // looks it up.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.text.empty());
}

TEST(M2MConnUtils, ServerIdCounterWrapsAfter255) {
    // The counter is process-wide and advances before use, so starting from 254 gives 255, then 0,
    // then 1. Setting it first keeps the expected IDs independent of earlier tests.
    CConnUtils::SetServerIdCounterForTesting(254);
    EXPECT_EQ(CConnUtils::GenP2PServerID("S", "T"), "S_ctok_T#255");
    EXPECT_EQ(CConnUtils::GenP2PServerID("S", "T"), "S_ctok_T#000");
    EXPECT_EQ(CConnUtils::GenP2PServerID("S", "T"), "S_ctok_T#001");
    CConnUtils::SetServerIdCounterForTesting(8);
    EXPECT_EQ(CConnUtils::GenP2PServerID("SID", "AB-CD"), "SID_ctok_AB-CD#009");
    EXPECT_EQ(CConnUtils::GenP2PClientID("SID_ctok_AB-CD#009"), "SID_ctok_AB-CD#009_p2pclient");
    // The counter stands at 9 here, so this ID ends in 010: nine characters of prefix plus three
    // digits make twelve.
    const std::string id = CConnUtils::GenP2PServerID("X", "Y");
    // A fatal check, because substr(9) below throws on a text shorter than nine characters.
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.substr(0, 9), "X_ctok_Y#");
    for (char c : id.substr(9))
        EXPECT_TRUE(c >= '0' && c <= '9') << id;
}

TEST(M2MConnUtils, FixedFieldsAreAlwaysTerminatedAndReadBounded) {
    char field[8];
    // Filling with a visible letter means a missing terminator would show up as trailing Z
    // characters instead of being hidden by zeros.
    std::memset(field, 'Z', sizeof field);
    CConnUtils::SetIPString(field, "1.2.3.4");
    EXPECT_EQ(std::string(field), "1.2.3.4");
    CConnUtils::SetIPString(field, "255.255.255.255");  // cut to 7 characters + NUL
    EXPECT_EQ(std::string(field), "255.255");
    EXPECT_EQ(field[7], '\0');
    CConnUtils::SetUUIDString(field, "");
    EXPECT_EQ(std::string(field), "");
    CConnUtils::SetIPString(nullptr, 0, "x");  // nothing

    char peer[4] = {'a', 'b', 'c', 'd'};  // a peer's field without a NUL
    // The array form takes its bound from the type, so reading stops after four characters even
    // though no NUL follows.
    EXPECT_EQ(CConnUtils::GetFieldString(peer), "abcd");
    EXPECT_EQ(CConnUtils::GetFieldString(nullptr, 4), "");
}

TEST(M2MConnUtils, ResultRecordLayoutAndRoundTrip) {
    P2P_PROXY_RESULT_STRUCT record{};
    TunnelInfo info;
    info.type = 8;
    info.serverId = "S_ctok_T#001";
    info.clientId = "S_ctok_T#001_p2pclient";
    CConnUtils::SetStruct(record, info);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Raw offsets are checked because a changed field size or order would still pass a round trip
    // within one build, yet break a reader that expects the old layout.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 255)), info.serverId);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 510)), info.clientId);
    // The value 8 in the first byte and zeros in the next three is how a little-endian 32-bit
    // integer looks.
    EXPECT_EQ(bytes[768], 8);
    EXPECT_EQ(bytes[769] | bytes[770] | bytes[771], 0);
    TunnelInfo back;
    CConnUtils::SetResultFromStruct(back, record);
    EXPECT_EQ(back.type, 8);
    EXPECT_EQ(back.serverId, info.serverId);
    EXPECT_EQ(back.clientId, info.clientId);

    // The field is 255 bytes wide and now holds no NUL, so exactly 255 letters must come back,
    // with nothing taken from the client ID that follows.
    std::memset(record.serverId, 'q', sizeof record.serverId);  // unterminated: read stays inside
    CConnUtils::SetResultFromStruct(back, record);
    EXPECT_EQ(back.serverId, std::string(255, 'q'));
}
