/*
 * Brings a picture to a reusable row view in stages: the shared image cache first, then the box's
 * thumbnail and, when that request fails, the whole picture as a file in the cache folder. Film
 * thumbnails come as files from the start. Each image fetched or decoded passes through keep(),
 * which fills the cache and writes the record that prefixPurge later walks. A view may take
 * another row while work is running, so loads are matched to it by ticket and downloads by file
 * name before anything is shown.
 */
#include "browser/VBThumbnailLoader.h"

#include <filesystem>
#include <system_error>

#include "connect/VBProxyRoute.h"
#include "platform/foundation/AppContext.h"
#include "platform/foundation/Crypto.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/media/ImageCache.h"
#include "session/VBDetailTypeTool.h"
#include "session/VBDeviceRLMManager.h"
#include "session/VBM5DeviceEntity.h"
#include "session/VBRequestAgent.h"
#include "session/VBStringEncodeTool.h"
#include "session/VBThumbnailKeyObject.h"
#include "session/VBUserEntity.h"
#include "transfer/VBTransmittingItem.h"
#include "transfer/VBUploadFileRequest.h"

namespace {

namespace fs = std::filesystem;
using plat::media::ImageCache;
using plat::media::ImageLoader;
using plat::media::Placeholder;

// A downloaded file of exactly this size is the box's answer that it has no thumbnail.
constexpr uintmax_t kNoImageFileSize = 42;

// Reads the view at the moment of the call, so the result follows the view when it is reused for
// another row.
std::string rowPath(const VBThumbnailView& view) {
    return view.thumbnailFolderPath() + "/" + view.thumbnailFileName();
}

std::string arg(const std::string& text) {
    return VBRequestAgent::percentEncode(text);
}

std::string thumbnailEndpoint() {
    return VBRequestAgent::sharedAgent().baseUrl() + "1.1/file";
}

}  // namespace

VBThumbnailLoader& VBThumbnailLoader::sharedInstance() {
    return plat::AppContext::current().singleton<VBThumbnailLoader>();
}

