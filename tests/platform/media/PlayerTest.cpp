// The playback layer over libvlc, streaming from boxsim over HTTP: films and music made by Qt,
// pictures through the video view, seeks as byte ranges, the end of a stream when the player
// goes or the box does, and streams that cannot be played.

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/VirtualClock.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/Player.h"
#include "platform/net/PercentEncoding.h"
#include "platform/ui/VideoView.h"
#include "platform/ui/testing/UiTesting.h"
#include "tests/support/TestMedia.h"
#include "tools/boxsim/BoxSim.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::media;
using boxsim::BoxSim;
using Fault = BoxSim::Fault;

// No sound device in the test machine: libvlc plays sound into nothing.
const bool kQuietLibrary = MediaLibrary::setArguments({"--aout=adummy"});

// What the player told.
class Recorder : public PlayerDelegate {
  public:
    void mediaPlayerTimeChanged(Player& p) override {
        ++timeEvents;
        lastTime = p.time().intValue();
    }
    void mediaPlayerStateChanged(Player&, PlayerState s) override { states.push_back(s); }
    bool saw(PlayerState s) const { return std::count(states.begin(), states.end(), s) > 0; }
    bool finished() const { return saw(PlayerState::Ended) || saw(PlayerState::Error); }

    std::vector<PlayerState> states;
    int timeEvents = 0;
    int64_t lastTime = -1;
};

class PlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kQuietLibrary || MediaLibrary::sharedLibrary().started());
        plat::ui::testing::ensureApplication();
        BoxSim::Config cfg;
        cfg.root = fs::path(clock.home()) / "box";
        box = std::make_unique<BoxSim>(cfg);
        std::string why;
        ASSERT_TRUE(box->start(&why)) << why;
        token = box->issueToken();
    }
    void TearDown() override { box->stop(); }

    void put(const std::string& boxPath, const std::string& bytes) {
        auto local = box->localPath(boxPath);
        fs::create_directories(local.parent_path());
        std::ofstream(local, std::ios::binary) << bytes;
    }
    // The address the player window streams from: plain HTTP, the token in the query.
    std::string url(const std::string& boxPath) {
        return box->httpBaseUrl() + "1.0/file?access_token=" + token +
               "&action=download&path=" + plat::percentEncode(boxPath, "/-_.~");
    }
    std::shared_ptr<Media> media(const std::string& boxPath) {
        auto m = Media::mediaWithURL(url(boxPath));
        m->addOptions({{"network-caching", "1000"}});
        return m;
    }
    bool until(const std::function<bool()>& done, double seconds = 30) {
        return clock.runUntil(done, seconds);
    }

    plat::testing::VirtualClock clock;
    std::unique_ptr<BoxSim> box;
    std::string token;
};

