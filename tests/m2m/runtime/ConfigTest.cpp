// Configuration sections: the path mask, the two sections, reading and repairing the files.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "Config.h"
#include "Utils.h"

namespace fs = std::filesystem;

namespace {

// A failed parse is a non-fatal failure that prints the text, so the caller goes on with whatever
// root holds. The tests use it both for input documents and for files read back from disk, so a
// written file that is not JSON fails here first.
Json::Value parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// Five groups of 8, 4, 4, 4 and 12 upper-case letters joined by "-".
bool isToken(const std::string& token) {
    // Eight, four, four, four and twelve letters make 32, and the four dashes bring the length to
    // 36. Checking it first means the fixed dash positions below always exist.
    if (token.size() != 36)
        return false;
    for (size_t i = 0; i < token.size(); ++i) {
        // Each dash follows its group: 8, then 8+1+4 = 13, then 18 and 23, which leaves indexes 24
        // to 35 for the last twelve letters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? token[i] != '-' : (token[i] < 'A' || token[i] > 'Z'))
            return false;
    }
    return true;
}

// Config holds its values in static state, so the fixture resets it before and after each test.
// Each test also works in a directory of its own.
class M2MConfig : public testing::Test {
  protected:
    void SetUp() override {
        Config::ResetForTesting();
        const char* home = std::getenv("HOME");
        // The process id keeps test runs in parallel processes apart, and the test name separates
        // the tests within one process.
        dir = fs::path(home ? home : "/tmp") / ("m2m-config-" + std::to_string(::getpid())) /
              testing::UnitTest::GetInstance()->current_test_info()->name();
        // A directory left by an earlier process with the same id would bring old files along, and
        // the missing-file and entry-count checks need an empty start.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        Config::ResetForTesting();
        // This removes the whole per-process directory, not just the test's own; the next SetUp
        // creates the path again.
        fs::remove_all(dir.parent_path());
    }
    std::string file(const char* name) const { return (dir / name).string(); }
    // Binary mode keeps bytes such as NUL and 0xFF as given. The temporary stream closes at the
    // end of the statement, so the text is on disk before the file is parsed.
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path dir;
};

}  // namespace

TEST_F(M2MConfig, ApplicationMaskIsRangeCheckedAndWinsOverFiles) {
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 15);
    // 16 and -1 lie just outside the accepted range. Both calls must leave the default of 15
    // untouched, and must not count as the application having set the mask, or the 9 below would
    // be ignored.
    EXPECT_FALSE(Config::SetP2PConnectionTypeConfig(16));
    EXPECT_FALSE(Config::SetP2PConnectionTypeConfig(-1));
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 15);

    Json::Value host = parse(R"({"P2PProxy": {"G": "0", "P": "0", "a": "0",
                                  "P2PConnectionTypeConfig": "9"}})");
    EXPECT_TRUE(Config::Host::parseJSONObject(host));
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 9);  // never set by the application yet

    EXPECT_TRUE(Config::SetP2PConnectionTypeConfig(6));
    // The same document is still accepted, yet its 9 no longer replaces the 6.
    EXPECT_TRUE(Config::Host::parseJSONObject(host));
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 6);
    // Zero is a mask like the others, not a sign for "unset".
    EXPECT_TRUE(Config::SetP2PConnectionTypeConfig(0));
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 0);
}

// Only the return value is checked here; Config is not reset between rows, so values taken from
// one row may still be there in the next.
TEST_F(M2MConfig, SectionsAcceptOnlyCompleteDocuments) {
    struct Case {
        const char* document;
        bool client;
        bool accepted;
    };
    // The client section needs b and the mask, the host section G, P, a and the mask. Strings and
    // plain numbers both pass, while null, arrays and objects are refused, even when empty.
    // ConnClient is optional: the row with b = 7 is accepted without it.
    const Case cases[] = {
        {R"({"ConnClient": "abc", "P2PProxy": {"b": "0"}})", true, false},
        {R"({"ConnClient": "abc", "P2PProxy": {"b": "5", "P2PConnectionTypeConfig": "15"}})", true,
         true},
        {R"({"P2PProxy": {"b": null, "P2PConnectionTypeConfig": "15"}})", true, false},
        {R"({"P2PProxy": {"b": [], "P2PConnectionTypeConfig": "15"}})", true, false},
        {R"({"P2PProxy": {"b": {}, "P2PConnectionTypeConfig": "15"}})", true, false},
        {R"({"P2PProxy": {"b": [1], "P2PConnectionTypeConfig": "15"}})", true, false},
        {R"({"P2PProxy": {"b": 7, "P2PConnectionTypeConfig": 3}})", true, true},
        {R"({"P2PProxy": "text"})", true, false},
        {R"([1, 2])", true, false},
        {R"({"P2PProxy": {"G": "0", "P": "0", "a": "0", "P2PConnectionTypeConfig": "15"}})", false,
         true},
        {R"({"P2PProxy": {"G": "0", "P": "0", "P2PConnectionTypeConfig": "15"}})", false, false},
        {R"({"P2PProxy": {"G": "0", "P": "0", "a": "0"}})", false, false},
        {R"("just text")", false, false},
    };
    for (const Case& c : cases) {
        const Json::Value doc = parse(c.document);
        const bool accepted =
            c.client ? Config::Client::parseJSONObject(doc) : Config::Host::parseJSONObject(doc);
        EXPECT_EQ(accepted, c.accepted) << c.document;
    }
}

