/*
 * Owns one libvlc media object made from an address; without a library instance the pointer stays
 * null, options are ignored and the length is empty.
 */
#include "platform/media/Media.h"

#include <vlc/vlc.h>

#include "platform/media/MediaLibrary.h"

namespace plat::media {

std::shared_ptr<Media> Media::mediaWithURL(const std::string& url) {
    return std::shared_ptr<Media>(new Media(url));
}

Media::Media(std::string url) : url_(std::move(url)) {
    if (auto* vlc = MediaLibrary::sharedLibrary().instance()) {
        media_ = libvlc_media_new_location(vlc, url_.c_str());
    }
}

Media::~Media() {
    if (media_) {
        libvlc_media_release(media_);  // a player still holding it keeps its own reference
    }
}

void Media::addOptions(const std::map<std::string, std::string>& options) {
    if (!media_) {
        return;
    }
    for (const auto& [name, value] : options) {
        // Builds libvlc's option form, such as ":network-caching=15000".
        libvlc_media_add_option(media_, (":" + name + "=" + value).c_str());
    }
}

MediaTime Media::length() const {
    const libvlc_time_t ms = media_ ? libvlc_media_get_duration(media_) : -1;
    // Zero and negative durations, including libvlc's -1 for unknown, become an empty time.
    return ms > 0 ? MediaTime::timeWithInt(ms) : MediaTime();
}

}  // namespace plat::media
