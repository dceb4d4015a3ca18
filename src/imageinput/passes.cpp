/*
 * Turns full-size RGBA pixels into the smallest encoding it can find under a byte limit. RunPasses
 * drives the work: it scales the source to the current target, tries PNG and then JPEG on a white
 * background, and shrinks the target until something fits or the image is small enough. The
 * scaling and compositing steps expect colour already multiplied by alpha, so Premultiply has to
 * run on straight-alpha pixels first.
 */
#include "imageinput/passes.h"

#include <algorithm>

#include "imageinput/compress.h"

namespace quelt::imageinput {

PixelSize TargetSize(int width, int height) {
  if (width <= kMaxSide && height <= kMaxSide) return {width, height};
  // The products need 64 bits: 16777216 * 2000 is far beyond int.
  const int64_t w = width;
  const int64_t h = height;
  if (h > w) return {static_cast<int>(std::max<int64_t>(1, w * kMaxSide / h)), kMaxSide};
  return {kMaxSide, static_cast<int>(std::max<int64_t>(1, h * kMaxSide / w))};
}

PixelSize ShrinkSize(PixelSize size) {
  auto shrink = [](int side) {
    return static_cast<int>(std::max<int64_t>(1, int64_t{side} * 3 / 4));
  };
  return {shrink(size.width), shrink(size.height)};
}

// Rounds to the nearest value, so 100 at alpha 128 becomes 12927 / 255 = 50. No colour ends up
// above its alpha, which CompositeOnWhite relies on.
void Premultiply(std::vector<uint8_t>& rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c)
      rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

Pixels Downscale(const Pixels& src, int width, int height) {
  if (src.width == width && src.height == height) return src;
  Pixels dst{width, height, 4, {}};
  dst.pix.resize(size_t(width) * size_t(height) * 4);
  const int64_t sw = src.width;
  const int64_t sh = src.height;
  // The source columns each destination column covers, computed once for all rows.
  std::vector<std::pair<int64_t, int64_t>> cols(static_cast<size_t>(width));
  for (int64_t x = 0; x < width; ++x) {
    const int64_t x0 = sw * x / width;
    // The end is exclusive and at least x0 + 1, so a block is never empty and the division by n
    // below is safe from zero even when enlarging.
    cols[size_t(x)] = {x0, std::max(sw * (x + 1) / width, x0 + 1)};
  }
  uint8_t* out = dst.pix.data();
  for (int64_t y = 0; y < height; ++y) {
    const int64_t y0 = sh * y / height;
    const int64_t y1 = std::max(sh * (y + 1) / height, y0 + 1);
    for (const auto& [x0, x1] : cols) {
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int64_t sy = y0; sy < y1; ++sy) {
        const uint8_t* p = src.pix.data() + size_t((sy * sw + x0) * 4);
        for (int64_t sx = x0; sx < x1; ++sx, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      const uint64_t n = uint64_t((y1 - y0) * (x1 - x0));
      // Adding n / 2 rounds to nearest: 60 and 91 average to (151 + 1) / 2 = 76.
      for (int c = 0; c < 4; ++c) *out++ = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return dst;
}

Pixels CompositeOnWhite(const Pixels& src) {
  Pixels dst{src.width, src.height, 3, {}};
  dst.pix.resize(size_t(src.width) * size_t(src.height) * 3);
  const uint8_t* in = src.pix.data();
  uint8_t* out = dst.pix.data();
  for (size_t i = 0, n = size_t(src.width) * size_t(src.height); i < n; ++i, in += 4, out += 3) {
    // Premultiplied colour means c <= a, so c + 255 - a stays within a byte.
    const int white = 255 - in[3];
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::min(255, in[c] + white));
  }
  return dst;
}

std::optional<Encoded> RunPasses(const Pixels& src, bool try_png, PixelSize target,
                                 Encoders& encoders) {
  std::optional<Encoded> best;
  auto offer = [&](std::string data, std::string_view mime, PixelSize size) {
    // A tie keeps the earlier encoding, which has at least as many pixels.
    if (best && data.size() >= best->data.size()) return;
    best = Encoded{std::move(data), std::string(mime), size.width, size.height};
  };
  auto fits = [&] { return best && int64_t(best->data.size()) <= kSizeLimit; };
  for (;;) {
    // Every pass scales from the full-size image, so errors do not accumulate.
    Pixels scaled;
    const bool same = target.width == src.width && target.height == src.height;
    if (!same) scaled = Downscale(src, target.width, target.height);
    const Pixels& image = same ? src : scaled;
    if (try_png) {
      if (std::optional<std::string> png = encoders.PNG(image))
        offer(std::move(*png), kMIMEPNG, target);
    }
    if (!fits()) {
      const Pixels opaque = CompositeOnWhite(image);
      for (int quality : kJPEGQualities) {
        std::optional<std::string> jpeg = encoders.JPEG(opaque, quality);
        // A failure ends only this pass's qualities; a smaller target tries JPEG again.
        if (!jpeg) break;
        // Read before the move below empties the string.
        const bool small = int64_t(jpeg->size()) <= kSizeLimit;
        offer(std::move(*jpeg), kMIMEJPEG, target);
        if (small) break;
      }
    }
    // Tested after encoding, so even a tiny target gets one full pass.
    if (fits() || std::max(target.width, target.height) <= kMinLongestSide) break;
    target = ShrinkSize(target);
  }
  return best;
}

}  // namespace quelt::imageinput
