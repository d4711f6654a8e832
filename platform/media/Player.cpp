#include "platform/media/Player.h"

#include <vlc/vlc.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/AppContext.h"
#include "platform/foundation/DispatchGroup.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/media/MediaLibrary.h"

namespace plat::media {

namespace {

// The serial queue on which every player of the context talks to libvlc, and the work still
// on it. The context's end waits a bounded time for that work (a stop being the longest: it
// joins libvlc's threads), so no libvlc call outlives the test or the program that made it.
struct PlayerControls {
    DispatchQueue queue{"com.velbox.media.player"};
    DispatchGroup pending;
    ~PlayerControls() {
        if (!pending.wait(10)) {
            plat::log("media: a player did not stop within 10 s");
        }
    }
};

// A picture libvlc may ask us to hold: 8192 x 8192 pixels at most (a film may announce any
// size; a bigger one is not shown).
constexpr uint64_t kMaxPixels = 8192ull * 8192ull;

// Event kinds handed to the main thread besides the states.
enum class Kind { Time, Length, State };

const libvlc_event_type_t kEvents[] = {
    libvlc_MediaPlayerOpening,          libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,          libvlc_MediaPlayerPaused,
    libvlc_MediaPlayerStopped,          libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
    libvlc_MediaPlayerLengthChanged};

}  // namespace

// What libvlc's threads reach: the libvlc player, the picture buffers and the way to the main
// thread. Held by the player and, after it, by its stop on the control queue, so libvlc's
// callbacks never meet a freed object.
struct Player::Core {
    libvlc_media_player_t* mp = nullptr;
    PlayerControls* controls = nullptr;
    DispatchQueue main = mainQueue();
    std::weak_ptr<int> alive;  // the player's token; locked on the main thread only
    Player* player = nullptr;  // valid while `alive` locks
    std::atomic<bool> gone{false};

    // libvlc reports buffering many times a second and the time several times: a state goes
    // to the main thread once per change, the time only when no report of it waits there.
    std::atomic<int> lastState{-1};
    std::atomic<int64_t> latestTime{0};
    std::atomic<bool> timePosted{false};

    // Pictures: libvlc decodes into `decoding` (one buffer: it locks, writes, unlocks and
    // displays in turn); a displayed picture is copied into `shown`, which the main thread
    // hands to the output.
    std::mutex mu;
    libvlc_media_t* media = nullptr;  // the media played, for its track's size
    std::vector<uint8_t> decoding;
    std::vector<uint8_t> shown;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool fresh = false;
    bool framePosted = false;

    // Runs `work` with the player on the main thread, unless the player is gone by then.
    void toMain(std::function<void(Player&)> work) {
        if (gone) {
            return;
        }
        main.async([alive = alive, p = player, work = std::move(work)] {
            if (alive.lock()) {
                work(*p);
            }
        });
    }

    // Runs `work` on the control queue, keeping the core (`self`) alive until it ran.
    void control(std::function<void(Core&)> work, const std::shared_ptr<Core>& self) {
        controls->pending.async(controls->queue, [self, work = std::move(work)] { work(*self); });
    }

    void event(const libvlc_event_t* e) {
        if (gone) {
            return;
        }
        switch (e->type) {
            case libvlc_MediaPlayerTimeChanged:
                latestTime = e->u.media_player_time_changed.new_time;
                if (!timePosted.exchange(true)) {
                    toMain([this](Player& p) {
                        timePosted = false;
                        p.onEvent(int(Kind::Time), latestTime);
                    });
                }
                return;
            case libvlc_MediaPlayerLengthChanged: {
                const int64_t length = e->u.media_player_length_changed.new_length;
                toMain([length](Player& p) { p.onEvent(int(Kind::Length), length); });
                return;
            }
            default:
                break;
        }
        PlayerState s;
        switch (e->type) {
            case libvlc_MediaPlayerOpening:
                s = PlayerState::Opening;
                break;
            case libvlc_MediaPlayerBuffering:
                s = PlayerState::Buffering;
                break;
            case libvlc_MediaPlayerPlaying:
                s = PlayerState::Playing;
                break;
            case libvlc_MediaPlayerPaused:
                s = PlayerState::Paused;
                break;
            case libvlc_MediaPlayerStopped:
                s = PlayerState::Stopped;
                break;
            case libvlc_MediaPlayerEndReached:
                s = PlayerState::Ended;
                break;
            case libvlc_MediaPlayerEncounteredError:
                s = PlayerState::Error;
                break;
            default:
                return;
        }
        if (lastState.exchange(int(s)) == int(s)) {
            return;
        }
        toMain([s](Player& p) { p.onEvent(int(Kind::State), int64_t(s)); });
    }

