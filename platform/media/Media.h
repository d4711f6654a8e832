#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/media/MediaTime.h"

struct libvlc_media_t;

namespace plat::media {

// One film or piece of music by address (a file or a stream URL), for a Player. Options are
// libvlc's input options by name ("network-caching" -> "15000"); they count for a play that
// starts after they were added. Main thread; the length may be read any time.
class Media {
  public:
    // Starts the shared library when it has not started yet.
    static std::shared_ptr<Media> mediaWithURL(const std::string& url);
    ~Media();
    Media(const Media&) = delete;
    Media& operator=(const Media&) = delete;

    void addOptions(const std::map<std::string, std::string>& options);

    const std::string& url() const { return url_; }
    // The length once libvlc has read it from the stream; no time before (and for a stream
    // whose length it cannot tell).
    MediaTime length() const;

    libvlc_media_t* handle() const { return media_; }

  private:
    explicit Media(std::string url);
    std::string url_;
    libvlc_media_t* media_ = nullptr;
};

}  // namespace plat::media
