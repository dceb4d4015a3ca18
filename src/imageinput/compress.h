// Shrinks images before they are sent to a model: an image whose file is larger than 1 MiB or
// whose longer side exceeds 2000 pixels is re-encoded (PNG or JPEG, scaled down where needed) so
// that it fits those limits where possible. Nothing here fails: whatever cannot be read, decoded
// or improved is passed on unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::imageinput {

// An encoding larger than this is shrunk.
inline constexpr int64_t kSizeLimit = 1 << 20;
// A side longer than this is scaled down to it.
inline constexpr int kMaxSide = 2000;
// Images with more pixels than this are never decoded.
inline constexpr int64_t kDecodeLimitPixels = 64'000'000;
// Passes stop once the longer side of the target is at most this.
inline constexpr int kMinLongestSide = 400;
// JPEG qualities tried in order within one pass.
inline constexpr std::array<int, 4> kJPEGQualities = {85, 75, 60, 45};

inline constexpr std::string_view kMIMEPNG = "image/png";
inline constexpr std::string_view kMIMEJPEG = "image/jpeg";

// The outcome of one compression.
struct Result {
  // The encoded image: the input unchanged when nothing was done.
  std::string Data;
  // "image/png" or "image/jpeg" after a change; otherwise the MIME type the caller gave.
  std::string MIME;
  // Pixel size of Data (0 when the input cannot be read as an image).
  int Width = 0;
  int Height = 0;
  // Pixel size of the input (0 when the input cannot be read as an image).
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  // Data is a new encoding.
  bool Changed = false;

  // Changed, and the pixel size differs from the input's.
  bool Resized() const;

  friend bool operator==(const Result&, const Result&) = default;
};

// Compresses one encoded image (PNG, JPEG or the first frame of a GIF; anything else is returned
// unchanged). `mime` is reported back when nothing changes.
Result Compress(std::string data, std::string_view mime);

// What CompressDataURL gives.
struct DataURLCompression {
  // A new data URL when Changed; otherwise the given one.
  std::string URL;
  // Empty when the URL is not a Base64 image data URL.
  Result Image;
  bool Changed = false;
};

// Compresses the image of a "data:image/...;base64,..." URL. Any other URL comes back unchanged
// with an empty result.
DataURLCompression CompressDataURL(std::string url);

// Compresses every "image_url" part holding a data URL. A part whose pixel size changed is
// followed by a "text" part with its ResizeNote. When no image changes, the given list itself is
// returned (moved, not copied).
std::vector<provider::ContentPart> CompressParts(std::vector<provider::ContentPart> parts);

// Tells the model how to map coordinates in the scaled image back to the original.
std::string ResizeNote(const Result& result);

}  // namespace quelt::imageinput
