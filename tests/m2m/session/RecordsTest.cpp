// The control records' readers and writers: layouts, bounded reads of short or unterminated
// records, and texts cut to their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ConnControlRecords.h"
#include "ConnUtils.h"

namespace {

TEST(M2MControlRecords, ShortRecordsAreReadBoundedAndReported) {
    // Every reader: a payload one byte short reports false, keeps what came and zero-fills the
    // rest; a longer payload is read up to the layout only.
    std::string bytes(2000, 'x');
    CONN_SERVER_LIST_STRUCT list;
    CONN_NIC_STRUCT nic;
    CONN_HOST_REQ_STRUCT req;
    CONN_NOTIFY_HOST_STRUCT notice;
    struct Row {
        const char* name;
        size_t size;
        std::function<bool(const char*, int)> read;
        const unsigned char* record;
    } rows[] = {
        {"server list", sizeof list,
         [&](const char* d, int n) { return ConnControlRecords::ReadServerList(d, n, list); },
         reinterpret_cast<const unsigned char*>(&list)},
        {"NIC", sizeof nic,
         [&](const char* d, int n) { return ConnControlRecords::ReadNic(d, n, nic); },
         reinterpret_cast<const unsigned char*>(&nic)},
        {"connect request", sizeof req,
         [&](const char* d, int n) { return ConnControlRecords::ReadHostReq(d, n, req); },
         reinterpret_cast<const unsigned char*>(&req)},
        {"connect notice", sizeof notice,
         [&](const char* d, int n) { return ConnControlRecords::ReadNotifyHost(d, n, notice); },
         reinterpret_cast<const unsigned char*>(&notice)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.read(bytes.data(), static_cast<int>(row.size - 1)));
        EXPECT_EQ(row.record[row.size - 2], 'x');
        EXPECT_EQ(row.record[row.size - 1], 0);
        EXPECT_TRUE(row.read(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_FALSE(row.read(nullptr, 100));
        EXPECT_FALSE(row.read(bytes.data(), -5));
        EXPECT_EQ(row.record[0], 0);
    }
    // A field without a NUL is read up to its end, never into the next field.
    ASSERT_TRUE(ConnControlRecords::ReadNic(bytes.data(), 524, nic));
    EXPECT_EQ(CConnUtils::GetFieldString(nic.sessionId), std::string(255, 'x'));
}

TEST(M2MControlRecords, NicLayoutAndOverLongTexts) {
    const std::string longId(300, 'S');
    const CONN_NIC_STRUCT nic = ConnControlRecords::MakeNic(longId, "C#001", 3, 9, 3000);
    const auto* raw = reinterpret_cast<const unsigned char*>(&nic);
    // Cut to the field less one character, with its NUL inside the field.
    EXPECT_EQ(CConnUtils::GetFieldString(nic.sessionId), std::string(254, 'S'));
    EXPECT_EQ(raw[254], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 255)), "C#001");
    int32_t v = 0;
    std::memcpy(&v, raw + 512, 4);
    EXPECT_EQ(v, 3);
    std::memcpy(&v, raw + 516, 4);
    EXPECT_EQ(v, 9);
    std::memcpy(&v, raw + 520, 4);
    EXPECT_EQ(v, 3000);
    EXPECT_EQ(raw[510], 0);
    EXPECT_EQ(raw[511], 0);
}

}  // namespace
