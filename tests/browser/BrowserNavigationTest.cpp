/*
 * Checks folder history and the scroll rule for showing the rest of a long listing. Each step
 * takes the folder now on screen, returns the one to open, and puts the current one on the
 * opposite store. The newest entry sits at the end of a store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/VBBrowserNavigation.h"

using Stores = std::vector<std::string>;

TEST(BrowserNavigationTest, MySpaceStepsOneEntryAtATime) {
    VBBrowserNavigation nav(VBBrowserNavigation::Space::My);
    // A step with an empty store yields no path, and the failed forward must not record "/drives",
    // or the back store checked below would hold it twice.
    EXPECT_FALSE(nav.back("/drives"));
    EXPECT_FALSE(nav.forward("/drives"));
    nav.recordWayBack("/drives");      // open a disk
    nav.recordWayBack("/drives/D/a");  // open a folder
    EXPECT_EQ(nav.back("/drives/D/a/b"), "/drives/D/a");
    EXPECT_EQ(nav.backStore(), Stores{"/drives"});
    EXPECT_EQ(nav.forwardStore(), Stores{"/drives/D/a/b"});
    EXPECT_EQ(nav.forward("/drives/D/a"), "/drives/D/a/b");
    EXPECT_EQ(nav.backStore(), (Stores{"/drives", "/drives/D/a"}));
    EXPECT_FALSE(nav.canGoForward());
    // A new move forgets the way forward.
    nav.back("/drives/D/a/b");
    ASSERT_TRUE(nav.canGoForward());
    nav.recordWayBack("/drives/D/a");
    EXPECT_FALSE(nav.canGoForward());
    // Only the forward store is emptied by a folder opened from elsewhere.
    nav.back("/drives/D/x");
    nav.clearForward();
    EXPECT_FALSE(nav.canGoForward());
    // "/drives" is still on the back store here.
    EXPECT_TRUE(nav.canGoBack());
}

TEST(BrowserNavigationTest, ShareSpaceStepsOverEveryEqualEntry) {
    VBBrowserNavigation nav(VBBrowserNavigation::Space::Share);
    for (const char* p : {"A", "B", "A"}) {
        nav.recordWayBack(p);
    }
    // Going back takes "A" off the end and also drops the older "A", so {A, B, A} becomes {B}.
    EXPECT_EQ(nav.back("C"), "A");
    EXPECT_EQ(nav.backStore(), Stores{"B"});
    EXPECT_EQ(nav.forwardStore(), Stores{"C"});
    EXPECT_EQ(nav.forward("A"), "C");
    EXPECT_EQ(nav.backStore(), (Stores{"B", "A"}));
    EXPECT_TRUE(nav.forwardStore().empty());
}

TEST(BrowserNavigationTest, TheRestOfAFolderShowsPastSevenTenthsOfTheScrollRange) {
    struct Case {
        double y, doc, visible;
        size_t shown, cached;
        bool search, expected;
    };
    // The position is y / (doc - visible): 70 / (200 - 100) gives 0.7, while 5 / 0 is infinity and
    // passes.
    const Case cases[] = {
        {70, 200, 100, 200, 500, false, true},  // exactly 0.7
        {69, 200, 100, 200, 500, false, false},
        {90, 200, 100, 500, 500, false, false},  // all shown already
        {5, 100, 100, 200, 500, false, true},    // elastic scroll of a view that fits
        {0, 100, 100, 200, 500, false, false},   // 0/0: no number
        {90, 200, 100, 10, 500, true, false},    // search results stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            VBBrowserNavigation::shouldShowRest(c.y, c.doc, c.visible, c.shown, c.cached, c.search),
            c.expected)
            << c.y << " " << c.doc << " " << c.visible << " search " << c.search;
    }
}
