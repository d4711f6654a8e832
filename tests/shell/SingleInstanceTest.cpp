/*
 * Checks how program starts that share a configuration folder settle which one is the running
 * client. The first SingleInstance to call start becomes Primary and listens; a later one becomes
 * Secondary and leaves a request, which the Primary collects with takeRequests. The role lasts as
 * long as the Primary object, so the nested blocks, which end objects at chosen points, are part
 * of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Paths.h"
#include "platform/foundation/VirtualClock.h"
#include "shell/SingleInstance.h"

namespace fs = std::filesystem;

TEST(SingleInstanceTest, ASecondStartHandsOverAndTheNextClientTakesOver) {
    plat::testing::VirtualClock clock;
    const std::string dir = plat::paths::join(clock.home(), "cfg");
    {
        SingleInstance first(dir);
        ASSERT_EQ(first.start(), SingleInstance::Role::Primary);
        EXPECT_GE(first.listenFd(), 0);
        EXPECT_EQ(first.takeRequests(), 0);
        {
            SingleInstance second(dir);
            EXPECT_EQ(second.start(), SingleInstance::Role::Secondary);
            EXPECT_EQ(second.listenFd(), -1);
        }
        // The request outlives its sender, which is already destroyed here.
        EXPECT_EQ(first.takeRequests(), 1);
        SingleInstance third(dir);
        EXPECT_EQ(third.start(), SingleInstance::Role::Secondary);
        // One and not two, because the previous call used up the earlier request.
        EXPECT_EQ(first.takeRequests(), 1);
        // The mask keeps the three permission bits for others, and none may be set on the socket.
        EXPECT_EQ(fs::status(dir + "/velbox.sock").permissions() & fs::perms::others_all,
                  fs::perms::none);
    }
    // The first client ended: the next start is the client again.
    SingleInstance next(dir);
    EXPECT_EQ(next.start(), SingleInstance::Role::Primary);
    SingleInstance later(dir);
    EXPECT_EQ(later.start(), SingleInstance::Role::Secondary);
    EXPECT_EQ(next.takeRequests(), 1);
}

TEST(SingleInstanceTest, AStaleSocketFileDoesNotBlockAndABadFolderDoesNotStopTheProgram) {
    plat::testing::VirtualClock clock;
    const std::string dir = plat::paths::join(clock.home(), "cfg");
    fs::create_directories(dir);
    {
        std::ofstream stale(dir + "/velbox.sock");
        stale << "left by a crash";
    }
    SingleInstance one(dir);
    EXPECT_EQ(one.start(), SingleInstance::Role::Primary);
    EXPECT_GE(one.listenFd(), 0);

    const std::string blocked = plat::paths::join(clock.home(), "file");
    {
        std::ofstream f(blocked);
        f << "not a folder";
    }
    // A regular file stands where a parent folder is needed, so the folder cannot be made. The
    // role is then neither Primary nor Secondary, and takeRequests can still be called.
    SingleInstance bad(blocked + "/cfg");
    EXPECT_EQ(bad.start(), SingleInstance::Role::Unchecked);
    EXPECT_EQ(bad.takeRequests(), 0);
}

// "velbox --quit" asks the running client to quit; it is not taken for a request to come to
// the front.
TEST(SingleInstanceTest, ALaterStartMayAskToQuit) {
    plat::testing::VirtualClock clock;
    const std::string dir = plat::paths::join(clock.home(), "cfg");
    SingleInstance running(dir);
    ASSERT_EQ(running.start(), SingleInstance::Role::Primary);
    {
        SingleInstance quit(dir);
        EXPECT_EQ(quit.start(SingleInstance::Request::Quit), SingleInstance::Role::Secondary);
        SingleInstance reopen(dir);
        EXPECT_EQ(reopen.start(), SingleInstance::Role::Secondary);
    }
    int quits = 0;
    // Both requests are waiting by now: the return value counts the plain start, and the quit goes
    // to the counter passed in.
    EXPECT_EQ(running.takeRequests(&quits), 1);
    EXPECT_EQ(quits, 1);
}