// Both documents are refused, the first for lacking the mask, yet each one still changes the
// token. The second has no ConnClient, so "abc" gives way to an empty string instead of surviving.
TEST_F(M2MConfig, ClientTokenIsTakenBeforeTheCheck) {
    EXPECT_FALSE(Config::Client::parseJSONObject(parse(R"({"ConnClient": "abc",
                                                            "P2PProxy": {"b": "0"}})")));
    EXPECT_EQ(Config::Client::GetConnClientToken(), "abc");
    EXPECT_FALSE(Config::Client::parseJSONObject(parse(R"({"P2PProxy": {}})")));
    EXPECT_EQ(Config::Client::GetConnClientToken(), "");
}

TEST_F(M2MConfig, FixedValuesOutOfRangeMeanRandom) {
    struct Case {
        const char *g, *p, *a;
        long long G, P, A;
    };
    // G and P stand or fall together, while the secret is judged alone: "5", "23", "2147483648"
    // keeps the pair and loses only the secret. Zero is the result for whatever is dropped.
    const Case cases[] = {
        {"5", "23", "6", 5, 23, 6},
        {"0", "0", "6", 0, 0, 6},
        {"5", "0", "0", 0, 0, 0},             // half a pair
        {"7", "7", "1", 0, 0, 1},             // equal numbers
        {"5", "4294967296", "1", 0, 0, 1},    // modulus above 2^31
        {"5", "23", "2147483648", 5, 23, 0},  // secret above 2^31 - 1
        {"-5", "23", "-1", 0, 0, 0},          // negative texts read as huge numbers
        {"junk", "23", "x", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Json::Value host;
        host["P2PProxy"]["G"] = c.g;
        host["P2PProxy"]["P"] = c.p;
        host["P2PProxy"]["a"] = c.a;
        host["P2PProxy"]["P2PConnectionTypeConfig"] = "99";
        // A number out of range does not make the document fail; it is accepted and the value is
        // read as 0.
        ASSERT_TRUE(Config::Host::parseJSONObject(host));
        // No row expects -1, so an output that GetFixedKey left unwritten would show up.
        long long G = -1, P = -1, A = -1;
        Config::Host::GetFixedKey(G, P, A);
        EXPECT_EQ(G, c.G) << c.g << " " << c.p << " " << c.a;
        EXPECT_EQ(P, c.P) << c.g << " " << c.p;
        EXPECT_EQ(A, c.A) << c.a;
    }
    EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 99);  // a file's mask is taken as written

    Json::Value client;
    // The client's b follows the same rule: it lies above 2^31 - 1, so it becomes 0 while the
    // document is accepted.
    client["P2PProxy"]["b"] = "99999999999";
    client["P2PProxy"]["P2PConnectionTypeConfig"] = "15";
    ASSERT_TRUE(Config::Client::parseJSONObject(client));
    EXPECT_EQ(Config::Client::GetInt64b(), 0);
}

TEST_F(M2MConfig, MissingClientFileIsCreatedWithAFreshToken) {
    const std::string path = file("client.json");
    // SetUp left the directory empty, so this call has to write the file itself and still report
    // success.
    EXPECT_TRUE(Config::ParseConfigureFile(path, true));
    ASSERT_TRUE(fs::exists(path));
    const Json::Value written = parse(CUtils::FS::readFile(path));
    const std::string token = written["ConnClient"].asString();
    EXPECT_TRUE(isToken(token)) << token;
    EXPECT_EQ(written["P2PProxy"]["b"].asString(), "0");
    EXPECT_EQ(written["P2PProxy"]["P2PConnectionTypeConfig"].asString(), "15");
    EXPECT_EQ(Config::Client::GetConnClientToken(), token);

    // A valid file is read as it is and left alone.
    const std::string before = CUtils::FS::readFile(path);
    // The reset drops the token from memory, so the one found afterwards can only come from the
    // file.
    Config::ResetForTesting();
    EXPECT_TRUE(Config::ParseConfigureFile(path, true));
    EXPECT_EQ(Config::Client::GetConnClientToken(), token);
    EXPECT_EQ(CUtils::FS::readFile(path), before);
}

TEST_F(M2MConfig, BrokenFilesAreRepaired) {
    struct Case {
        const char* name;
        bool client;
        std::string content;
    };
    // Each row must end as a fresh default document, not a patched one. OLDTOKEN could not pass
    // isToken, and the mask of 1 in "host lacks a" must come back as 15. The garbage row passes
    // its length of 4 because its text starts with a NUL, which would otherwise end the string at
    // once.
    const Case cases[] = {
        {"empty", true, ""},
        {"not json", true, "P2PProxy = 15"},
        {"lacks b", true,
         R"({"ConnClient": "OLDTOKEN", "P2PProxy": {"P2PConnectionTypeConfig": "15"}})"},
        {"array value", true,
         R"({"ConnClient": "X", "P2PProxy": {"b": ["0"], "P2PConnectionTypeConfig": "15"}})"},
        {"host lacks a", false,
         R"({"P2PProxy": {"G": "5", "P": "23", "P2PConnectionTypeConfig": "1"}})"},
        {"host garbage", false, std::string("\x00\xff{{", 4)},
        {"too large", false, std::string(2 * 1024 * 1024, ' ') + "{}"},
        {"too deep", true, std::string(5000, '[') + std::string(5000, ']')},
    };
    for (const Case& c : cases) {
        // Without this, values left by the previous row could satisfy the checks of the next.
        Config::ResetForTesting();
        const std::string path = file(c.client ? "client.json" : "host.json");
        write(path, c.content);
        EXPECT_TRUE(Config::ParseConfigureFile(path, c.client)) << c.name;
        const Json::Value repaired = parse(CUtils::FS::readFile(path));
        EXPECT_EQ(repaired["P2PProxy"]["P2PConnectionTypeConfig"].asString(), "15") << c.name;
        if (c.client) {
            const std::string token = repaired["ConnClient"].asString();
            EXPECT_TRUE(isToken(token)) << c.name;
            EXPECT_EQ(Config::Client::GetConnClientToken(), token) << c.name;
            EXPECT_EQ(repaired["P2PProxy"]["b"].asString(), "0");
        } else {
            long long G = -1, P = -1, A = -1;
            Config::Host::GetFixedKey(G, P, A);
            // A surviving pair of 5 and 23 would give at least 28, and untouched outputs would
            // give -3.
            EXPECT_EQ(G + P + A, 0) << c.name;
            EXPECT_EQ(repaired["P2PProxy"]["G"].asString(), "0");
            EXPECT_EQ(repaired["P2PProxy"]["a"].asString(), "0");
        }
        EXPECT_EQ(Config::GetP2PConnectionTypeConfig(), 15) << c.name;
        // No temporary file is left beside it.
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir))
            entries += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(entries, 1) << c.name;
        // The rows use two file names, so a client.json left behind would make the count 2 in the
        // first host row.
        fs::remove(path);
    }
}

// Two hundred tokens give 6400 letters, so a letter missing by chance is practically impossible. A
// generator that skips part of the alphabet fails the second count, and one that repeats itself
// fails the first.
TEST_F(M2MConfig, TokensUseTheWholeAlphabet) {
    std::set<std::string> tokens;
    std::set<char> letters;
    for (int i = 0; i < 200; ++i) {
        const std::string t = Config::Client::NewConnClientToken();
        ASSERT_TRUE(isToken(t)) << t;
        tokens.insert(t);
        for (char ch : t)
            letters.insert(ch);
    }
    EXPECT_EQ(tokens.size(), 200u);
    EXPECT_EQ(letters.size(), 27u);  // A-Z and '-'
}
