// The browsers' search against boxsim through the streaming connection: whole box or share
// disk, trimming, blanks, cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser/VBFileSearch.h"
#include "session/VBKeepAliveRequest.h"
#include "session/VBURLEntity.h"
#include "tests/session/support/RestFixture.h"

using namespace sessiontest;

namespace {

// Records what one search reported. The callbacks hold a pointer to this object, so it must
// outlive the search. The optionals tell an empty result from no result, and answered is counted
// apart from the three ways a search can end.
struct Seen {
    int answered = 0;
    std::optional<VBFileRowList> finished;
    std::optional<int64_t> refused;
    std::optional<plat::Error> failed;
    bool ended() const { return finished || refused || failed; }
    VBFileSearch::Handler handler() {
        return {[this] { ++answered; }, [this](const VBFileRowList& r) { finished = r; },
                [this](int64_t code) { refused = code; },
                [this](const plat::Error& e) { failed = e; }};
    }
    // Reads finished without a check, so call it only after a test has asserted that it is set.
    // Sorting frees the comparisons from the box's result order.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : *finished) {
            out.push_back(r->filePath);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

class FileSearchTest : public RestFixture {
  protected:
    // The base SetUp has to run first, because the box's address is read right after it. The
    // shared URL entity is set anew for each test's box. Three of the four files have the keyword
    // in their name, at the start or further in; other.txt must not be found.
    void SetUp() override {
        RestFixture::SetUp();
        VBURLEntity::sharedInstance().setUrl(box->httpBaseUrl());
        putBoxFile("/drives/disk_a/docs/年度报告.txt", "a");
        putBoxFile("/drives/disk_b/报告.doc", "b");
        putBoxFile("/drives/share/team/sub/报告 v2.pdf", "c");
        putBoxFile("/drives/share/other.txt", "d");
    }
    void settle(double seconds = 0.3) {
        clock->runUntil([] { return false; }, seconds);
    }
};

}  // namespace

TEST_F(FileSearchTest, MySpaceSearchesTheWholeBoxShareSpaceOnlyItsDisk) {
    VBFileSearch search;
    Seen whole;
    // The keyword is padded with a space, a tab, an ideographic space and a newline, which must be
    // trimmed for the names to match. No scope means the whole box.
    ASSERT_TRUE(search.start(" \t报告\u3000\n", std::nullopt, whole.handler()));
    ASSERT_TRUE(waitUntil([&] { return whole.ended(); }));
    ASSERT_TRUE(whole.finished);
    EXPECT_EQ(whole.answered, 1);
    EXPECT_EQ(whole.paths(), (std::vector<std::string>{"/drives/disk_a/docs/年度报告.txt",
                                                       "/drives/disk_b/报告.doc",
                                                       "/drives/share/team/sub/报告 v2.pdf"}));
    // The name must be the last path part: in /drives/disk_b/报告.doc the last slash is at index 14,
    // so the name starts at 15.
    for (const auto& r : *whole.finished) {
        EXPECT_EQ(r->fileName, r->filePath.substr(r->filePath.rfind('/') + 1));
    }

    // Share space searches its whole disk, whatever folder it shows.
    Seen shared;
    ASSERT_TRUE(search.start("报告", std::string("/drives/share"), shared.handler()));
    ASSERT_TRUE(waitUntil([&] { return shared.ended(); }));
    ASSERT_TRUE(shared.finished);
    EXPECT_EQ(shared.paths(), std::vector<std::string>{"/drives/share/team/sub/报告 v2.pdf"});
    EXPECT_EQ(VBKeepAliveRequest::sharedInstance().connectionCount(), 0u);
    EXPECT_EQ(box->requestCount("search"), 2u);
}

TEST_F(FileSearchTest, BlankTextsSendNothingAndACancelledSearchReportsNothing) {
    VBFileSearch search;
    Seen blank;
    // The last text holds an ideographic and a no-break space, which count as blank too. start
    // returns false and calls no handler.
    for (const char* text : {"", "   ", "\t\n", "\u3000 \u00a0"}) {
        EXPECT_FALSE(search.start(text, std::nullopt, blank.handler())) << text;
    }
    EXPECT_EQ(VBFileSearch::trimmedKeyword("  a b \r\n"), "a b");
    EXPECT_EQ(VBFileSearch::trimmedKeyword("报告"), "报告");

    Seen cancelled;
    ASSERT_TRUE(search.start("报告", std::nullopt, cancelled.handler()));
    // Cancelled before the loop runs again. The wait that follows gives a late answer time to
    // show, and the cancel itself must not be reported as a failure either.
    search.cancel();
    settle();
    EXPECT_EQ(cancelled.answered, 0);
    EXPECT_FALSE(cancelled.ended());
    EXPECT_FALSE(blank.ended());
    EXPECT_EQ(VBKeepAliveRequest::sharedInstance().connectionCount(), 0u);

    // A scope the box does not know ends the search with the box's code.
    Seen refused;
    // start accepts the scope, so the refusal comes back later as the box's own code.
    ASSERT_TRUE(search.start("报告", std::string("/drives/../x"), refused.handler()));
    ASSERT_TRUE(waitUntil([&] { return refused.ended(); }));
    EXPECT_EQ(refused.refused, -2009);
    EXPECT_FALSE(search.isRunning());
}
