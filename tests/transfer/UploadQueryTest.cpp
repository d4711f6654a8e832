// The query of an upload, built in one place for the HTTP request and the raw-socket upload:
// both ways send the same query for names that need encoding, and boxsim stores each file under
// its own name whichever way it went.

#include <algorithm>
#include <string>
#include <vector>

#include "session/VBFileResults.h"
#include "tests/transfer/support/TransferFixture.h"
#include "transfer/VBFileTransmitRequest.h"
#include "transfer/VBSocketManager.h"
#include "transfer/VBUploadFileRequest.h"

namespace transfertest {
namespace {

class UploadQuery : public TransferFixture {
  protected:
    VBUploadFileParam paramFor(const std::string& boxPath, const std::string& local) {
        VBUploadFileParam p;
        p.originPath = boxPath;
        p.path = encoded(boxPath);  // as the transfer list stores it
        p.localPath = local;
        p.append = "yes";
        p.enable_md5 = "no";
        p.mtime = "1600000000.250000";
        p.temp_suffix = p.mtime;
        return p;
    }
    static std::string queryOf(const std::string& url) {
        const auto q = url.find('?');
        return q == std::string::npos ? std::string() : url.substr(q + 1);
    }
};

TEST_F(UploadQuery, BothWaysSendOneQueryAndTheBoxKeepsEveryName) {
    putBoxFile("/drives/disk_a/q/.keep", "");
    const std::vector<std::string> names = {
        "照片 2024.jpg", "a b.txt", "R&D.txt", "c++.txt", "100%.txt", "#1.txt", "混合 &+%#=?.bin",
    };
    const std::string local = makeLocalFile("q.bin", 70'000, 7);
    const std::string bytes = readFile(local);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // --- the same query both ways ---
        const auto p = paramFor("/drives/disk_a/q/" + name, local);
        const std::string http = VBUploadFileRequest::uploadUrl(
            VBFileTransmitRequest::httpParamOf(p), VBUploadFileRequest::boxBaseUrl());
        const std::string raw = VBFileTransmitRequest::socketTarget(p);
        EXPECT_EQ(raw.rfind("/rest/1.0/file?", 0), 0u) << raw;
        EXPECT_EQ(queryOf(http), queryOf(raw));
        const std::string q = queryOf(raw);
        // Seven fields, and no character of the name that would end or split one.
        EXPECT_EQ(std::count(q.begin(), q.end(), '&'), 6) << q;
        EXPECT_EQ(q.find_first_of(" #+"), std::string::npos) << q;
        EXPECT_NE(q.find("&path=" + encoded(p.originPath) + "&append=yes&mtime=" + p.mtime +
                         "&enable_md5=no&temp_suffix=" + p.temp_suffix),
                  std::string::npos)
            << q;

        // --- and the box keeps the name either way ---
        const auto viaHttp = paramFor("/drives/disk_a/q/h " + name, local);
        bool httpDone = false;
        auto request = VBUploadFileRequest::request();
        request->uploadFileWithParam(
            VBFileTransmitRequest::httpParamOf(viaHttp), nullptr,
            [&](std::shared_ptr<VBUploadFileResult>) { httpDone = true; },
            [&](const plat::Error& e) {
                ADD_FAILURE() << e.describe();
                httpDone = true;
            });
        ASSERT_TRUE(waitUntil([&] { return httpDone; }));
        EXPECT_EQ(boxFile(viaHttp.originPath), bytes);

        const auto viaSocket = paramFor("/drives/disk_a/q/r " + name, local);
        bool rawDone = false;
        auto socket = VBSocketManager::create();
        socket->filePath = local;
        socket->currentOffset = 0;
        socket->uploadWithHost(
            "127.0.0.1", static_cast<uint16_t>(box->httpPort()),
            VBFileTransmitRequest::socketTarget(viaSocket), [](int64_t, int64_t) {},
            [&](const Json::Value&) { rawDone = true; },
            [&](const plat::Error& e) {
                ADD_FAILURE() << e.describe();
                rawDone = true;
            });
        ASSERT_TRUE(waitUntil([&] { return rawDone; }));
        EXPECT_EQ(boxFile(viaSocket.originPath), bytes);
    }
}

}  // namespace
}  // namespace transfertest
