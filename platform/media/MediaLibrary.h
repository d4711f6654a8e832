#pragma once

#include <string>
#include <vector>

struct libvlc_instance_t;

namespace plat::media {

// The media layer's library: one libvlc for the process's players, started on the first call
// of sharedLibrary() and kept (its start-up scans the plugins; they stay loaded for the next
// film). Everything libvlc itself would print goes through plat::log instead (errors only, with
// tokens masked like every console line), so no stream address reaches stderr unmasked.
// Thread-safe.
class MediaLibrary {
  public:
    static MediaLibrary& sharedLibrary();

    // Extra arguments for libvlc ("--aout=adummy" for a machine without sound), used when it
    // starts; false (nothing changes) once it has started.
    static bool setArguments(std::vector<std::string> extra);

    // False when libvlc could not start: media and players made then stay inert and report
    // an error when played.
    bool started() const { return instance_ != nullptr; }
    libvlc_instance_t* instance() const { return instance_; }

  private:
    MediaLibrary();
    libvlc_instance_t* instance_ = nullptr;
};

}  // namespace plat::media
