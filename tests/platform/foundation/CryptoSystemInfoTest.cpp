// MD5, random bytes, base64 and system information.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/Crypto.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/foundation/VirtualClock.h"

namespace {

namespace fs = std::filesystem;

TEST(Crypto, Md5GivesLowerCaseHexAndMatchesInPieces) {
    EXPECT_EQ(plat::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(plat::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Feeds the same bytes in two update() calls, split just before the slash, and expects the
    // one-shot digest. The lambda is called on the spot, so its result is the expected value.
    EXPECT_EQ(plat::md5Hex("admin_SN123_/照片/a.jpg"), [] {
        plat::Md5 m;
        m.update("admin_SN123_");
        m.update("/照片/a.jpg");
        return m.hexDigest();
    }());
    // The count constructor stores three NUL bytes. Code that treated the input as a C string
    // would stop at the first one and return the digest of the empty string checked above.
    std::string zeros(3, '\0');
    EXPECT_EQ(plat::md5Hex(zeros), "693e9af84d3dfcc71e640e005bdc5e2e");
}

// One-shot digests share a context per thread: each digest starts from a clean state whatever
// the thread digested before (a longer input, one spanning several blocks), and threads
// digesting at once do not mix their inputs.
TEST(Crypto, Md5OneShotDigestsAreIndependentAcrossCallsAndThreads) {
    // The 80-character text is longer than MD5's 64-byte block and has short texts after it, so
    // state left over from it would spoil the next digest. From the second round on, the empty
    // text also follows a longer one.
    const std::pair<std::string, std::string> known[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    // Counts mismatches instead of asserting, so a worker thread can hand its result back through
    // the future. Each comparison adds 0 or 1.
    auto digestAll = [&known](int rounds) {
        int wrong = 0;
        for (int r = 0; r < rounds; ++r) {
            for (const auto& [text, digest] : known) {
                wrong += plat::md5Hex(text) != digest;
            }
        }
        return wrong;
    };
    EXPECT_EQ(digestAll(2), 0);
    std::vector<std::future<int>> threads;
    for (int t = 0; t < 4; ++t) {
        // The async policy forces a new thread. A deferred task would only run inside get(), one
        // after another, and nothing would overlap. Each thread computes 200 * 5 = 1000 digests.
        threads.push_back(std::async(std::launch::async, digestAll, 200));
    }
    for (auto& f : threads) {
        EXPECT_EQ(f.get(), 0);
    }
}

TEST(Crypto, SecureRandomBytesDiffer) {
    // Equal draws collapse into one entry, so a size of 8 means no two were alike. With 64 random
    // bytes per draw, a repeat by chance is negligible.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto r = plat::secureRandomBytes(64);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 64u);
        seen.insert(plat::base64Encode(r->data(), r->size()));
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Crypto, Base64RoundTripsAndRejectsBadText) {
    // Lengths 0 to 3 cover each padding form: "f" needs two '=', "fo" one and "foo" none. The
    // explicit length 10 keeps the leading NUL, which would otherwise end the literal at once.
    for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("\0\xff\x80 binary", 10)}) {
        std::string enc = plat::base64Encode(s.data(), s.size());
        auto dec = plat::base64Decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(plat::base64Encode("foob", 4), "Zm9vYg==");
    // The first text fails on length, 3 not being a multiple of 4. The second has a valid length
    // but contains '$', which is outside the alphabet.
    EXPECT_FALSE(plat::base64Decode("abc"));
    EXPECT_FALSE(plat::base64Decode("a$c="));
}

// Gives each test a directory of its own to stand in for the file system root. clock must stay
// declared before root, because root's initializer calls clock.home().
class SystemInfoTest : public ::testing::Test {
  protected:
    plat::testing::VirtualClock clock;
    std::string root = clock.home() + "/root";
    // rel must begin with a slash, since it is appended straight to root. The stream is a
    // temporary, so the file is flushed and closed before write() returns.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(root + rel).parent_path());
        std::ofstream(root + rel) << text;
    }
};

TEST_F(SystemInfoTest, PlatformUuidFromMachineId) {
    // A valid ID is 32 hex digits, upper-cased and grouped 8-4-4-4-12. No file, an empty file, 31
    // digits or a 'z' among the digits all give the fallback.
    struct Case {
        const char* machineId;  // nullptr: no file
        const char* expected;
    } cases[] = {
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {nullptr, plat::SystemInfo::kFallbackPlatformUUID},
        {"", plat::SystemInfo::kFallbackPlatformUUID},
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f\n", plat::SystemInfo::kFallbackPlatformUUID},
        {"0f1e2d3c4b5a69788796a5b4c3d2e1fz\n", plat::SystemInfo::kFallbackPlatformUUID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machineId ? c.machineId : "(none)");
        // Clears the previous case's file; otherwise the nullptr case would still find the ID
        // written before it.
        fs::remove_all(root);
        if (c.machineId) {
            write("/etc/machine-id", c.machineId);
        }
        EXPECT_EQ(plat::SystemInfo(root).platformUUID(), c.expected);
    }
    // The D-Bus copy serves when /etc has none.
    fs::remove_all(root);
    write("/var/lib/dbus/machine-id", "AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE");
    EXPECT_EQ(plat::SystemInfo(root).platformUUID(), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
}

TEST_F(SystemInfoTest, ModelAndOsVersion) {
    // Nothing has been written below root yet, so this instance covers missing files: empty
    // strings, not an error.
    plat::SystemInfo none(root);
    EXPECT_EQ(none.model(), "");
    EXPECT_EQ(none.osName(), "");
    write("/sys/class/dmi/id/product_name", "  ThinkPad X1 Carbon Gen 9\n");
    // PRETTY_NAME comes before NAME, so a lookup that matched only the end of a key would return
    // the wrong value. The values also cover double and single quotes.
    write("/etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
          "VERSION_ID='12'\nID=debian\n");
    plat::SystemInfo info(root);
    EXPECT_EQ(info.model(), "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(info.osName(), "Debian GNU/Linux");
    EXPECT_EQ(info.osVersion(), "12");
    // The real system answers something sensible too.
    EXPECT_EQ(plat::SystemInfo().platformUUID().size(), 36u);
}

}  // namespace
