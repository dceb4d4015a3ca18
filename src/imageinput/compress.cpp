/*
 * Re-encodes images that are too large in bytes or in side length, and hands everything else back
 * as it came. CompressDataURL and CompressParts both go through CompressDataURLView, which unpacks
 * the Base64 and calls Compress. From there CompressOrThrow reads the size from the header,
 * decodes to premultiplied RGBA and lets RunPasses try encodings through StbEncoders. Failures
 * travel as empty optionals or exceptions and end as an unchanged result.
 */
#include "imageinput/compress.h"

// Debian's libstb already holds the implementations; these are declarations only.
#include <stb_image.h>
#include <stb_image_write.h>

#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "imageinput/passes.h"

namespace quelt::imageinput {
namespace {

// GIF is only an input format here; the encoders write PNG and JPEG.
enum class Format { kUnknown, kPNG, kJPEG, kGIF };

// Only these formats are read; stb would also accept BMP, TGA, PSD and others, which are passed
// on unchanged.
Format Sniff(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (data.starts_with("\xFF\xD8")) return Format::kJPEG;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Format::kGIF;
  return Format::kUnknown;
}

const stbi_uc* Bytes(std::string_view data) {
  return reinterpret_cast<const stbi_uc*>(data.data());
}

// Collects stb writer output. The callback runs inside C code, so nothing may be thrown through
// it: an allocation failure is recorded and reported as a failed encoding.
struct Sink {
  std::string out;
  bool failed = false;

  static void Write(void* context, void* data, int size) {
    auto* sink = static_cast<Sink*>(context);
    // After one lost piece the output would have a gap, so all later pieces are ignored too.
    if (sink->failed || size < 0) return;
    try {
      sink->out.append(static_cast<const char*>(data), size_t(size));
    } catch (...) {
      sink->failed = true;
    }
  }
};

// The encoders handed to RunPasses. An empty optional means that the encoding failed.
class StbEncoders final : public Encoders {
 public:
  std::optional<std::string> PNG(const Pixels& image) override {
    // The factors are widened before multiplying, so the pixel count is not limited to the range
    // of int.
    const size_t n = size_t(image.width) * size_t(image.height);
    bool opaque = true;
    // Reads the fourth byte of each pixel, so the image must have four channels. The scan stops at
    // the first pixel that is not opaque.
    for (size_t i = 0; i < n && opaque; ++i) opaque = image.pix[i * 4 + 3] == 255;
    // PNG stores straight alpha; an opaque image needs no alpha channel at all.
    const int channels = opaque ? 3 : 4;
    std::vector<uint8_t> straight(n * size_t(channels));
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* in = &image.pix[i * 4];
      uint8_t* out = &straight[i * size_t(channels)];
      const unsigned a = in[3];
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication with rounding: colour 64 at alpha 128 gives (16320 + 64) /
        // 128 = 128. Alpha 0 is handled apart to avoid dividing by zero, and the cap covers a
        // colour value above its alpha.
        out[c] = a == 255 ? in[c]
                 : a == 0 ? 0
                          : static_cast<uint8_t>(std::min(255u, (in[c] * 255u + a / 2) / a));
      }
      if (!opaque) out[3] = in[3];
    }
    Sink sink;
    // The callback cannot report an error to stb, so sink.failed is checked besides the writer's
    // own result.
    if (!stbi_write_png_to_func(&Sink::Write, &sink, image.width, image.height, channels,
                                straight.data(), image.width * channels) ||
        sink.failed) {
      return std::nullopt;
    }
    return std::move(sink.out);
  }

  std::optional<std::string> JPEG(const Pixels& image, int quality) override {
    Sink sink;
    // The pixels go out as they are, with the image's own channel count; no premultiplication is
    // undone here.
    if (!stbi_write_jpg_to_func(&Sink::Write, &sink, image.width, image.height, image.channels,
                                image.pix.data(), quality) ||
        sink.failed) {
      return std::nullopt;
    }
    return std::move(sink.out);
  }
};

// Lets unique_ptr release stb's buffer with stb's own function on every way out of Decode.
struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// Decodes to premultiplied RGBA, or nullopt when the data does not decode to the expected size.
std::optional<Pixels> Decode(std::string_view data, int width, int height) {
  int w = 0, h = 0, comp = 0;
  // Asks for four channels whatever the file holds; comp receives the file's own count and is not
  // used. The cast to int relies on the size check in CompressOrThrow.
  std::unique_ptr<stbi_uc, StbFree> decoded(
      stbi_load_from_memory(Bytes(data), int(data.size()), &w, &h, &comp, 4));
  // The caller plans the target from the size in the header, so a decoded image of another size is
  // refused.
  if (!decoded || w != width || h != height) return std::nullopt;
  Pixels pixels{w, h, 4, {}};
  pixels.pix.assign(decoded.get(), decoded.get() + size_t(w) * size_t(h) * 4);
  Premultiply(pixels.pix);
  return pixels;
}

Result Unchanged(std::string data, std::string_view mime, int width, int height) {
  return Result{std::move(data), std::string(mime), width, height, width, height, false};
}