    // --- libvlc's video callbacks (its video thread) ---

    unsigned setup(char* chroma, unsigned* w, unsigned* h, unsigned* pitches, unsigned* lines) {
        // libvlc offers the decoder's buffer size, which may be padded (a 320 x 240 film
        // decodes into 320 x 256); the film's own size, where its track tells it, is asked
        // for instead, and libvlc scales what it shows into that.
        if (auto size = trackSize()) {
            *w = size->first;
            *h = size->second;
        }
        if (*w == 0 || *h == 0 || uint64_t(*w) * *h > kMaxPixels) {
            plat::logf("media: a picture of %ux%u is not shown", *w, *h);
            return 0;
        }
        std::memcpy(chroma, "RV32", 4);
        // Lines padded to 32 bytes and the height to 16 lines, as decoders like to write.
        const unsigned pitch = (*w * 4 + 31) & ~31u;
        const unsigned rows = (*h + 15) & ~15u;
        pitches[0] = pitch;
        lines[0] = rows;
        std::lock_guard lock(mu);
        decoding.assign(size_t(pitch) * rows, 0);
        shown.assign(size_t(pitch) * *h, 0);
        width = int(*w);
        height = int(*h);
        stride = int(pitch);
        fresh = false;
        return 1;
    }
    // The size of the media's video track, when libvlc has read it. Only the media's own
    // lock is taken: this runs on the video thread, which the player's lock may be waiting
    // for.
    std::optional<std::pair<unsigned, unsigned>> trackSize() {
        std::lock_guard lock(mu);
        if (!media) {
            return std::nullopt;
        }
        libvlc_media_track_t** tracks = nullptr;
        const unsigned n = libvlc_media_tracks_get(media, &tracks);
        std::optional<std::pair<unsigned, unsigned>> out;
        for (unsigned i = 0; i < n && !out; ++i) {
            if (tracks[i]->i_type == libvlc_track_video && tracks[i]->video &&
                tracks[i]->video->i_width > 0 && tracks[i]->video->i_height > 0) {
                out.emplace(tracks[i]->video->i_width, tracks[i]->video->i_height);
            }
        }
        if (tracks) {
            libvlc_media_tracks_release(tracks, n);
        }
        return out;
    }
    void setMedia(libvlc_media_t* m) {
        std::lock_guard lock(mu);
        if (m) {
            libvlc_media_retain(m);
        }
        if (media) {
            libvlc_media_release(media);
        }
        media = m;
    }
    ~Core() { setMedia(nullptr); }