VBThumbnailLoader::VBThumbnailLoader() : loader_(ImageLoader::shared()) {
    // Downloads cut short by the end of an earlier run left their partial files behind.
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing: the iterator then equals the end
    // and the loop does not run. A failing increment ends the loop too.
    for (fs::directory_iterator it(cacheFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The leading "." and ".part" take 6 characters, so a longer name has at least one
        // character between them: ".a.part" (7) is removed, "..part" (6) stays.
        if (name.size() > 6 && name.front() == '.' && name.ends_with(".part")) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

VBThumbnailLoader::~VBThumbnailLoader() = default;

// --- names and addresses ---

std::string VBThumbnailLoader::keyForPath(const std::string& boxPath) {
    return VBStringEncodeTool::stringEncode(boxPath);
}

// The key alone is not enough for a file name, because two boxes can hold the same path.
// prefixPurge relies on the record's itemID being this same name to find the file.
std::string VBThumbnailLoader::cacheName(const std::string& key, const std::string& serial) {
    return VBThumbnailKeyObject::itemIDFor(key, serial);
}

std::string VBThumbnailLoader::cacheFolder() {
    return plat::paths::join(plat::paths::documents(), "velTemp");
}

std::string VBThumbnailLoader::currentSerial() {
    return VBM5DeviceEntity::sharedEntity().deviceSerialNum();
}

// The key goes in as it is because it is percent-encoded already; passing it through arg() would
// encode its "%" signs a second time. The token and the box are read at each call, so the address
// changes with them.
std::string VBThumbnailLoader::pictureThumbnailAddress(const std::string& key) {
    return thumbnailEndpoint() +
           "?access_token=" + arg(VBUserEntity::sharedEntity().accessToken()) +
           "&action=get_thumbnail&quality=3&path=" + key +
           "&PROXY_TARGET=" + arg(VBDeviceRLMManager::defaultManager().currentSn());
}

std::string VBThumbnailLoader::filmThumbnailAddress(const std::string& key,
                                                    VBThumbnailViewKind kind) {
    std::string url = thumbnailEndpoint() +
                      "?access_token=" + arg(VBUserEntity::sharedEntity().accessToken()) +
                      "&action=moviethumb_download&path=" + key;
    // A grid item's address names the target box; a list cell's address goes without it.
    if (kind == VBThumbnailViewKind::GridItem) {
        url += "&PROXY_TARGET=" + arg(VBDeviceRLMManager::defaultManager().currentSn());
    }
    return url;
}

// Asks for the file itself from its first byte (offset 0), not for a reduced picture. The target
// part is appended last, as VBProxyRoute builds it.
std::string VBThumbnailLoader::wholePictureAddress(const std::string& key) {
    return VBUploadFileRequest::boxBaseUrl() +
           "1.0/file?access_token=" + arg(VBUserEntity::sharedEntity().accessToken()) +
           "&action=download&path=" + key + "&offset=0" + VBProxyRoute::targetQuery();
}

// --- showing ---

bool VBThumbnailLoader::showRow(const std::shared_ptr<VBThumbnailView>& view,
                                VBThumbnailViewKind kind, bool isFolder) {
    if (isFolder) {
        return false;  // the box has no picture of a folder, nor the folder as a file
    }
    // The type comes from the file name alone, which is why folders are turned away first: a
    // folder named "a.jpg" would otherwise be asked for as a picture.
    const auto type = VBDetailTypeTool::fileTypeWithFileName(view->thumbnailFileName());
    if (type == 0) {
        showPicture(view, kind);
        return true;
    }
    if (type == 2) {
        showFilm(view, kind);
        return true;
    }
    return false;
}

void VBThumbnailLoader::showPicture(const std::shared_ptr<VBThumbnailView>& view,
                                    VBThumbnailViewKind kind) {
    // Tickets count up from 1 across all views, so a number is not given twice and a view's
    // initial 0 matches no request. A callback holding an older number than the view's knows that
    // the view has moved on.
    const uint64_t ticket = ++nextTicket_;
    view->thumbnailTicket_ = ticket;
    view->thumbnailLoad_.cancel();  // the view shows another row now
    const std::string key = keyForPath(rowPath(*view));
    const std::string serial = currentSerial();

    bool shown = false;
    if (auto image = ImageCache::shared().fetch(serial, key)) {
        view->showThumbnail(*image);
        // A cached image settles a grid item. A list cell shows it too but still asks the box, so
        // a picture changed there replaces the cached one.
        if (kind == VBThumbnailViewKind::GridItem) {
            return;
        }
        shown = true;
    }
    if (!shown) {
        view->showPlaceholder(Placeholder::Picture);
    }
    // Held weakly so that a running request does not keep a closed browser's view alive.
    std::weak_ptr<VBThumbnailView> weak = view;
    view->thumbnailLoad_ =
        loader_.load(pictureThumbnailAddress(key), serial,
                     [this, weak, ticket, key, serial](plat::Result<std::string> image) {
                         auto v = weak.lock();
                         if (image) {
                             // Kept before the ticket is looked at: the bytes belong to the
                             // captured key and serial, whatever the view shows by now.
                             keep(key, serial, *image);
                             if (v && v->thumbnailTicket_ == ticket) {
                                 v->showThumbnail(*image);
                             }
                             return;
                         }
                         plat::log("缩略图: " + image.error().describe());
                         // The whole picture can be large, so it is fetched only for a view that
                         // still waits for this row.
                         if (v && v->thumbnailTicket_ == ticket) {
                             pictureFallback(v, ticket, key, serial);
                         }
                     });
}

// Second stage of showPicture, reached when the thumbnail request failed. It leaves the ticket
// unchanged, since it still serves the same showing.
void VBThumbnailLoader::pictureFallback(const std::shared_ptr<VBThumbnailView>& view,
                                        uint64_t ticket, const std::string& key,
                                        const std::string& serial) {
    const std::string folder = cacheFolder();
    plat::paths::makeDirectories(folder);
    const std::string file = plat::paths::join(folder, cacheName(key, serial));
    std::weak_ptr<VBThumbnailView> weak = view;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
        // Fetched before: shown from the file, without asking the box again.
        view->thumbnailLoad_ =
            loader_.decodeFile(file, [this, weak, ticket, key, serial](auto image) {
                auto v = weak.lock();
                if (image) {
                    keep(key, serial, *image);
                }
                if (!v || v->thumbnailTicket_ != ticket) {
                    return;
                }
                if (image) {
                    v->showThumbnail(*image);
                } else {
                    v->showPlaceholder(Placeholder::Picture);
                }
            });
        return;
    }
    // The download is not tied to the view's load handle, so reusing the view does not cancel it
    // and the finished file serves a later showing. No ticket is passed on either: checkDownloaded
    // compares file names instead.
    loader_.download(wholePictureAddress(key), file, [this, weak, file](plat::Status st) {
        if (!st) {
            plat::log("下载图片失败: " + st.error().describe());
            return;
        }
        checkDownloaded(weak, file, Placeholder::Picture);
    });
}

void VBThumbnailLoader::showFilm(const std::shared_ptr<VBThumbnailView>& view,
                                 VBThumbnailViewKind kind) {
    view->thumbnailTicket_ = ++nextTicket_;
    view->thumbnailLoad_.cancel();
    const std::string key = keyForPath(rowPath(*view));
    const std::string serial = currentSerial();
    // Unlike showPicture, a cached film image ends the work for both kinds of view, so a list cell
    // does not ask the box again.
    if (auto image = ImageCache::shared().fetch(serial, key)) {
        view->showThumbnail(*image);
        return;
    }
    const std::string folder = cacheFolder();
    plat::paths::makeDirectories(folder);
    const std::string file = plat::paths::join(folder, cacheName(key, serial));
    std::weak_ptr<VBThumbnailView> weak = view;
    loader_.download(filmThumbnailAddress(key, kind), file, [this, weak, file](plat::Status st) {
        if (!st) {
            plat::log("下载视频缩略图失败: " + st.error().describe());
            return;
        }
        checkDownloaded(weak, file, Placeholder::Film);
    });
}

// Common end of the whole-picture and film downloads: discards the box's "no thumbnail" answer,
// otherwise decodes the file for the view if its present row still belongs to it.
void VBThumbnailLoader::checkDownloaded(const std::weak_ptr<VBThumbnailView>& view,
                                        const std::string& file, Placeholder placeholder) {
    // The file name was made by cacheName() from key and serial, so making it again from the
    // view's present row and the present box tells whether both are unchanged.
    const std::string name = fs::path(file).filename().string();
    // The row the view shows now: a view reused for another row meanwhile takes nothing of
    // this file (which stays for the next time its own row is shown).
    auto showsThisFile = [name](const std::shared_ptr<VBThumbnailView>& v, std::string* key) {
        if (!v) {
            return false;
        }
        *key = keyForPath(rowPath(*v));
        return cacheName(*key, currentSerial()) == name;
    };
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    std::string key;
    auto v = view.lock();
    // The error is tested first because file_size returns no real size on failure. A file of 42
    // bytes is removed even if the view is gone; one of 43 goes on to decoding.
    if (!ec && size == kNoImageFileSize) {
        fs::remove(file, ec);  // no usable image: the next showing asks again
        if (showsThisFile(v, &key)) {
            v->showPlaceholder(placeholder);
        }
        return;
    }
    if (!showsThisFile(v, &key)) {
        return;
    }
    // The ticket is the view's present one, not that of the request that began the download. If a
    // view asked with ticket 5, showed another row with 6 and came back with 7, the file of
    // request 5 is still shown, under 7.
    const uint64_t ticket = v->thumbnailTicket_;
    const std::string serial = currentSerial();
    v->thumbnailLoad_ = loader_.decodeFile(
        file, [this, view, ticket, key, serial, placeholder](plat::Result<std::string> image) {
            auto v = view.lock();
            if (image) {
                keep(key, serial, *image);
            }
            if (!v || v->thumbnailTicket_ != ticket) {
                return;
            }
            if (image) {
                v->showThumbnail(*image);
            } else {
                v->showPlaceholder(placeholder);
            }
        });
}

void VBThumbnailLoader::keep(const std::string& key, const std::string& serial,
                             const std::string& image) {
    // A list cell gets its picture again at every showing: what is kept already is not
    // written again (each write reaches the disk).
    auto& cache = ImageCache::shared();
    // A missing entry compares as different from any image, so this one test covers both a first
    // store and a changed picture.
    if (cache.fetch(serial, key) != image) {
        cache.store(serial, key, image);
    }
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return;
    }
    VBThumbnailKeyObject record(key, serial);
    // One record per key and box is enough: it holds no image data, so a newer picture leaves it
    // as it is.
    if (db->objectForPrimaryKey<VBThumbnailKeyObject>(record.itemID)) {
        return;
    }
    auto st = db->write([&] { db->addOrUpdate(record); });
    if (!st) {
        plat::log("thumbnail key: " + st.error().describe());
    }
}

// --- dropping ---

void VBThumbnailLoader::exactPurge(const std::string& key) {
    // Taken once, so that the cache entries, the record and the file all refer to the same box.
    const std::string serial = currentSerial();
    const std::string name = cacheName(key, serial);
    auto& cache = ImageCache::shared();
    cache.remove(serial, key);
    if (auto db = vbtransfer::defaultDatabase()) {
        auto st = db->write([&] {
            for (const auto& r : db->objects<VBThumbnailKeyObject>()
                                     .where(plat::store::field("itemID") == name)
                                     .all()) {
                db->remove(r);
            }
        });
        if (!st) {
            plat::log("thumbnail key: " + st.error().describe());
        }
    }
    // The loader's own copy lies under the address, not the key; left there, it could bring the
    // old picture back at the next showing.
    cache.remove(serial, ImageLoader::cacheKeyForUrl(pictureThumbnailAddress(key)));
    std::error_code ec;
    // Many thumbnails never had a file, so a failed removal is ignored.
    fs::remove(plat::paths::join(cacheFolder(), name), ec);
}

// Works from the records, since neither the cache nor the hashed file names can be searched by
// path. The prefix must be encoded like the keys; an empty one matches every record of the box.
void VBThumbnailLoader::prefixPurge(const std::string& keyPrefix) {
    const std::string serial = currentSerial();
    auto db = vbtransfer::defaultDatabase();
    if (!db) {
        return;
    }
    auto& cache = ImageCache::shared();
    auto st = db->write([&] {
        for (const auto& r : db->objects<VBThumbnailKeyObject>()
                                 .where(plat::store::field("deviceSerial") == serial)
                                 .all()) {
            // A key shorter than the prefix compares as unequal and is skipped.
            if (r.key.compare(0, keyPrefix.size(), keyPrefix) != 0) {
                continue;
            }
            cache.remove(serial, r.key);
            cache.remove(serial, ImageLoader::cacheKeyForUrl(pictureThumbnailAddress(r.key)));
            std::error_code ec;
            fs::remove(plat::paths::join(cacheFolder(), r.itemID), ec);
            // The record goes last, as its key and itemID are needed to find the cache entries and
            // the file.
            db->remove(r);
        }
    });
    if (!st) {
        plat::log("thumbnail key: " + st.error().describe());
    }
}