// Compresses what the caller owns; every exception (allocation of a large image) is left to the
// caller, which turns it into "unchanged".
Result CompressOrThrow(std::string& data, std::string_view mime) {
  const Format format = Sniff(data);
  int width = 0, height = 0, comp = 0;
  // stb takes the length as an int, so longer input is turned away before the casts. A size of 0
  // by 0 in the result marks an image that could not be read.
  if (format == Format::kUnknown || data.size() > size_t(INT_MAX) ||
      !stbi_info_from_memory(Bytes(data), int(data.size()), &width, &height, &comp) || width <= 0 ||
      height <= 0) {
    return Unchanged(std::move(data), mime, 0, 0);
  }
  const bool oversize_side = width > kMaxSide || height > kMaxSide;
  // Both limits are inclusive: exactly 1 MiB at 2000 by 2000 is left alone. The pixel product is
  // taken in 64 bits, as 50000 by 50000 would not fit in an int.
  if ((int64_t(data.size()) <= kSizeLimit && !oversize_side) ||
      int64_t{width} * int64_t{height} > kDecodeLimitPixels) {
    return Unchanged(std::move(data), mime, width, height);
  }
  // data is given away only in the return statements, so if decoding or a pass throws, Compress
  // still holds the input.
  std::optional<Pixels> pixels = Decode(data, width, height);
  if (!pixels) return Unchanged(std::move(data), mime, 0, 0);

  StbEncoders encoders;
  std::optional<Encoded> best =
      RunPasses(*pixels, format != Format::kJPEG, TargetSize(width, height), encoders);
  // A new encoding must normally be smaller in bytes. When a side was too long it is taken even if
  // it is larger, because the side limit matters then.
  if (best && (best->data.size() < data.size() || oversize_side)) {
    return Result{std::move(best->data),
                  std::move(best->mime),
                  best->width,
                  best->height,
                  width,
                  height,
                  true};
  }
  return Unchanged(std::move(data), mime, width, height);
}

// The data URL work without copying the URL when nothing changes (url is empty then).
DataURLCompression CompressDataURLView(std::string_view url) {
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return {};
  std::string_view header = url.substr(0, comma);
  if (!header.starts_with("data:") || !header.ends_with(";base64")) return {};
  // Cuts "data:" (5 characters) and ";base64" (7), which leaves the MIME type:
  // "data:image/png;base64" becomes "image/png".
  header.remove_prefix(5);
  header.remove_suffix(7);
  if (!header.starts_with("image/")) return {};
  // The namespace is spelled out because Result alone means this module's struct.
  quelt::Result<std::string> decoded = base64::StdEncoding.DecodeString(url.substr(comma + 1));
  if (!decoded.ok()) return {};
  Result result = Compress(std::move(*decoded), header);
  if (!result.Changed) return {{}, std::move(result), false};
  std::string out =
      "data:" + result.MIME + ";base64," + base64::StdEncoding.EncodeToString(result.Data);
  return {std::move(out), std::move(result), true};
}

}  // namespace

bool Result::Resized() const {
  return Changed && (Width != OriginalWidth || Height != OriginalHeight);
}

Result Compress(std::string data, std::string_view mime) {
  // stb reports a failed allocation as a decode failure; our own buffers throw instead.
  try {
    return CompressOrThrow(data, mime);
  } catch (const std::exception&) {
  }
  return Unchanged(std::move(data), mime, 0, 0);
}

DataURLCompression CompressDataURL(std::string url) {
  DataURLCompression out = CompressDataURLView(url);
  // The URL is moved only now, since the work above read it through a view.
  if (!out.Changed) out.URL = std::move(url);
  return out;
}

std::vector<provider::ContentPart> CompressParts(std::vector<provider::ContentPart> parts) {
  // Stays empty until the first image changes, so a list without changes is returned without
  // building a second one.
  std::optional<std::vector<provider::ContentPart>> changed;
  for (size_t i = 0; i < parts.size(); ++i) {
    provider::ContentPart& part = parts[i];
    if (part.Type == "image_url" && part.ImageURL) {
      DataURLCompression c = CompressDataURLView(part.ImageURL->URL);
      if (c.Changed) {
        if (!changed) {
          changed.emplace();
          changed->reserve(parts.size() + 1);
          // Moves over the parts before this one; the current part is added below, which keeps the
          // order.
          for (size_t j = 0; j < i; ++j) changed->push_back(std::move(parts[j]));
        }
        provider::ContentPart image;
        image.Type = std::move(part.Type);
        image.Text = std::move(part.Text);
        image.CacheControl = std::move(part.CacheControl);
        // Only the URL is new. The detail setting and the other fields move over from the old
        // part.
        image.ImageURL = provider::ImageURL{std::move(c.URL), std::move(part.ImageURL->Detail)};
        changed->push_back(std::move(image));
        if (c.Image.Resized()) {
          changed->push_back(provider::ContentPart{.Type = "text", .Text = ResizeNote(c.Image)});
        }
        continue;
      }
    }
    if (changed) changed->push_back(std::move(part));
  }
  if (!changed) return parts;
  return std::move(*changed);
}

std::string ResizeNote(const Result& result) {
  // One factor serves both axes and comes from the widths: 3000 reduced to 2000 gives 1.500. A
  // width of 0 gives 0 instead of a division by zero.
  const double factor = result.Width > 0 ? double(result.OriginalWidth) / result.Width : 0;
  return Sprintf(
      "[Image downscaled for model input from %dx%d to %dx%d; multiply coordinates by %.3f to map "
      "them to the original.]",
      result.OriginalWidth, result.OriginalHeight, result.Width, result.Height, factor);
}

}  // namespace quelt::imageinput