    void cleanup() {
        std::lock_guard lock(mu);
        decoding.clear();
        decoding.shrink_to_fit();
        fresh = false;
    }
    void* lockFrame(void** planes) {
        // Stable between setup and cleanup; read under the lock all the same, since libvlc may
        // call setup and lock on different threads.
        std::lock_guard lock(mu);
        planes[0] = decoding.data();
        return nullptr;
    }
    void display() {
        std::lock_guard lock(mu);
        if (decoding.empty()) {
            return;
        }
        std::memcpy(shown.data(), decoding.data(), shown.size());
        fresh = true;
        if (framePosted) {
            return;  // the main thread takes the newest when it comes to it
        }
        framePosted = true;
        toMain([this](Player& p) {
            std::lock_guard lock(mu);
            framePosted = false;
            if (!fresh || !p.output_) {
                return;
            }
            fresh = false;
            p.output_->presentFrame(VideoFrame{width, height, stride, shown.data()});
        });
    }
};

namespace {

void vlcEvent(const libvlc_event_t* e, void* opaque) {
    static_cast<Player::Core*>(opaque)->event(e);
}
unsigned onSetup(void** opaque, char* chroma, unsigned* w, unsigned* h, unsigned* pitches,
                 unsigned* lines) {
    return static_cast<Player::Core*>(*opaque)->setup(chroma, w, h, pitches, lines);
}
void onCleanup(void* opaque) {
    static_cast<Player::Core*>(opaque)->cleanup();
}
void* onLock(void* opaque, void** planes) {
    return static_cast<Player::Core*>(opaque)->lockFrame(planes);
}
void onDisplay(void* opaque, void*) {
    static_cast<Player::Core*>(opaque)->display();
}

}  // namespace

Player::Player(VideoOutput* output, PlayerDelegate* delegate)
    : output_(output), delegate_(delegate), core_(std::make_shared<Core>()) {
    core_->controls = &AppContext::current().singleton<PlayerControls>();
    core_->alive = alive_;
    core_->player = this;
    if (auto* vlc = MediaLibrary::sharedLibrary().instance()) {
        core_->mp = libvlc_media_player_new(vlc);
    }
    if (!core_->mp) {
        return;
    }
    libvlc_event_manager_t* events = libvlc_media_player_event_manager(core_->mp);
    for (auto type : kEvents) {
        libvlc_event_attach(events, type, vlcEvent, core_.get());
    }
    libvlc_video_set_callbacks(core_->mp, onLock, nullptr, onDisplay, core_.get());
    libvlc_video_set_format_callbacks(core_->mp, onSetup, onCleanup);
}

Player::~Player() {
    core_->gone = true;
    if (!core_->mp) {
        return;
    }
    // The stream ends on the control queue; the core lives until libvlc has let it go.
    core_->control(
        [](Core& c) {
            libvlc_media_player_stop(c.mp);
            libvlc_media_player_release(c.mp);
            c.mp = nullptr;
        },
        core_);
}

void Player::setMedia(std::shared_ptr<Media> media) {
    media_ = std::move(media);
    if (!core_->mp) {
        return;
    }
    libvlc_media_t* m = media_ ? media_->handle() : nullptr;
    core_->setMedia(m);
    if (m) {
        libvlc_media_retain(m);  // until the control queue has handed it to libvlc
    }
    core_->control(
        [m](Core& c) {
            libvlc_media_player_set_media(c.mp, m);
            if (m) {
                libvlc_media_release(m);
            }
        },
        core_);
    time_ = MediaTime();
    length_ = MediaTime();
}

void Player::play() {
    playing_ = true;
    if (!core_->mp || !media_ || !media_->handle()) {
        // Nothing that could play: told as an error, like a stream that cannot be read.
        core_->lastState = int(PlayerState::Error);
        core_->toMain([](Player& p) { p.onEvent(int(Kind::State), int64_t(PlayerState::Error)); });
        return;
    }
    core_->control(
        [](Core& c) {
            // A player that ended or failed keeps its dead input until stopped; a new play
            // starts the media again.
            const libvlc_state_t st = libvlc_media_player_get_state(c.mp);
            if (st == libvlc_Ended || st == libvlc_Error) {
                libvlc_media_player_stop(c.mp);
            }
            libvlc_media_player_play(c.mp);
        },
        core_);
}

void Player::pause() {
    playing_ = false;
    if (core_->mp) {
        core_->control([](Core& c) { libvlc_media_player_set_pause(c.mp, 1); }, core_);
    }
}

void Player::stop() {
    playing_ = false;
    if (core_->mp) {
        core_->control([](Core& c) { libvlc_media_player_stop(c.mp); }, core_);
    }
}

void Player::setTime(MediaTime time) {
    time_ = time;
    if (core_->mp && time.known()) {
        const int64_t ms = time.intValue();
        core_->control([ms](Core& c) { libvlc_media_player_set_time(c.mp, ms); }, core_);
    }
}

MediaTime Player::length() const {
    if (length_.known()) {
        return length_;
    }
    return media_ ? media_->length() : MediaTime();
}

void Player::onEvent(int kind, int64_t value) {
    switch (Kind(kind)) {
        case Kind::Time:
            time_ = MediaTime::timeWithInt(value);
            if (delegate_) {
                delegate_->mediaPlayerTimeChanged(*this);
            }
            return;
        case Kind::Length:
            if (value > 0) {
                length_ = MediaTime::timeWithInt(value);
            }
            return;
        case Kind::State:
            break;
    }
    const auto s = PlayerState(value);
    state_ = s;
    if (s == PlayerState::Playing) {
        playing_ = true;
    } else if (s != PlayerState::Opening && s != PlayerState::Buffering) {
        playing_ = false;
    }
    if (delegate_) {
        delegate_->mediaPlayerStateChanged(*this, s);
    }
}

}  // namespace plat::media