TEST(MediaTime, TextForms) {
    struct Case {
        MediaTime time;
        const char* text;
    };
    const Case cases[] = {
        {MediaTime(), "--:--"},
        {MediaTime::timeWithInt(0), "0:00"},
        {MediaTime::timeWithInt(7'999), "0:07"},
        {MediaTime::timeWithInt(65'000), "1:05"},
        {MediaTime::timeWithInt(3'599'999), "59:59"},
        {MediaTime::timeWithInt(3'600'000), "1:00:00"},
        {MediaTime::timeWithInt(36'000'000), "10:00:00"},
        {MediaTime::timeWithInt(-61'000), "-1:01"},
        {MediaTime::timeWithInt(INT64_MIN), "-2562047788015:12:55"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.time.stringValue(), c.text) << c.time.intValue();
    }
}

// A film and a piece of music play from the box to their end: the states in order, the time
// moving forward, the length read from the stream, and (for the film) pictures in the view.
TEST_F(PlayerTest, FilmAndMusicPlayFromTheBoxToTheirEnd) {
    put("/drives/disk_a/影片 one.avi", vbtest::makeMjpegAvi());
    put("/drives/disk_a/tone.wav", vbtest::makeWav());
    struct Case {
        std::string path;
        bool pictures;
    };
    for (const Case& c :
         {Case{"/drives/disk_a/影片 one.avi", true}, Case{"/drives/disk_a/tone.wav", false}}) {
        SCOPED_TRACE(c.path);
        QWidget holder;
        holder.resize(320, 240);
        plat::ui::VideoView view(QRect(0, 0, 320, 240), &holder);
        view.setAutoresizes(true);
        Recorder r;
        auto player = std::make_unique<Player>(&view, &r);
        player->setMedia(media(c.path));
        player->play();
        EXPECT_TRUE(player->isPlaying());
        EXPECT_TRUE(r.states.empty()) << "told inside the call";
        ASSERT_TRUE(until([&] { return r.finished(); })) << r.states.size();
        ASSERT_FALSE(r.saw(PlayerState::Error));
        // Opening, then playing, then the end; buffering may come between.
        auto at = [&](PlayerState s) {
            return std::find(r.states.begin(), r.states.end(), s) - r.states.begin();
        };
        EXPECT_LT(at(PlayerState::Opening), at(PlayerState::Playing));
        EXPECT_LT(at(PlayerState::Playing), at(PlayerState::Ended));
        EXPECT_FALSE(player->isPlaying());
        EXPECT_GE(r.timeEvents, 3);
        EXPECT_GT(r.lastTime, 1500);
        EXPECT_NEAR(double(player->length().intValue()), 3000, 300);
        if (c.pictures) {
            EXPECT_GT(view.framesShown(), 5);
            ASSERT_FALSE(view.currentFrame().isNull());
            EXPECT_EQ(view.currentFrame().size(), QSize(320, 240));
            // The last pictures are red (the film turns from blue to red).
            const QRgb px = view.currentFrame().pixel(20, 20);
            EXPECT_GT(qRed(px), qBlue(px));
#if !defined(__SANITIZE_THREAD__)
            // Painting scales the picture on Qt's pooled threads, whose hand-overs (Qt's own
            // futex locks) ThreadSanitizer cannot see in the uninstrumented library.
            holder.resize(640, 360);
            plat::ui::testing::saveArtifact(&holder, "player_video_view");
            EXPECT_EQ(view.size(), QSize(640, 360));  // follows its holder
#endif
        } else {
            EXPECT_EQ(view.framesShown(), 0);
        }
    }
}

// The journal's bodies, for a failure's message: "offset+bytes" each.
template <class Journal>
std::string bodies(const Journal& journal) {
    std::string out;
    for (const auto& e : journal) {
        out += std::to_string(e.offset) + "+" + std::to_string(e.bytes) + " ";
    }
    return out;
}

// A film of ten seconds of speckled pictures (big frames that hardly compress), and the
// rate at which the box sends it: one and a half times its own pace, so playback starts at
// once while most of the film is still unsent.
struct PacedFilm {
    std::string bytes;
    int64_t rate = 0;
    PacedFilm() {
        vbtest::FilmSpec spec;
        spec.seconds = 10;
        spec.fps = 10;
        spec.noise = true;
        bytes = vbtest::makeMjpegAvi(spec);
        rate = int64_t(bytes.size()) * 3 / 20;
    }
};

// A seek past what the player has read asks the box for a byte range starting mid-file, and
// the time goes on from there.
TEST_F(PlayerTest, SeekToTheMiddleAsksTheBoxForARange) {
    const PacedFilm film;
    const int64_t size = int64_t(film.bytes.size());
    put("/drives/disk_a/big.avi", film.bytes);
    box->addFault(Fault::rateLimited("download", film.rate, -1));
    Recorder r;
    Player player(nullptr, &r);
    player.setMedia(media("/drives/disk_a/big.avi"));
    player.play();
    ASSERT_TRUE(until([&] { return r.timeEvents > 0 && player.length().known(); }));
    const int64_t length = player.length().intValue();
    EXPECT_NEAR(double(length), 10000, 500);
    const int64_t target = length * 3 / 4;
    player.setTime(MediaTime::timeWithInt(target));
    EXPECT_EQ(player.time().intValue(), target);  // shown at once
    // A second of play past the target (the first report after a seek may be the target
    // itself, before anything was read from there).
    ASSERT_TRUE(until([&] { return r.lastTime >= target + 1000; }));
    // The index at the film's end is read with a range too; the seek's range starts about
    // three quarters in.
    auto journal = box->journal();
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(),
                            [&](const auto& e) {
                                return e.action == "download" && !e.range.empty() &&
                                       e.offset > size * 6 / 10 && e.offset < size * 9 / 10;
                            }))
        << bodies(journal) << " of " << size;
}

// Destroying the player ends its stream: the box sees the connection end with the body unsent,
// and nothing reaches the delegate or the view afterwards (both go right after the player).
TEST_F(PlayerTest, DestroyingThePlayerEndsTheStream) {
    const PacedFilm film;
    const int64_t size = int64_t(film.bytes.size());
    put("/drives/disk_a/f.avi", film.bytes);
    box->addFault(Fault::rateLimited("download", film.rate, -1));
    std::vector<uint64_t> open;  // bodies still being sent when the player went
    {
        auto r = std::make_unique<Recorder>();
        auto view = std::make_unique<plat::ui::VideoView>(QRect(0, 0, 320, 240), nullptr);
        auto player = std::make_unique<Player>(view.get(), r.get());
        player->setMedia(media("/drives/disk_a/f.avi"));
        player->play();
        ASSERT_TRUE(until([&] { return r->timeEvents > 0; }));
        for (const auto& e : box->journal()) {
            if (!e.ended) {
                open.push_back(e.begun);
            }
        }
        player.reset();
        r.reset();
        view.reset();
    }
    ASSERT_FALSE(open.empty());
    ASSERT_TRUE(until([&] {
        auto j = box->journal();
        return std::all_of(j.begin(), j.end(), [](auto& e) { return e.ended; });
    }));
    for (const auto& e : box->journal()) {
        if (std::find(open.begin(), open.end(), e.begun) != open.end()) {
            EXPECT_LT(e.bytes, (size - e.offset) / 2) << e.range;
        }
    }
    clock.runUntil([] { return false; }, 0.3);  // late reports have nowhere to go
}

// Streams that cannot be played end in an error state (the window logs it), never a hang.
TEST_F(PlayerTest, UnplayableStreamsReportAnError) {
    // Binary noise. (Text-like noise makes libvlc's HDS probe read past its buffer, which the
    // address sanitizer stops; that is libvlc's to mend.)
    std::string noise(200'000, '\0');
    std::mt19937 rng(3);
    for (auto& c : noise) {
        c = char(rng() & 0xff);
    }
    put("/drives/disk_a/garbage.avi", noise);
    put("/drives/disk_a/film.avi", vbtest::makeMjpegAvi());
    struct Case {
        std::string name;
        std::string url;
    };
    const Case cases[] = {
        {"missing file", url("/drives/disk_a/none.avi")},
        {"no picture in it", url("/drives/disk_a/garbage.avi")},
        {"refused token", box->httpBaseUrl() + "1.0/file?access_token=expired&action=download" +
                              "&path=/drives/disk_a/film.avi"},
        {"nothing listening", "http://127.0.0.1:1/rest/1.0/file?path=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        Player player(nullptr, &r);
        player.setMedia(Media::mediaWithURL(c.url));
        player.play();
        ASSERT_TRUE(until([&] { return r.finished(); }, 30));
        EXPECT_FALSE(r.saw(PlayerState::Playing) && r.saw(PlayerState::Ended) && r.lastTime > 0);
    }
    // A player without media tells the error too, on the main queue.
    Recorder r;
    Player player(nullptr, &r);
    player.play();
    EXPECT_TRUE(r.states.empty());
    ASSERT_TRUE(until([&] { return r.saw(PlayerState::Error); }));
}

// The box going away mid-stream ends playback; the player can still be stopped and destroyed.
TEST_F(PlayerTest, BoxGoingAwayEndsPlayback) {
    vbtest::FilmSpec spec;
    spec.noise = true;
    const std::string film = vbtest::makeMjpegAvi(spec);
    put("/drives/disk_a/f.avi", film);
    box->addFault(Fault::rateLimited("download", int64_t(film.size() / 10), -1));
    Recorder r;
    auto player = std::make_unique<Player>(nullptr, &r);
    player->setMedia(media("/drives/disk_a/f.avi"));
    player->play();
    ASSERT_TRUE(until([&] { return r.saw(PlayerState::Playing); }));
    box->stop();
    ASSERT_TRUE(until([&] { return r.finished(); }, 40));
    EXPECT_FALSE(player->isPlaying());
    player->stop();
    player.reset();
}

// The stream's address carries the token; libvlc's own messages about it are console lines,
// masked like every other.
TEST_F(PlayerTest, LibraryMessagesNeverCarryTheToken) {
    plat::testing::LogCapture logs;
    Recorder r;
    Player player(nullptr, &r);
    player.setMedia(Media::mediaWithURL("http://127.0.0.1:1/rest/1.0/file?access_token=" + token +
                                        "&action=download&path=/x.avi"));
    player.play();
    ASSERT_TRUE(until([&] { return r.finished(); }, 30));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

}  // namespace
