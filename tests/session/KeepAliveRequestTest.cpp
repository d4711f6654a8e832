// The streaming GET client against boxsim: listings and searches arrive object by object, in
// order; cancel, cut, garbage, GBK and the task ids.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "session/VBFileParams.h"
#include "session/VBKeepAliveRequest.h"
#include "session/VBRequestAgent.h"
#include "session/VBURLEntity.h"
#include "session/VBUserEntity.h"
#include "tests/session/support/RestFixture.h"

namespace sessiontest {
namespace {

// Starts listings and searches on VBKeepAliveRequest against a simulated box and collects the JSON
// objects in a Stream as they arrive. list() returns the task id, which the cancel tests hand back
// to the client. A whole listing ends with an object that has a "count", so tests wait for that or
// for a failure. The base URL in VBRequestAgent decides the route: the box's own HTTPS address, a
// recording relay, or an empty text for calls that must fail unsent.
struct Stream {
    std::vector<Json::Value> objects;
    int failures = 0;
    std::optional<plat::Error> error;
    // The blocks keep a pointer to this Stream, so it must stay alive and in place until its
    // request has ended or been cancelled.
    VBKeepAliveRequest::SuccessBlock success() {
        return [this](const Json::Value& v) { objects.push_back(v); };
    }
    VBKeepAliveRequest::FailureBlock failure() {
        return [this](const plat::Error& e) {
            ++failures;
            error = e;
        };
    }
    // The "count" of the listing's last object, when it arrived.
    std::optional<int64_t> endCount() const {
        // The empty check has to come first, as back() on an empty vector is undefined.
        if (objects.empty() || !objects.back().isMember("count")) {
            return std::nullopt;
        }
        return objects.back()["count"].asInt64();
    }
    // Joins the entries of all objects in order of arrival. An object without the list, such as
    // the final count, adds nothing. Searches use other member names, hence the two arguments.
    std::vector<std::string> names(const char* list = "list", const char* key = "name") const {
        std::vector<std::string> out;
        for (const auto& o : objects) {
            for (const auto& e : o[list]) {
                out.push_back(e[key].asString());
            }
        }
        return out;
    }
};

class KeepAliveRequestTest : public RestFixture {
  protected:
    VBKeepAliveRequest& client() { return VBKeepAliveRequest::sharedInstance(); }

    int64_t list(Stream& s, const std::string& path) {
        auto p = with<VBFileListParam>("get_list", "1.0");
        p.path = path;
        p.append = "0";
        return client().fileListWithParam(p, s.success(), s.failure());
    }
    void makeFiles(const std::string& folder, int n) {
        auto dir = box->localPath(folder);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < n; ++i) {
            char name[32];
            // Padding to six digits makes the order by name equal to the order by number, which
            // the long listing relies on when it compares entry by entry.
            std::snprintf(name, sizeof name, "f%06d.txt", i);
            std::ofstream(dir / name) << i;
        }
    }
    // Runs the main queue for a while (real time), to see that nothing more arrives.
    void settle(double seconds = 0.3) {
        // The condition is never true, so the queue runs for the full time.
        clock->runUntil([] { return false; }, seconds);
    }
};

TEST_F(KeepAliveRequestTest, LongListingOverHttpsArrivesWholeAndInOrder) {
    makeFiles("/drives/disk_a/many", 20000);
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpsBaseUrl());
    Stream s;
    const int64_t id = list(s, "/drives/disk_a/many");
    // Waiting for a failure as well ends a broken run at once instead of after the 60-second
    // limit.
    ASSERT_TRUE(waitUntil([&] { return s.endCount().has_value() || s.failures > 0; }, 60));
    EXPECT_EQ(s.failures, 0);
    EXPECT_EQ(s.endCount(), 20000);
    auto names = s.names();
    ASSERT_EQ(names.size(), 20000u);
    for (size_t i = 0; i < names.size(); ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "f%06zu.txt", i);
        ASSERT_EQ(names[i], want);
    }
    // At 200 entries an object, 20000 entries make 100 objects and then the count. The limit of 50
    // leaves room for larger objects but rules out a single delivery.
    EXPECT_GT(s.objects.size(), 50u);  // object by object, not one delivery
    // A call that ended normally stays until cancelled.
    EXPECT_EQ(client().connectionCount(), 1u);
    // The call has already ended, yet its entry is still held, so cancelling succeeds and is what
    // removes it.
    EXPECT_TRUE(client().cancelActiveConnectWithTaskid(id));
    EXPECT_EQ(client().connectionCount(), 0u);
}

