#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/media/ImageLoader.h"

// A view that shows the small picture of one browser row: a grid item or a list cell. The
// views implement it; they may be reused for another row at any time, and the loader reads
// their present row again when a download ends.
class VBThumbnailView {
  public:
    virtual ~VBThumbnailView() = default;
    // The box folder of the row shown now ("currentPath") and the row's file name.
    virtual std::string thumbnailFolderPath() const = 0;
    virtual std::string thumbnailFileName() const = 0;
    // Show encoded picture bytes (PNG), or the stand-in of a picture or a film.
    virtual void showThumbnail(const std::string& image) = 0;
    virtual void showPlaceholder(plat::media::Placeholder which) = 0;

  private:
    friend class VBThumbnailLoader;
    uint64_t thumbnailTicket_ = 0;                      // the loader's last request for it
    plat::media::ImageLoader::Handle thumbnailLoad_{};  // its picture load, cancelled on reuse
};

// Which view asks: they differ in when the cache ends the work and in the film address.
enum class VBThumbnailViewKind { GridItem, ListCell };

// The thumbnails of box files in the browsers: where they come from (the box's picture and
// film thumbnails, or the whole picture when the box has none), where they are kept, and how
// renames, moves and deletes drop them.
//
// A thumbnail has one key, the box path percent-encoded (VBStringEncodeTool::stringEncode). It
// lives in the shared image cache under that key, scoped by the box's serial number (two boxes
// with equal paths keep two images); in the cache folder "velTemp" in Documents as the file
// named by its cache name (MD5 of "<key>_<serial>") when it was downloaded as a file; and as a
// VBThumbnailKeyObject record of the default database.
//
// Thread: main thread only; results arrive in the views on the main thread. One instance per
// application context (sharedInstance()).
class VBThumbnailLoader {
  public:
    static VBThumbnailLoader& sharedInstance();
    // Removes the partial files an earlier run left in the cache folder.
    VBThumbnailLoader();
    ~VBThumbnailLoader();

    // A row was set up in `view` (its folder and file name as the view now shows them): a
    // picture or film row starts its thumbnail, any other row does nothing. False when the
    // row is neither; a folder is neither, whatever its name ends in.
    bool showRow(const std::shared_ptr<VBThumbnailView>& view, VBThumbnailViewKind kind,
                 bool isFolder = false);
    void showPicture(const std::shared_ptr<VBThumbnailView>& view, VBThumbnailViewKind kind);
    void showFilm(const std::shared_ptr<VBThumbnailView>& view, VBThumbnailViewKind kind);

    // --- names and addresses, for the parts that move and drop thumbnails ---
    // The key of a box path; "<folder>/<name>" for a row.
    static std::string keyForPath(const std::string& boxPath);
    // MD5 (lower-case hex) of "<key>_<serial>": the record's itemID and the file name.
    static std::string cacheName(const std::string& key, const std::string& serial);
    // "velTemp" in Documents.
    static std::string cacheFolder();
    // Addresses with the present base URL, token and box. The image cache keeps what the
    // loader delivered under plat::media::ImageLoader::cacheKeyForUrl of the picture address.
    static std::string pictureThumbnailAddress(const std::string& key);
    static std::string filmThumbnailAddress(const std::string& key, VBThumbnailViewKind kind);
    static std::string wholePictureAddress(const std::string& key);
    // The current box's serial number.
    static std::string currentSerial();

    // --- dropping ---
    // Drops the thumbnail of one key of the current box: the cache entries under the key and
    // under its picture address, the record and the file.
    void exactPurge(const std::string& key);
    // Drops every thumbnail of the current box whose key begins with `keyPrefix` (plain text
    // prefix: "/a/pic" also takes "/a/picture.jpg").
    void prefixPurge(const std::string& keyPrefix);

    // Requests and downloads still running.
    size_t pending() const { return loader_.pending(); }

  private:
    void pictureFallback(const std::shared_ptr<VBThumbnailView>& view, uint64_t ticket,
                         const std::string& key, const std::string& serial);
    void checkDownloaded(const std::weak_ptr<VBThumbnailView>& view, const std::string& file,
                         plat::media::Placeholder placeholder);
    void keep(const std::string& key, const std::string& serial, const std::string& image);

    plat::media::ImageLoader& loader_;
    uint64_t nextTicket_ = 0;
};
