// 1 GiB transfers against boxsim over HTTP and HTTPS: an upload cut part-way and resumed from
// the box's partial file, and a download cut part-way and resumed from the local file, both
// arriving byte-identical (SHA-256). The data is made when the test starts, and each big file is
// removed as soon as it has served (about 2 GiB on disk at most).

#include <iostream>

#include "platform/net/NetErrors.h"
#include "tests/platform/net/NetTestSupport.h"

namespace nettest {
namespace {

using Fault = boxsim::BoxSim::Fault;
using plat::HttpRequest;
using plat::HttpResult;

class HttpSessionLarge : public NetFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void roundTrip(uint64_t size) {
        const bool https = GetParam();
        const auto local = scratch / "big.bin";
        const auto back = scratch / "back.bin";
        const std::string boxPath = "/drives/disk_a/大文件/big.bin";
        makeDataFile(local, size, 42);
        const std::string digest = sha256File(local);

        auto request = [&](const std::string& action, std::map<std::string, std::string> p) {
            HttpRequest r;
            r.url = url("file", action, p, https);
            r.tls = plat::TlsPolicy::AcceptAny;
            return r;
        };
        auto upload = [&](int64_t offset) {
            HttpRequest r = request("upload", {{"path", boxPath},
                                               {"append", "yes"},
                                               {"enable_md5", "no"},
                                               {"temp_suffix", "big1"},
                                               {"mtime", "1700000000"}});
            r.method = HttpRequest::Method::Post;
            r.uploadFile = HttpRequest::UploadFile{local.string(), offset};
            return run(r, {}, 900);
        };

        // Upload, cut a third of the way; the box keeps what arrived.
        const int64_t cutUp = static_cast<int64_t>(size / 3 + 12345);
        box->addFault(Fault::cutAfter("upload", cutUp));
        HttpResult first = upload(0);
        ASSERT_TRUE(first.error);
        EXPECT_EQ(first.error->code, plat::urlerror::kNetworkConnectionLost);

        // Resume from the partial's size, as the box reports it.
        HttpResult info = run(request("get_info", {{"path", boxPath + ".temptd_big1"}}));
        const int64_t offset = parseJson(info.body)["size"].asInt64();
        EXPECT_EQ(offset, cutUp);
        HttpResult rest = upload(offset);
        ASSERT_TRUE(rest.ok()) << (rest.error ? rest.error->describe() : rest.body);
        EXPECT_EQ(rest.bytesSent, static_cast<int64_t>(size) - offset);
        const Json::Value reply = parseJson(rest.body);
        EXPECT_FALSE(reply.isMember("code"));  // a finished upload's reply has none
        EXPECT_EQ(reply["size"].asUInt64(), size);
        std::filesystem::remove(local);
        EXPECT_EQ(sha256File(box->localPath(boxPath)), digest);

        // Download, cut half-way; resume from the local file's size.
        auto download = [&](int64_t from) {
            HttpRequest r =
                request("download", {{"path", boxPath}, {"offset", std::to_string(from)}});
            r.downloadFile = HttpRequest::DownloadFile{back.string(), from};
            return run(r, {}, 900);
        };
        const int64_t cutDown = static_cast<int64_t>(size / 2 + 777);
        box->addFault(Fault::cutAfter("download", cutDown));
        HttpResult part = download(0);
        ASSERT_TRUE(part.error);
        EXPECT_EQ(part.error->code, plat::urlerror::kNetworkConnectionLost);
        EXPECT_EQ(part.bytesWritten, cutDown);
        const auto have = static_cast<int64_t>(std::filesystem::file_size(back));
        EXPECT_EQ(have, cutDown);
        HttpResult resumed = download(have);
        ASSERT_TRUE(resumed.ok()) << (resumed.error ? resumed.error->describe() : "");
        EXPECT_EQ(resumed.bytesWritten, static_cast<int64_t>(size) - have);
        std::filesystem::remove(box->localPath(boxPath));
        EXPECT_EQ(sha256File(back), digest);
        std::filesystem::remove(back);
    }
};

TEST_P(HttpSessionLarge, OneGibibyteResumedEachWayIsByteIdentical) {
    // Two copies of the data are on disk at the peak. A machine without room for them runs the
    // same round trip at 256 MiB rather than failing on a full disk.
    uint64_t size = 1ull << 30;
    std::error_code ec;
    const auto space = std::filesystem::space(scratch, ec);
    if (!ec && space.available < (5ull << 29)) {
        size = 256ull << 20;
        std::cout << "[ note ] only " << (space.available >> 20)
                  << " MiB free for scratch files: running the round trip at 256 MiB\n";
    }
    roundTrip(size);
}

auto protocolName = [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Https" : "Http");
};
INSTANTIATE_TEST_SUITE_P(Protocols, HttpSessionLarge, ::testing::Bool(), protocolName);

}  // namespace
}  // namespace nettest
