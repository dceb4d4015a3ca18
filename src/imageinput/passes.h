// The pixel work behind Compress, kept apart from the codecs so that the pass sequence can be
// driven by fake encoders: target sizes, area-average downscaling, compositing onto white and
// the search for the smallest encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt::imageinput {

// An 8-bit image, rows top to bottom without padding. With 4 channels the colour is
// premultiplied by alpha; with 3 it is opaque RGB.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::vector<uint8_t> pix;
};

struct PixelSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size the first pass aims at: the longer side brought down to kMaxSide (a square counts as
// landscape), or the input size when no side exceeds it.
PixelSize TargetSize(int width, int height);

// The next pass's size: both sides times 3/4, truncating, at least 1.
PixelSize ShrinkSize(PixelSize size);

// Turns straight-alpha RGBA into premultiplied RGBA in place.
void Premultiply(std::vector<uint8_t>& rgba);

// Area-average scaling of a premultiplied RGBA image (each destination pixel is the rounded
// mean of the source block it covers). Same size returns a copy.
Pixels Downscale(const Pixels& src, int width, int height);

// Opaque RGB of a premultiplied RGBA image laid over white.
Pixels CompositeOnWhite(const Pixels& src);

// The encoders a pass uses. Each returns nullopt when encoding fails.
class Encoders {
 public:
  virtual ~Encoders() = default;
  // `image` is premultiplied RGBA.
  virtual std::optional<std::string> PNG(const Pixels& image) = 0;
  // `image` is opaque RGB.
  virtual std::optional<std::string> JPEG(const Pixels& image, int quality) = 0;
};

struct Encoded {
  std::string data;
  std::string mime;
  int width = 0;
  int height = 0;
};

// Runs passes from `target` down, each scaling `src` afresh, and returns the smallest encoding
// seen (nullopt when every encoding failed). PNG is tried only when `try_png`; JPEG whenever
// nothing below kSizeLimit has been found yet. Passes end once an encoding fits kSizeLimit or the
// target's longer side is at most kMinLongestSide.
std::optional<Encoded> RunPasses(const Pixels& src, bool try_png, PixelSize target,
                                 Encoders& encoders);

}  // namespace quelt::imageinput