// The searches go where the listing goes: the REST layer's base URL (the recording relay here;
// the proxy after a proxy login), with the box's serial number for a proxy, whatever
// VBURLEntity's URL still names.
TEST_F(KeepAliveRequestTest, SearchesGoWhereTheListingGoes) {
    putBoxFile("/drives/disk_a/docs/报告 2024.txt", "x");
    putBoxFile("/drives/disk_b/报告.doc", "y");
    VBURLEntity::sharedInstance().setUrl("https://127.0.0.1:1/rest/");  // an earlier route's
    Stream listing;
    list(listing, "/drives/disk_a/docs");
    Stream search;
    auto p = with<VBSearchFileParam>("search", "1.1");
    // These are the UTF-8 bytes of 报告, which both file names contain. The hits would be missing if
    // the client encoded the percent signs a second time.
    p.keywd = "%E6%8A%A5%E5%91%8A";  // percent-encoded by the caller
    client().searchFileListWithParam(p, search.success(), search.failure());
    Stream part;
    auto pp = with<VBSearchPartFileParam>("search", "1.1");
    pp.keywd = "%E6%8A%A5%E5%91%8A";
    pp.path = "/drives/disk_b";
    client().searchPartFileListWithParam(pp, part.success(), part.failure());
    // The three requests run side by side, each with its own Stream, so a mix-up of replies
    // between them would show in the names.
    ASSERT_TRUE(waitUntil([&] {
        return (listing.endCount() || listing.failures) && (search.endCount() || search.failures) &&
               (part.endCount() || part.failures);
    }));
    EXPECT_EQ(listing.names(), std::vector<std::string>{"报告 2024.txt"});
    auto hits = search.names("search_list", "path");
    // The hits come from two disks and their order is not part of the test.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"/drives/disk_a/docs/报告 2024.txt",
                                              "/drives/disk_b/报告.doc"}));
    EXPECT_EQ(part.names("search_list", "path"),
              std::vector<std::string>{"/drives/disk_b/报告.doc"});
    auto seen = recorder->seen();
    // Listing and both searches passed through the relay, and each target must name the box, or a
    // proxy could not tell where to send it.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_NE(s.target.find("&PROXY_TARGET=" + serial), std::string::npos) << s.target;
    }
    EXPECT_EQ(box->requestCount("search"), 2u);

    // No base URL yet: -1002, nothing sent.
    VBRequestAgent::sharedAgent().setBaseUrl("");
    Stream none;
    client().searchPartFileListWithParam(pp, none.success(), none.failure());
    // The failure is awaited even though nothing is sent, as it may reach the callback through the
    // main queue after the call has returned.
    ASSERT_TRUE(waitUntil([&] { return none.failures > 0; }));
    EXPECT_EQ(none.error->code, plat::urlerror::kUnsupportedURL);
    EXPECT_TRUE(none.objects.empty());
    EXPECT_EQ(box->requestCount("search"), 2u);
}

TEST_F(KeepAliveRequestTest, CancelDuringAStallIsSilent) {
    makeFiles("/drives/disk_a/stall", 1000);  // five objects of 200 entries, then the count
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpsBaseUrl());
    // The amount is chosen so that at least one object is through before the stall and the fifth
    // is not, which the checks below confirm.
    box->addFault(boxsim::BoxSim::Fault::stallAfter("get_list", 30000));
    Stream s;
    const int64_t id = list(s, "/drives/disk_a/stall");
    ASSERT_TRUE(waitUntil([&] { return !s.objects.empty() && box->stalledRequests() == 1; }));
    const size_t before = s.objects.size();
    EXPECT_LT(before, 5u);
    EXPECT_TRUE(client().cancelActiveConnectWithTaskid(id));
    // Released after the cancel, so the box is free to send the rest of the reply while the client
    // must no longer deliver it.
    box->releaseStalls();
    settle();
    EXPECT_EQ(s.objects.size(), before);
    EXPECT_EQ(s.failures, 0);
    // Unknown, repeated and missing ids.
    EXPECT_FALSE(client().cancelActiveConnectWithTaskid(id));
    EXPECT_FALSE(client().cancelActiveConnectWithTaskid(123456));
    EXPECT_FALSE(client().cancelActiveConnectWithTaskid(std::nullopt));
    EXPECT_EQ(client().connectionCount(), 0u);
}

