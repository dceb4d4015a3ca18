/*
 * Tests the size arithmetic, pixel operations and pass sequence without real codecs. Small images
 * with hand-computed bytes pin the rounding, and FakeEncoders lets a table decide how large each
 * encoding is while logging the attempts. Comparing that log with the expected one checks the
 * order of passes and qualities as well as the winner.
 */
#include "imageinput/passes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "imageinput/compress.h"

namespace quelt::imageinput {
namespace {

TEST(PassesTest, TargetAndShrinkSizes) {
  struct Case {
    PixelSize in;
    PixelSize target;
  };
  // For 100000x3 the short side would be 3 * 2000 / 100000 = 0 and is raised to 1. In the last row
  // 16777216 * 2000 is 33,554,432,000, which needs 64-bit products.
  const std::vector<Case> cases = {
      {{1500, 1000}, {1500, 1000}},          // within the limit
      {{2000, 2000}, {2000, 2000}},          // exactly at the limit
      {{3000, 1000}, {2000, 666}},           // landscape, truncating
      {{1000, 3000}, {666, 2000}},           // portrait
      {{3000, 3000}, {2000, 2000}},          // square counts as landscape
      {{2001, 1}, {2000, 1}},                //
      {{100000, 3}, {2000, 1}},              // a side never reaches 0
      {{3, 100000}, {1, 2000}},              //
      {{16777216, 16777216}, {2000, 2000}},  // no overflow in the products
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetSize(c.in.width, c.in.height), c.target) << c.in.width << "x" << c.in.height;
  }
  // 666 * 3 / 4 is 499.5 and truncates to 499. A side of 1 stays 1, so repeated shrinking never
  // yields an empty image.
  EXPECT_EQ(ShrinkSize({2000, 666}), (PixelSize{1500, 499}));
  EXPECT_EQ(ShrinkSize({3, 2}), (PixelSize{2, 1}));
  EXPECT_EQ(ShrinkSize({1, 1}), (PixelSize{1, 1}));
}

TEST(PassesTest, PremultiplyAndCompositeOnWhite) {
  struct Case {
    std::vector<uint8_t> straight;
    std::vector<uint8_t> premultiplied;
    std::vector<uint8_t> on_white;
  };
  const std::vector<Case> cases = {
      {{10, 20, 30, 255}, {10, 20, 30, 255}, {10, 20, 30}},      // opaque: untouched
      {{255, 0, 0, 0}, {0, 0, 0, 0}, {255, 255, 255}},           // transparent red is white
      {{255, 0, 100, 128}, {128, 0, 50, 128}, {255, 127, 177}},  // half covered
      {{255, 255, 255, 1}, {1, 1, 1, 1}, {255, 255, 255}},       //
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pix = c.straight;
    // Compositing takes premultiplied input, so it runs on the result of this call. In the half
    // covered case 255, 0, 100 becomes 128, 0, 50, and adding 255 - 128 = 127 gives 255, 127, 177.
    Premultiply(pix);
    EXPECT_EQ(pix, c.premultiplied);
    EXPECT_EQ(CompositeOnWhite(Pixels{1, 1, 4, pix}).pix, c.on_white);
  }
}

TEST(PassesTest, DownscaleAveragesCoveredBlocksWithRounding) {
  struct Case {
    const char* name;
    Pixels src;
    PixelSize to;
    std::vector<uint8_t> want;
  };
  // In the first case the blue pair 1 and 2 averages 1.5 and the alpha pair 9 and 10 averages 9.5;
  // they round up to 2 and 10. In the last, four pixels sum to 25, and (25 + 2) / 4 gives 6.
  const std::vector<Case> cases = {
      {"halve a row, mean rounds half up",
       {4, 1, 4, {0, 10, 1, 255, 1, 20, 2, 255, 100, 0, 0, 9, 200, 0, 0, 10}},
       {2, 1},
       {1, 15, 2, 255, 150, 0, 0, 10}},
      // 3 columns into 2: column 0 covers [0,1), column 1 covers [1,3).
      {"uneven blocks",
       {3, 1, 4, {30, 0, 0, 0, 60, 0, 0, 0, 91, 0, 0, 0}},
       {2, 1},
       {30, 0, 0, 0, 76, 0, 0, 0}},
      {"2x2 into 1x1",
       {2, 2, 4, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 13, 13, 13, 13}},
       {1, 1},
       {6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    const Pixels out = Downscale(c.src, c.to.width, c.to.height);
    EXPECT_EQ(out.width, c.to.width) << c.name;
    EXPECT_EQ(out.height, c.to.height) << c.name;
    EXPECT_EQ(out.pix, c.want) << c.name;
  }
}

// Encoders whose output sizes a case decides, recording every attempt.
class FakeEncoders final : public Encoders {
 public:
  // Returns the encoding size, or -1 for a failure; quality is 0 for PNG.
  using SizeFn = std::function<int64_t(int width, int quality)>;
  explicit FakeEncoders(SizeFn size) : size_(std::move(size)) {}

  std::optional<std::string> PNG(const Pixels& image) override {
    // RunPasses must hand PNG the image with its alpha and JPEG the three-channel composite; the
    // matching check in JPEG covers the other half.
    EXPECT_EQ(image.channels, 4);
    return Encode(image, 0);
  }
  std::optional<std::string> JPEG(const Pixels& image, int quality) override {
    EXPECT_EQ(image.channels, 3);
    return Encode(image, quality);
  }

  std::vector<std::string> log;

 private:
  std::optional<std::string> Encode(const Pixels& image, int quality) {
    EXPECT_EQ(image.pix.size(), size_t(image.width) * image.height * image.channels);
    // Logged before the size is asked for, so failed attempts appear too. A PNG attempt carries
    // quality 0 and reads like png0@900x900.
    log.push_back(
        Sprintf("%s%d@%dx%d", quality ? "jpeg" : "png", quality, image.width, image.height));
    const int64_t n = size_(image.width, quality);
    if (n < 0) return std::nullopt;
    // RunPasses looks only at the length, so filler of the requested size stands for a real
    // encoding.
    return std::string(size_t(n), quality ? 'j' : 'p');
  }

  SizeFn size_;
};

constexpr int64_t kMiB = kSizeLimit;

TEST(PassesTest, PassSequences) {
  // Takes the qualities from kJPEGQualities, so these expectations follow the list if it changes.
  // Sources are square, hence one side for both dimensions.
  auto all_jpeg = [](int w) {
    std::vector<std::string> out;
    for (int q : kJPEGQualities) out.push_back(Sprintf("jpeg%d@%dx%d", q, w, w));
    return out;
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    int side;  // square source, already at its target size
    bool try_png;
    FakeEncoders::SizeFn size;
    std::vector<std::string> log;
    std::optional<std::string> best;  // "mime size side"
  };
  // When nothing fits, the sides go 2000, 1500, 1125, 843, 632, 474, 355, and the winner is
  // 1048576 + 355 * 100 + 45 = 1084121 bytes, from the last pass at quality 45. In the failing
  // JPEG case both PNGs are 2 MiB, so the one at 500 stays best. Sizes in the failing and limit
  // cases use kMiB, while the expected strings spell out the numbers.
  const std::vector<Case> cases = {
      {"png fits at once: no jpeg",
       1200,
       true,
       [](int, int q) { return q ? kMiB : kMiB / 2; },
       {"png0@1200x1200"},
       "image/png 524288 1200"},
      {"png exactly at the limit fits",
       1200,
       true,
       [](int, int q) { return q ? 1 : kMiB; },
       {"png0@1200x1200"},
       "image/png 1048576 1200"},
      {"jpeg qualities until one fits, over three passes", 1200, true,
       [](int w, int q) -> int64_t {
         if (!q) return 2 * kMiB;
         return w <= 675 && q <= 60 ? 900 * 1024 : kMiB + 1000 + q;
       },
       concat({{"png0@1200x1200"},
               all_jpeg(1200),
               {"png0@900x900"},
               all_jpeg(900),
               {"png0@675x675", "jpeg85@675x675", "jpeg75@675x675", "jpeg60@675x675"}}),
       "image/jpeg 921600 675"},
      {"nothing fits: seven passes from 2000, smallest wins", 2000, false,
       [](int w, int q) { return kMiB + w * 100 + q; },
       concat({all_jpeg(2000), all_jpeg(1500), all_jpeg(1125), all_jpeg(843), all_jpeg(632),
               all_jpeg(474), all_jpeg(355)}),
       "image/jpeg 1084121 355"},
      {"a failed jpeg ends that pass's qualities; an equal png does not replace best",
       500,
       true,
       [](int w, int q) -> int64_t { return q == 75 ? -1
                                            : q     ? 3 * kMiB
                                                    : 2 * kMiB; },
       {"png0@500x500", "jpeg85@500x500", "jpeg75@500x500", "png0@375x375", "jpeg85@375x375",
        "jpeg75@375x375"},
       "image/png 2097152 500"},
      {"every encoding fails",
       420,
       true,
       [](int, int) -> int64_t { return -1; },
       {"png0@420x420", "jpeg85@420x420", "png0@315x315", "jpeg85@315x315"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The fill of 200 includes alpha, so no colour exceeds its alpha and the pixels are valid
    // premultiplied input.
    const Pixels src{c.side, c.side, 4, std::vector<uint8_t>(size_t(c.side) * c.side * 4, 200)};
    FakeEncoders encoders(c.size);
    // The target equals the source size, so the first pass encodes the source itself and scaling
    // starts with the second.
    const std::optional<Encoded> best = RunPasses(src, c.try_png, {c.side, c.side}, encoders);
    EXPECT_EQ(encoders.log, c.log) << c.name;
    std::optional<std::string> got;
    if (best) {
      EXPECT_EQ(best->width, best->height) << c.name;
      got = Sprintf("%s %d %d", best->mime, best->data.size(), best->width);
    }
    // When no encoding succeeded got stays empty, and comparing optionals lets the same line check
    // that case.
    EXPECT_EQ(got, c.best) << c.name;
  }
}

}  // namespace
}  // namespace quelt::imageinput
