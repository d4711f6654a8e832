// Byte ranges of a download: what a streaming player asks for when it seeks.

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>

#include "tests/tools/boxsim/BoxClient.h"

namespace boxtest {
namespace {

class BoxSimRange : public BoxSimFixture {
  protected:
    // A download of `path` with the given "Range" header ("" sends none) and query extras.
    httplib::Result download(const std::string& path, const std::string& range,
                             const std::string& extra = "") {
        httplib::Client http("127.0.0.1", box->httpPort());
        httplib::Headers headers;
        if (!range.empty()) {
            headers.emplace("Range", range);
        }
        return http.Get(
            ("/rest/1.0/file" +
             BoxClient::query(
                 {{"access_token", client->token}, {"action", "download"}, {"path", path}}) +
             extra)
                .c_str(),
            headers);
    }
};

TEST_F(BoxSimRange, RangeGetsPartialContentWithItsContentRange) {
    const std::string data = randomBytes(1'000'000, 11);
    const std::string path = "/drives/disk_a/film.avi";
    writeFile(local(path), data);
    struct Case {
        std::string range;
        int status;
        std::string contentRange;            // "" when the reply must carry none
        std::optional<size_t> first, count;  // the body: data.substr(first, count)
    };
    const Case cases[] = {
        {"", 200, "", 0, data.size()},
        {"bytes=0-", 206, "bytes 0-999999/1000000", 0, data.size()},
        {"bytes=500000-", 206, "bytes 500000-999999/1000000", 500000, 500000},
        {"bytes=10-19", 206, "bytes 10-19/1000000", 10, 10},
        {"bytes=999999-5000000", 206, "bytes 999999-999999/1000000", 999999, 1},
        {"bytes=-100", 206, "bytes 999900-999999/1000000", 999900, 100},
        {"bytes=-2000000", 206, "bytes 0-999999/1000000", 0, data.size()},
        // Beyond the end: nothing to send.
        {"bytes=1000000-", 416, "bytes */1000000", std::nullopt, std::nullopt},
        {"bytes=-0", 416, "bytes */1000000", std::nullopt, std::nullopt},
        // A box may answer several ranges with the whole file.
        {"bytes=0-1,5-6", 200, "", 0, data.size()},
    };
    for (const auto& c : cases) {
        auto r = download(path, c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
        if (c.first) {
            EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << c.range;
            EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(*c.count)) << c.range;
            EXPECT_TRUE(r->body == data.substr(*c.first, *c.count)) << c.range;
        }
    }
}

TEST_F(BoxSimRange, RangeCountsWithinTheBodyFromTheOffsetAndIsJournalled) {
    const std::string data = randomBytes(300'000, 12);
    const std::string path = "/drives/disk_a/a.wav";
    writeFile(local(path), data);
    auto r = download(path, "bytes=1000-1999", "&offset=100000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 1000-1999/200000");
    EXPECT_TRUE(r->body == data.substr(101000, 1000));

    // An error reply is not cut by the range.
    auto missing = download("/drives/disk_a/none.wav", "bytes=5-");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Content-Range"), "");

    ASSERT_TRUE(download(path, "").operator bool());
    auto j = box->journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].offset, 101000);  // where in the file the body began
    EXPECT_EQ(j[0].bytes, 1000);
    EXPECT_EQ(j[0].range, "bytes=1000-1999");
    EXPECT_EQ(j[1].offset, 0);
    EXPECT_EQ(j[1].bytes, 300000);
    EXPECT_EQ(j[1].range, "");
}

}  // namespace
}  // namespace boxtest