TEST_F(KeepAliveRequestTest, BrokenRepliesFailAfterTheObjectsBeforeThem) {
    makeFiles("/drives/disk_a/cut", 1000);
    VBRequestAgent::sharedAgent().setBaseUrl(box->httpsBaseUrl());

    box->addFault(boxsim::BoxSim::Fault::cutAfter("get_list", 30000));
    Stream cut;
    list(cut, "/drives/disk_a/cut");
    ASSERT_TRUE(waitUntil([&] { return cut.failures > 0; }));
    EXPECT_FALSE(cut.objects.empty());
    // Without a count the caller can tell a cut listing from a whole one, although objects did
    // arrive.
    EXPECT_FALSE(cut.endCount());
    EXPECT_EQ(cut.error->code, plat::urlerror::kNetworkConnectionLost);

    box->addFault(boxsim::BoxSim::Fault::garbage("get_list"));
    Stream garbage;
    list(garbage, "/drives/disk_a/cut");
    ASSERT_TRUE(waitUntil([&] { return garbage.failures > 0; }));
    EXPECT_TRUE(garbage.objects.empty());
    EXPECT_EQ(garbage.error->code, 3840);
    // Calls that failed leave no entry behind, unlike those that ended normally and wait for a
    // cancel.
    EXPECT_EQ(client().connectionCount(), 0u);

    // The HTTP status is not judged: a JSON error body is delivered; so is a rejected token.
    box->addFault(boxsim::BoxSim::Fault::status("get_list", 500));
    Stream status;
    list(status, "/drives/disk_a/cut");
    ASSERT_TRUE(waitUntil([&] { return !status.objects.empty(); }));
    box->revokeTokens();
    Stream token;
    list(token, "/drives/disk_a/cut");
    ASSERT_TRUE(waitUntil([&] { return !token.objects.empty(); }));
    // The refusal arrives through the success block with its code in the body, so a caller has to
    // look at "code" in what it is given.
    EXPECT_EQ(token.objects[0]["code"].asInt(), -1004);
    EXPECT_EQ(token.failures, 0);
}

TEST_F(KeepAliveRequestTest, GbkListingIsDecoded) {
    boxsim::BoxSim::Config cfg;
    // A second box with a folder of its own, so its files do not mix with those of the fixture's
    // box.
    cfg.root = std::filesystem::path(clock->home()) / "gbkbox";
    cfg.gbkNames = true;
    boxsim::BoxSim gbk(cfg);
    ASSERT_TRUE(gbk.start());
    // The token must come from this box, and replaces the one used for the fixture's.
    VBUserEntity::sharedEntity().setAccessToken(gbk.issueToken());
    VBRequestAgent::sharedAgent().setBaseUrl(gbk.httpsBaseUrl());
    // "乗" ends in 0x5C in GBK; the quote after it must still close the name.
    const std::vector<std::string> names = {"中文乗", "报告\"乗\".txt", "乗"};
    auto dir = gbk.localPath("/drives/disk_a/gbk");
    std::filesystem::create_directories(dir);
    for (const auto& n : names) {
        std::ofstream(dir / n) << "x";
    }
    Stream s;
    list(s, "/drives/disk_a/gbk");
    ASSERT_TRUE(waitUntil([&] { return s.endCount() || s.failures; }));
    EXPECT_EQ(s.failures, 0);
    auto got = s.names();
    std::sort(got.begin(), got.end());
    auto want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    gbk.stop();
}

TEST_F(KeepAliveRequestTest, TaskIdsWrapAfterNineMillion) {
    VBRequestAgent::sharedAgent().setBaseUrl("");
    // The counter holds the last id given out. From 9999998 the next is 9999999, and the one after
    // starts again at 0.
    client().setTaskCounter(9999998);
    Stream a, b, c;
    // An empty base URL still uses up an id, which makes the numbering testable without any
    // traffic.
    EXPECT_EQ(list(a, "/drives"), 9999999);
    EXPECT_EQ(list(b, "/drives"), 0);
    EXPECT_EQ(list(c, "/drives"), 1);
    ASSERT_TRUE(waitUntil([&] { return a.failures && b.failures && c.failures; }));
    EXPECT_EQ(a.error->code, plat::urlerror::kUnsupportedURL);
    // The relay saw nothing, so all three calls failed inside the client.
    EXPECT_EQ(recorder->seen().size(), 0u);
}

}  // namespace
}  // namespace sessiontest
