#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/Result.h"

// Small images of pictures and films, for thumbnails. Qt decodes and encodes the pictures
// (PNG, JPEG, and TIFF through the image-formats plugins), libvlc decodes the films; callers
// see only bytes and sizes. Every function may be called on any thread; none keeps state.
namespace plat::media {

enum class ImageFormat { Png, Jpeg, Tiff };

// Errors (kMediaErrorDomain).
inline constexpr const char* kMediaErrorDomain = "plat.media";
inline constexpr long kMediaNotAPicture = 1;   // unreadable or no picture format we know
inline constexpr long kMediaNotAFilm = 2;      // libvlc found no video in it
inline constexpr long kMediaNoFrame = 3;       // no frame came within the time limit
inline constexpr long kMediaEncodeFailed = 4;  // the encoder refused the image

// Width and height of a picture file, read from its header.
Result<std::pair<int, int>> pictureSize(const std::string& path);

// The picture scaled to fit into maxWidth x maxHeight (its aspect kept, never enlarged),
// decoded at the reduced size where the format allows, encoded in `format`.
Result<std::string> pictureThumbnail(const std::string& path, int maxWidth, int maxHeight,
                                     ImageFormat format = ImageFormat::Tiff);

// Encoded picture bytes re-encoded in `format`, scaled like pictureThumbnail.
Result<std::string> scaleImage(std::string_view bytes, int maxWidth, int maxHeight,
                               ImageFormat format);

// The frame at `fraction` of the film's whole seconds (a fifth by default), scaled to fit into
// maxWidth x maxHeight and encoded in `format`. Waits at most `timeoutSeconds` for the frame.
Result<std::string> filmFrame(const std::string& path, int maxWidth, int maxHeight,
                              ImageFormat format = ImageFormat::Tiff, double fraction = 0.2,
                              double timeoutSeconds = 10);

// The application's stand-in pictures for a picture or a film whose own small image cannot be
// made. The program names them once at start-up (a file, or a Qt resource path such as
// ":/images/vid.png"); until then there is none. Process-wide; any thread.
enum class Placeholder { Picture, Film };
void setPlaceholderImage(Placeholder which, const std::string& path);  // "" forgets it
// The stand-in encoded in `format`; an error when none is named or it cannot be read.
Result<std::string> placeholderImage(Placeholder which, ImageFormat format = ImageFormat::Tiff);

}  // namespace plat::media
