/*
 * Brings image bytes into PNG or JPEG form and reports their size in pixels. The leading bytes
 * choose the format, then stb parses the header for width and height. PNG and JPEG input is copied
 * through without decoding its pixels; a GIF goes on to a full decode and is written again as PNG.
 */
#include "tools/image_normalize.h"

// Debian's libstb holds the implementations; these are declarations only.
#include <stb_image.h>
#include <stb_image_write.h>

#include <memory>

#include "base/error.h"
#include "base/strings.h"

namespace quelt::tools {
namespace {

enum class Format { kUnknown, kPNG, kJPEG, kGIF };

// stb also reads BMP, PSD, TGA and others; only the three formats of the image tools are
// recognised, by their leading bytes, before stb sees the data.
Format sniff(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (data.starts_with("\xFF\xD8")) return Format::kJPEG;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Format::kGIF;
  return Format::kUnknown;
}

const char* formatName(Format f) {
  switch (f) {
    case Format::kPNG:
      return "png";
    case Format::kJPEG:
      return "jpeg";
    case Format::kGIF:
      return "gif";
    default:
      return "image";
  }
}

Error decoderError(Format f) {
  // stb keeps only its latest failure reason, so this has to run before another stb call.
  const char* reason = stbi_failure_reason();
  return NewError(std::string(formatName(f)) + ": invalid format" +
                  (reason != nullptr ? std::string(": ") + reason : std::string()));
}

void appendPNG(void* context, void* data, int size) {
  if (size > 0) static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

}  // namespace

Result<NormalizedImage> normalizeImagePPTXData(std::string_view data) {
  const Format format = sniff(data);
  if (format == Format::kUnknown) return NewError("image: unknown format");
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  // stb takes the length as an int, so longer input is presented as its first INT32_MAX bytes.
  const int len =
      data.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(data.size());
  int width = 0, height = 0, channels = 0;
  // The first 12 bytes of a PNG pass sniff but fail here, because the header is cut short.
  if (stbi_info_from_memory(bytes, len, &width, &height, &channels) == 0) {
    return decoderError(format);
  }
  if (format == Format::kPNG) {
    return NormalizedImage{std::string(data), "png", "image/png", width, height};
  }
  if (format == Format::kJPEG) {
    return NormalizedImage{std::string(data), "jpg", "image/jpeg", width, height};
  }
  // A GIF: its first frame, as PNG.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes, len, &width, &height, &channels, 4), stbi_image_free);
  if (!pixels) return decoderError(format);
  std::string png;
  // The decode asked for four channels, so a row takes width * 4 bytes, 20 for a width of 5;
  // channels holds the source's own count.
  if (stbi_write_png_to_func(appendPNG, &png, width, height, 4, pixels.get(), width * 4) == 0) {
    return NewError("png: encoding failed");
  }
  return NormalizedImage{std::move(png), "png", "image/png", width, height};
}

bool isHTTPImageURL(std::string_view ref) {
  const std::string lower = AsciiLower(TrimSpace(ref));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace quelt::tools
