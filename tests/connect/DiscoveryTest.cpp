/*
 * Tests the search for boxes by broadcast inquiry on the loopback network, and the reading of
 * Bonjour TXT entries, without a real device or an Avahi daemon. The fixture gives each test its
 * own virtual clock and can start three simulated boxes; one test answers inquiries from a raw
 * socket instead, to send malformed data. Reports reach a task's callback through the shared
 * VBTrvpSearchBusiness, and a task ends when the virtual clock has passed its seconds. A test
 * therefore waits until a task is fully opened before it advances the clock, and waits for state 0
 * before it returns, because the callbacks refer to its locals.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connect/VBFoundBoxReader.h"
#include "connect/VBM5DeviceInfoBean.h"
#include "connect/VBTrvpSearchBusiness.h"
#include "platform/discovery/Trvp.h"
#include "platform/discovery/TrvpProtocol.h"
#include "platform/foundation/VirtualClock.h"
#include "tools/boxsim/BoxSim.h"

namespace {

// A port per test process (below the ephemeral range), so parallel runs do not hear each other.
uint16_t inquiryPort() {
    // Gives 20000 to 29999; pid 54321, for example, gets 24321. The value stays the same within a
    // process, so boxes, searcher and RawAnswerer agree on it.
    return static_cast<uint16_t>(20000 + (::getpid() % 10000));
}

// What one task saw, in order: "report:<serial>" and "end".
struct TaskLog {
    // One list for both kinds of event, so a test can check that a report came before the end.
    std::vector<std::string> events;
    // Counted and not just flagged, so that a second end would show.
    int ends = 0;
    // rfind with position 0 matches only at the start, and substr(7) cuts off the 7 characters of
    // "report:". Boxes answer repeated inquiries, so the set folds their repeated reports into
    // one.
    std::set<std::string> serials() const {
        std::set<std::string> s;
        for (const auto& e : events)
            if (e.rfind("report:", 0) == 0)
                s.insert(e.substr(7));
        return s;
    }
    // Each comparison adds 1 or 0, so repeated reports of one serial are all counted.
    int reportsOf(const std::string& serial) const {
        int n = 0;
        for (const auto& e : events)
            n += e == "report:" + serial;
        return n;
    }
};

// Each test gets new settings and a new clock, but the search object is shared by the whole
// process. A task left open would reach into the next test.
class DiscoveryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // No Avahi daemon for these tests: the browse runs and finds nothing.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velbox-test-bus", 1);
    }
    void SetUp() override {
        plat::discovery::Settings s;
        s.port = inquiryPort();
        // The broadcast address of the loopback network: one inquiry reaches all boxes and never
        // leaves the machine.
        s.broadcastTargets = {"127.255.255.255"};
        s.bindAddress = "127.0.0.1";
        s.repeatInterval = std::chrono::milliseconds(100);
        plat::discovery::setSettings(s);
        clock = std::make_unique<plat::testing::VirtualClock>();
    }
    void TearDown() override {
        // The boxes go before the clock because their root folders lie under clock->home().
        boxes.clear();
        clock.reset();
    }
    void startBoxes() {
        for (int i = 2; i <= 4; ++i) {
            boxsim::BoxSim::Config c;
            c.root = std::filesystem::path(clock->home()) / ("box" + std::to_string(i));
            c.host = "127.0.0." + std::to_string(i);
            c.httpsPort = -1;
            c.serial = "VB5M00000000" + std::to_string(i);
            c.version = "1.25." + std::to_string(i);
            c.model = "VB-RWQ-M5-" + std::to_string(i);
            // Only box 4 is not activated, so it alone must be reported with isActive 1.
            c.activated = i != 4;
            c.inquiryPort = inquiryPort();
            auto box = std::make_unique<boxsim::BoxSim>(c);
            std::string err;
            // A failed ASSERT leaves only this helper; the test itself goes on and then fails when
            // it waits for reports.
            ASSERT_TRUE(box->start(&err)) << err;
            boxes.push_back(std::move(box));
        }
    }
    // Opens a task that writes into `log`, which has to live until the task has ended. On return
    // the task's timer is running, so time advanced afterwards counts in full.
    std::string open(VBTrvpSearchBusiness& b, TaskLog& log, int64_t seconds = 4) {
        std::string id = b.searchTRVPDeviceWithTime(
            seconds,
            [&log](const plat::Dict& d) {
                log.events.push_back("report:" + d.string("szSerialNO"));
            },
            [&log] {
                log.events.push_back("end");
                ++log.ends;
            });
        waitOpened(b, id);
        return id;
    }
    // Waits until the task's opening ran to its end (registered, searches on, timer running).
    void waitOpened(VBTrvpSearchBusiness& b, const std::string& id) {
        // The timer is the sign that the opening is complete. Advancing the clock before it exists
        // would not count towards the task's seconds, and the ends would come later than the tests
        // reckon.
        EXPECT_TRUE(clock->runUntil(
            [&] {
                for (const auto& t : b.taskArray()) {
                    if (t->taskId() == id)
                        return t->xtimer() != nullptr;
                }
                return false;
            },
            10));
    }
    // Posts a report straight to the notification centre, past the network. The test thus decides
    // at which virtual time it is queued, and it comes once, unlike the answers of a box.
    void inject(const std::string& serial) {
        plat::NotificationCenter::defaultCenter().post(
            kTrvpDeviceSearchNotification, {},
            plat::Dict{{"ipAddress", "127.0.0.9"},
                       {"isActive", int64_t{0}},
                       {"szSerialNO", serial},
                       {"szDevDesc", "VB-RWQ-M5"},
                       {"szDeviceSoftwareVersion", "1"}});
    }

    std::unique_ptr<plat::testing::VirtualClock> clock;
    std::vector<std::unique_ptr<boxsim::BoxSim>> boxes;
};

// Compared for equality, so a serial too many fails just like a missing one.
const std::set<std::string> kAllBoxes{"VB5M000000002", "VB5M000000003", "VB5M000000004"};

// The life of overlapping tasks, step by step on the virtual clock.
TEST_F(DiscoveryTest, OverlappingTasksShareOneSearchAndEachGetsItsReports) {
    startBoxes();
    auto& b = VBTrvpSearchBusiness::sharedInstance();
    // The counter runs on through the whole process, so the test compares differences and not
    // absolute values.
    const uint64_t started0 = plat::discovery::searchesStarted();
    TaskLog a, later, c;

    open(b, a);
    EXPECT_EQ(b.currentState(), 1);
    ASSERT_TRUE(clock->runUntil([&] { return a.serials() == kAllBoxes; }, 15));

    // The later task opens at t = 2 and with its 4 seconds is due to end at t = 6.
    clock->advance(2);
    open(b, later);
    EXPECT_EQ(plat::discovery::searchesStarted(), started0 + 1) << "the second task joins";
    ASSERT_TRUE(clock->runUntil([&] { return later.serials() == kAllBoxes; }, 15));

    // One report reaches each open task exactly once.
    inject("ONE-REPORT");
    ASSERT_TRUE(clock->runUntil(
        [&] { return a.reportsOf("ONE-REPORT") == 1 && later.reportsOf("ONE-REPORT") == 1; }, 10));

    // A report queued before the first task's end arrives before that end.
    clock->advance(1.9);
    // 2 + 1.9 gives t = 3.9, a tenth of a second before the first task is due.
    EXPECT_EQ(a.ends, 0);
    inject("BEFORE-END");
    clock->advance(0.1);  // t = 4: the first task ends
    ASSERT_TRUE(clock->runUntil([&] { return a.ends == 1; }, 10));
    // Guards the index size() - 2 below, which would wrap around with fewer than two events.
    ASSERT_GE(a.events.size(), 2u);
    EXPECT_EQ(a.events.back(), "end");
    EXPECT_EQ(a.events[a.events.size() - 2], "report:BEFORE-END");
    EXPECT_EQ(later.ends, 0);
    EXPECT_EQ(b.currentState(), 1) << "the first end leaves the search running";

    // Reports after the end reach only the task still open; the ended task hears nothing more.
    const size_t aEvents = a.events.size();
    inject("AFTER-FIRST-END");
    ASSERT_TRUE(clock->runUntil([&] { return later.reportsOf("AFTER-FIRST-END") == 1; }, 10));
    // Only reports queued after the later task registered reached it.
    EXPECT_EQ(later.reportsOf("ONE-REPORT"), 1);

    clock->advance(2);  // t = 6: the later task ends (opened at 2)
    // Only the end of the last open task brings the state back to 0.
    ASSERT_TRUE(clock->runUntil([&] { return later.ends == 1 && b.currentState() == 0; }, 10));
    EXPECT_EQ(a.events.size(), aEvents);
    EXPECT_EQ(a.ends, 1);
    EXPECT_EQ(later.ends, 1);

    // After an idle spell a new task starts the search again.
    clock->advance(30);
    open(b, c);
    // The second increase shows that the search had really stopped and was started anew.
    EXPECT_EQ(plat::discovery::searchesStarted(), started0 + 2);
    ASSERT_TRUE(clock->runUntil([&] { return c.serials() == kAllBoxes; }, 15));
    clock->advance(4);
    ASSERT_TRUE(clock->runUntil([&] { return c.ends == 1 && b.currentState() == 0; }, 10));
}

TEST_F(DiscoveryTest, ReportsCarryTheBoxFieldsAndBeansCopyThem) {
    startBoxes();
    auto& b = VBTrvpSearchBusiness::sharedInstance();
    std::map<std::string, plat::Dict> seen;
    // This task has no end callback, so its end can only be seen by the state going to 0.
    waitOpened(b, b.searchTRVPDeviceWithTime(
                      4, [&](const plat::Dict& d) { seen[d.string("szSerialNO")] = d; }, nullptr));
    // `seen` is keyed by serial, so repeated answers do not raise its size above the number of
    // boxes.
    ASSERT_TRUE(clock->runUntil([&] { return seen.size() == 3; }, 15));
    const plat::Dict& d = seen.at("VB5M000000004");
    EXPECT_EQ(d.string("ipAddress"), "127.0.0.4");
    EXPECT_EQ(d.string("szDevDesc"), "VB-RWQ-M5-4");
    EXPECT_EQ(d.string("szDeviceSoftwareVersion"), "1.25.4");
    EXPECT_EQ(d.integer("isActive"), 1) << "box 4 waits for its first password";
    EXPECT_EQ(seen.at("VB5M000000002").integer("isActive"), 0);

    auto bean = VBM5DeviceInfoBean::beanWithDictionary(d);
    bean->showName = "客厅";
    auto copy = bean->copy();
    // Changed only after the copy was made: the copy has to keep the old address.
    bean->ipAddress = "changed";
    EXPECT_EQ(copy->ipAddress, "127.0.0.4");
    EXPECT_EQ(copy->szSerialNO, "VB5M000000004");
    EXPECT_TRUE(copy->isActive);
    // The non-ASCII name must come through the description unaltered.
    EXPECT_NE(copy->description().find("showName: 客厅"), std::string::npos);
    clock->advance(4);
    ASSERT_TRUE(clock->runUntil([&] { return b.currentState() == 0; }, 10));
}

TEST_F(DiscoveryTest, NoBoxNoDaemonTheTaskStillEndsAfterItsTime) {
    auto& b = VBTrvpSearchBusiness::sharedInstance();
    int finds = 0, ends = 0;
    waitOpened(b, b.searchTRVPDeviceWithTime(
                      4, [&](const plat::Dict&) { ++finds; }, [&] { ++ends; }));
    clock->advance(3.5);
    // The predicate is never true, so this gives 0.3 real seconds to anything already queued while
    // virtual time stays at 3.5. An end that came too early would show here.
    clock->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(ends, 0);
    // 3.5 + 0.5 reaches the 4 seconds of the task.
    clock->advance(0.5);
    ASSERT_TRUE(clock->runUntil([&] { return ends == 1 && b.currentState() == 0; }, 10));
    EXPECT_EQ(finds, 0);
}

// A fake box in the test: answers each inquiry with every datagram of a list.
class RawAnswerer {
  public:
    // The thread is started last, once the socket is bound, so it never sees a half-built object.
    // A failed bind is recorded as a test failure, but the thread runs all the same.
    explicit RawAnswerer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        recv_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int yes = 1;
        ::setsockopt(recv_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(inquiryPort());
        // Bound to the broadcast address itself, the socket receives the inquiries that are sent
        // to that address.
        inet_pton(AF_INET, "127.255.255.255", &a.sin_addr);
        EXPECT_EQ(::bind(recv_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        thread_ = std::thread([this] {
            char buf[64];
            for (int i = 0; i < 600 && !stop_; ++i) {  // at most 60 s
                pollfd p{recv_, POLLIN, 0};
                // The timeout of 100 ms also limits how long the destructor waits for the thread
                // to notice stop_.
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (::recvfrom(recv_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                               &len) <= 0)
                    continue;
                // The content of the inquiry is not looked at: every datagram received brings the
                // whole list, in order, back to its sender.
                for (const auto& d : answers_)
                    ::sendto(recv_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    // The socket is closed only after the join. Otherwise the thread could still use the
    // descriptor, which the system may already have given to something else.
    ~RawAnswerer() {
        stop_ = true;
        thread_.join();
        ::close(recv_);
    }

  private:
    std::vector<std::string> answers_;
    int recv_ = -1;
    // Atomic because the test's thread writes it while the answering thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a well-formed answer with the product's own encoder. The tests then damage exactly one
// thing, so a dropped answer has a known reason.
std::string answerFor(const std::string& serial, const std::string& address) {
    plat::discovery::DeviceRecord r;
    r.serial = serial;
    r.address = address;
    r.version = "1.0";
    r.description = "VB-RWQ-M5";
    return plat::discovery::encodeAnswer(r);
}

TEST_F(DiscoveryTest, BadAnswersAreDroppedAndFieldsReadInsideTheirBounds) {
    std::vector<std::string> answers;
    answers.push_back(answerFor("GOOD-1", "127.0.0.9"));
    // One byte below the smallest size accepted, to check the limit itself.
    answers.push_back(
        answerFor("SHORT", "127.0.0.9").substr(0, plat::discovery::kMinAnswerSize - 1));
    answers.push_back(answerFor("", "127.0.0.9"));                 // no serial
    answers.push_back(answerFor("NOADDR", ""));                    // no address
    answers.push_back(answerFor("BADADDR", "127.0.0.999"));        // not IPv4
    answers.push_back(answerFor("HOSTNAME", "box.local"));         // not IPv4
    answers.push_back(answerFor("BAD\xff\xfeUTF8", "127.0.0.9"));  // serial no UTF-8
    {
        // Every field filled to its end with no NUL: texts stop at the field's end.
        std::string d = answerFor("x", "127.0.0.9");
        // The fields are filled over their whole length, so the reader has no terminator to stop
        // at and must take the end from the field size.
        std::memset(d.data() + TRVP_OFFSET_VERSION, 'V', plat::discovery::kVersionLength);
        std::memset(d.data() + TRVP_OFFSET_DESCRIPTION, 'D', plat::discovery::kDescriptionLength);
        std::memset(d.data() + TRVP_OFFSET_SERIAL, 'S', plat::discovery::kSerialLength);
        // The top bit is set on purpose: read as an unsigned byte it gives 255, read as a signed
        // one it would give -1.
        d[TRVP_OFFSET_ACTIVATION] = static_cast<char>(0xff);
        answers.push_back(d);
    }
    std::string inquiry = plat::discovery::encodeInquiry();  // another client's inquiry: no answer
    answers.push_back(inquiry);
    RawAnswerer answerer(answers);

    auto& b = VBTrvpSearchBusiness::sharedInstance();
    std::map<std::string, plat::Dict> seen;
    waitOpened(b, b.searchTRVPDeviceWithTime(
                      4, [&](const plat::Dict& d) { seen[d.string("szSerialNO")] = d; }, nullptr));
    const std::string longSerial(plat::discovery::kSerialLength, 'S');
    // The answer with the long serial stands behind the malformed ones in the list, so those were
    // sent before it in the same round.
    ASSERT_TRUE(
        clock->runUntil([&] { return seen.count("GOOD-1") && seen.count(longSerial); }, 15));
    clock->runUntil([] { return false; }, 0.5);  // more repeats of every answer
    // Exactly the two good serials. The count would also expose a bad answer reported under an
    // unexpected key.
    EXPECT_EQ(seen.size(), 2u);
    const plat::Dict& full = seen.at(longSerial);
    EXPECT_EQ(full.string("szDeviceSoftwareVersion"),
              std::string(plat::discovery::kVersionLength, 'V'));
    EXPECT_EQ(full.string("szDevDesc"), std::string(plat::discovery::kDescriptionLength, 'D'));
    EXPECT_EQ(full.integer("isActive"), 255);
    clock->advance(4);
    ASSERT_TRUE(clock->runUntil([&] { return b.currentState() == 0; }, 10));
}

TEST(FoundBoxReaderTest, TxtEntries) {
    // The IPv6 address comes first, so taking simply the first entry would give the wrong
    // ipAddress.
    const std::vector<std::string> v4{"fe80::1", "192.168.7.20"};
    // isActive is compared only for entries that are expected to be reported.
    struct Case {
        const char* name;
        std::string txt;
        std::vector<std::string> addresses;
        bool reported;
        int64_t isActive;
    };
    // Activated may be a number, a numeric text or absent, which counts as 0. The two UTF-8 cases
    // differ: C3 must be followed by a continuation byte and 28 is none, while C0 AF is an
    // overlong form of "/". The 5000 open brackets must be refused without exhausting the stack.
    const std::vector<Case> cases{
        {"whole",
         R"({"DeviceSN":"S1","DeviceDescription":"VB-RWQ-M5","SoftwareVersion":"2","Activated":1})",
         v4, true, 1},
        {"numeric text and control characters around",
         "\x01\n {\"DeviceSN\":\"S1\",\"Activated\":\"0\"}\r\n\x7f", v4, true, 0},
        {"activated absent", R"({"DeviceSN":"S1"})", v4, true, 0},
        {"no serial", R"({"DeviceDescription":"VB"})", v4, false, 0},
        {"empty serial", R"({"DeviceSN":""})", v4, false, 0},
        {"array", R"([{"DeviceSN":"S1"}])", v4, false, 0},
        {"cut", R"({"DeviceSN":"S1","Act)", v4, false, 0},
        {"empty", "", v4, false, 0},
        {"no UTF-8", "{\"DeviceSN\":\"S\xc3\x28\"}", v4, false, 0},
        {"overlong UTF-8", "{\"DeviceSN\":\"S\xc0\xaf\"}", v4, false, 0},
        {"no IPv4 address", R"({"DeviceSN":"S1"})", {"fe80::1"}, false, 0},
        {"deep nesting", std::string(5000, '['), v4, false, 0},
    };
    for (const auto& c : cases) {
        auto d = VBFoundBoxReader::fromTxt(c.txt, c.addresses);
        EXPECT_EQ(d.has_value(), c.reported) << c.name;
        // An entry reported against expectation has already failed above, so its fields are not
        // compared as well.
        if (d && c.reported) {
            EXPECT_EQ(d->string("ipAddress"), "192.168.7.20") << c.name;
            EXPECT_EQ(d->string("szSerialNO"), "S1") << c.name;
            EXPECT_EQ(d->integer("isActive"), c.isActive) << c.name;
            // Both texts must be present as strings even when the TXT lacks them, as in the case
            // that holds only a serial.
            for (const char* k : {"szDevDesc", "szDeviceSoftwareVersion"})
                EXPECT_NE(d->get<std::string>(k), nullptr) << c.name << " " << k;
        }
    }
}

}  // namespace
