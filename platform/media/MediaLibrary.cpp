#include "platform/media/MediaLibrary.h"

#include <vlc/vlc.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/foundation/Log.h"

namespace plat::media {

namespace {

std::mutex gMutex;
bool gStarted = false;
std::vector<std::string> gExtra;

// libvlc's messages: its errors become console lines (masked by plat::log); the rest is
// dropped. Runs on libvlc's threads.
void logMessage(void*, int level, const libvlc_log_t*, const char* format, va_list args) {
    if (level < LIBVLC_ERROR) {
        return;
    }
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    plat::log(std::string("vlc: ") + text);
}

}  // namespace

MediaLibrary::MediaLibrary() {
    std::vector<std::string> args = {"--intf=dummy",          "--quiet",
                                     "--no-video-title-show", "--no-xlib",
                                     "--no-snapshot-preview", "--no-stats"};
    {
        std::lock_guard lock(gMutex);
        gStarted = true;
        args.insert(args.end(), gExtra.begin(), gExtra.end());
    }
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    instance_ = libvlc_new(int(argv.size()), argv.data());
    if (!instance_) {
        plat::log("media: libvlc could not start");
        return;
    }
    libvlc_log_set(instance_, logMessage, nullptr);
}

MediaLibrary& MediaLibrary::sharedLibrary() {
    // Never destroyed: players may still stop on their queue while the process ends.
    static MediaLibrary* library = new MediaLibrary();
    return *library;
}

bool MediaLibrary::setArguments(std::vector<std::string> extra) {
    std::lock_guard lock(gMutex);
    if (gStarted) {
        return false;
    }
    gExtra = std::move(extra);
    return true;
}

}  // namespace plat::media
