/*
 * Runs Compress, CompressDataURL, CompressParts and ResizeNote on images made in memory, so no
 * sample files are needed. Pixels from Picture go through the stb-based PNG and JPEG writers or
 * the hand-written GIF writer, while the header builders produce files whose declared size does
 * not match their data. Results are decoded back to RGBA by Decode, so that reported sizes and
 * colours are checked against what the bytes really hold. Random generators have fixed seeds, so a
 * failure can be repeated.
 */
#include "imageinput/compress.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace quelt::imageinput {
namespace {

using namespace std::string_literals;
using provider::ContentPart;

// Straight-alpha pixels, RGBA or RGB.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 4;
  std::vector<uint8_t> pix;

  // Rows are stored top to bottom without padding, so the pixel offset is y * width + x. There is
  // no bounds check, and the pointer is valid only while pix is not resized.
  const uint8_t* At(int x, int y) const { return &pix[(size_t(y) * width + x) * channels]; }
};

// A smooth gradient with optional noise of the given amplitude on every colour channel: PNG
// compresses noise badly, JPEG handles small noise well.
Image Picture(int width, int height, int channels, int noise = 0, uint32_t seed = 1) {
  Image img{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
  std::mt19937 rng(seed);
  // Each colour channel gets its own draw from [-noise, noise]. With noise 0 the generator is not
  // used at all, which leaves a pure gradient that compresses very well.
  std::uniform_int_distribution<int> dist(-noise, noise);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &img.pix[(size_t(y) * width + x) * channels];
      // Red grows with x and green with y, so a test can tell from a colour where a pixel came
      // from. At width 1000 the last column gets 999 * 255 / 1000 = 254.
      const int base[3] = {x * 255 / width, y * 255 / height, 128};
      // The sum can leave 0..255 near the ends of the gradient; without the clamp the cast would
      // wrap a dark pixel to a bright one.
      for (int c = 0; c < 3; ++c)
        p[c] = uint8_t(std::clamp(base[c] + (noise ? dist(rng) : 0), 0, 255));
      if (channels == 4) p[3] = 255;
    }
  }
  return img;
}

// Write callback for stb: context is the output string. An encoder may deliver its output in
// several pieces, so each call appends rather than assigns.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

std::string PNG(const Image& img) {
  std::string out;
  // The last argument is the row stride in bytes, which equals width * channels because rows have
  // no padding.
  EXPECT_TRUE(stbi_write_png_to_func(&Append, &out, img.width, img.height, img.channels,
                                     img.pix.data(), img.width * img.channels));
  return out;
}

std::string JPEG(const Image& img, int quality) {
  std::string out;
  EXPECT_TRUE(stbi_write_jpg_to_func(&Append, &out, img.width, img.height, img.channels,
                                     img.pix.data(), quality));
  return out;
}

// A GIF (global 256-colour palette) whose frames each fill the screen with one palette index.
// The LZW stream sends a clear code every 250 literals so its code width stays at 9 bits.
std::string GIF(int width, int height, const std::vector<uint8_t>& frames) {
  // GIF stores 16-bit numbers low byte first: 2100 is 0x0834 and is written as 34 08.
  auto le16 = [](std::string& s, int v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
  };
  std::string g = "GIF89a";
  le16(g, width);
  le16(g, height);
  // Screen flags announcing the 256-entry global palette, then background index and aspect ratio.
  // The s suffix keeps the two zero bytes, which a plain C string would lose.
  g += "\xF7\x00\x00"s;
  // Palette entry i is (i, 255 - i, i / 2), so a decoded colour identifies its index: 10 gives
  // (10, 245, 5).
  for (int i = 0; i < 256; ++i) {
    g += char(i);
    g += char(255 - i);
    g += char(i / 2);
  }
  for (uint8_t index : frames) {
    g += ',';
    le16(g, 0);
    le16(g, 0);
    le16(g, width);
    le16(g, height);
    // No local palette and no interlacing. The next byte is the minimum code size 8, which makes
    // 256 the clear code, 257 the end code and 9 bits the first code width.
    g += '\0';
    g += '\x08';
    std::string lzw;
    uint32_t acc = 0;
    int bits = 0;
    // Packs 9-bit codes starting from the lowest bit, keeping fewer than 8 leftover bits in acc
    // between calls. From empty, code 256 emits 00 and leaves one set bit; literal 10 then makes
    // acc 1 + (10 << 1) = 21, emits 15 hex and leaves two bits.
    auto put = [&](int code) {
      acc |= uint32_t(code) << bits;
      for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) lzw += char(acc & 0xFF);
    };
    const int64_t n = int64_t(width) * height;
    for (int64_t i = 0; i < n; ++i) {
      // Also true for i = 0, so the stream opens with a clear code. After a clear, 250 literals
      // add 249 table entries from 258 to 506, short of the 512 at which codes would need 10 bits.
      if (i % 250 == 0) put(256);
      put(index);
    }
    put(257);
    // The end code rarely finishes on a byte boundary; the remaining bits go out in one last byte
    // padded with zeros.
    if (bits > 0) lzw += char(acc & 0xFF);
    // GIF image data is cut into sub-blocks of at most 255 bytes, each after its length byte. The
    // zero written after the loop is the empty block that ends the frame.
    for (size_t at = 0; at < lzw.size(); at += 255) {
      const std::string block = lzw.substr(at, 255);
      g += char(block.size());
      g += block;
    }
    g += '\0';
  }
  g += ';';
  return g;
}

// Asks stb for 4 channels whatever the file holds, so JPEG pixels come back with alpha 255 and
// callers can always index four bytes. A failed decode gives a 0x0 image, which then fails the
// callers' size comparisons.
Image Decode(std::string_view data) {
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pix(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), int(data.size()), &w, &h,
                            &comp, 4),
      &stbi_image_free);
  if (!pix) return {};
  return Image{w, h, 4, std::vector<uint8_t>(pix.get(), pix.get() + size_t(w) * h * 4)};
}

// Bit-by-bit form of the CRC that PNG chunks carry. The mask 0u - (crc & 1) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t CRC32(std::string_view s) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : s) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// PNG integers are stored high byte first: 3000 becomes 00 00 0B B8.
std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG signature and a well-formed IHDR (8-bit RGB) declaring the size, then `tail`.
std::string PNGHeader(uint32_t width, uint32_t height, std::string_view tail = "") {
  const std::string chunk = "IHDR" + BE32(width) + BE32(height) + "\x08\x02\x00\x00\x00"s;
  // The length 13 counts only the IHDR fields, while the CRC covers the chunk type as well, which
  // is why chunk begins with the type. A correct CRC leaves the declared size as the thing under
  // test.
  return "\x89PNG\r\n\x1a\n"s + BE32(13) + chunk + BE32(CRC32(chunk)) + std::string(tail);
}

// A real JPEG whose start-of-frame declares another size.
std::string JPEGDeclaring(uint16_t width, uint16_t height) {
  std::string jpeg = JPEG(Picture(16, 16, 3), 90);
  // From the marker there are two marker bytes, two length bytes and one precision byte, so the
  // height is at offset 5 and the width follows at 7, both high byte first.
  const size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(height >> 8);
  jpeg[sof + 6] = char(height);
  jpeg[sof + 7] = char(width >> 8);
  jpeg[sof + 8] = char(width);
  return jpeg;
}

// The flag byte is zero, so there is no global palette and the tail begins right after the 13-byte
// header.
std::string GIFHeader(uint16_t width, uint16_t height, std::string_view tail = "") {
  return "GIF89a"s + char(width) + char(width >> 8) + char(height) + char(height >> 8) +
         "\x00\x00\x00"s + std::string(tail);
}

constexpr int64_t kMiB = kSizeLimit;

TEST(CompressTest, WithinLimitsIsUnchanged) {
  const std::string png = PNG(Picture(1500, 1000, 3));
  ASSERT_LE(int64_t(png.size()), kMiB);
  // The made-up MIME type must come back as given, which shows that an unchanged image keeps the
  // caller's type instead of one found from its bytes. The sizes are filled in all the same.
  const Result r = Compress(png, "image/x-custom");
  EXPECT_EQ(r, (Result{png, "image/x-custom", 1500, 1000, 1500, 1000, false}));
  EXPECT_FALSE(r.Resized());
}

TEST(CompressTest, OversizeSideIsScaledEvenWhenTheEncodingGrows) {
  // A coarse JPEG: re-encoding at quality 85 makes the smaller image a larger file.
  const std::string jpeg = JPEG(Picture(3000, 1000, 3, 40), 10);
  ASSERT_LE(int64_t(jpeg.size()), kMiB);
  const Result r = Compress(jpeg, "image/jpeg");
  ASSERT_TRUE(r.Changed);
  EXPECT_EQ(r.MIME, "image/jpeg");
  // The longer side exceeds the limit, so the scaled image must be returned even though it costs
  // more bytes than the input. The new height is 1000 * 2000 / 3000 = 666, truncated.
  EXPECT_GT(r.Data.size(), jpeg.size());
  EXPECT_EQ((std::array{r.Width, r.Height, r.OriginalWidth, r.OriginalHeight}),
            (std::array{2000, 666, 3000, 1000}));
  EXPECT_TRUE(r.Resized());
  const Image out = Decode(r.Data);
  EXPECT_EQ((std::array{out.width, out.height}), (std::array{2000, 666}));
  EXPECT_EQ(ResizeNote(r),
            "[Image downscaled for model input from 3000x1000 to 2000x666; multiply coordinates "
            "by 1.500 to map them to the original.]");
}

TEST(CompressTest, PortraitPNGStaysPNG) {
  const Result r = Compress(PNG(Picture(1000, 3000, 4)), "image/png");
  ASSERT_TRUE(r.Changed);
  EXPECT_EQ(r.MIME, "image/png");
  EXPECT_EQ((std::array{r.Width, r.Height}), (std::array{666, 2000}));
  const Image out = Decode(r.Data);
  ASSERT_EQ((std::array{out.width, out.height}), (std::array{666, 2000}));
  // The gradient survives scaling: the right edge is brighter in red than the left.
  EXPECT_GT(out.At(660, 1000)[0], 240);
  // Column 5 covers source columns near 7, where red is about 1, and column 660 covers those near
  // 991, where it is about 252. A mirrored or transposed result would fail one of the two checks.
  EXPECT_LT(out.At(5, 1000)[0], 10);
  // The factor here matches the width ratio, 1000 / 666 = 1.502; the height ratio would print as
  // 1.500.
  EXPECT_EQ(ResizeNote(r),
            "[Image downscaled for model input from 1000x3000 to 666x2000; multiply coordinates "
            "by 1.502 to map them to the original.]");
}

TEST(CompressTest, LargeFileIsReencodedUnderTheLimit) {
  const std::string png = PNG(Picture(1200, 1200, 3, 12));
  // Guards the premise: if the noise stopped inflating the PNG, Compress would have no reason to
  // re-encode and the checks below would test nothing.
  ASSERT_GT(int64_t(png.size()), 2 * kMiB);
  const Result r = Compress(png, "image/png");
  ASSERT_TRUE(r.Changed);
  EXPECT_LE(int64_t(r.Data.size()), kMiB);
  // PNG cannot hold this noise under the limit; a JPEG at full size can.
  EXPECT_EQ(r.MIME, "image/jpeg");
  EXPECT_EQ((std::array{r.Width, r.Height, r.OriginalWidth, r.OriginalHeight}),
            (std::array{1200, 1200, 1200, 1200}));
  // Changed and Resized are separate: new bytes at the same pixel size count as changed but not as
  // resized.
  EXPECT_FALSE(r.Resized());
  const Image out = Decode(r.Data);
  EXPECT_EQ((std::array{out.width, out.height}), (std::array{1200, 1200}));
}

TEST(CompressTest, TransparencyBecomesWhiteInJPEG) {
  // Left half fully transparent red, right half noisy enough that PNG stays above the limit.
  Image img = Picture(2400, 1200, 4, 24);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width / 2; ++x) {
      uint8_t* p = &img.pix[(size_t(y) * img.width + x) * 4];
      // Red under zero alpha is invisible but still stored. It would show up in the JPEG if alpha
      // were simply dropped, and fail the green and blue checks below.
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
    }
  }
  const Result r = Compress(PNG(img), "image/png");
  ASSERT_TRUE(r.Changed);
  ASSERT_EQ(r.MIME, "image/jpeg");
  const Image out = Decode(r.Data);
  ASSERT_EQ((std::array{out.width, out.height}), (std::array{r.Width, r.Height}));
  // Positions are taken from the result's size because the search may settle on a smaller pass.
  // The last point stays 20 pixels left of the middle, and the threshold is 245 rather than 255,
  // to leave room for JPEG error near the noisy half.
  const std::vector<std::pair<int, int>> transparent = {
      {0, 0}, {r.Width / 4, r.Height / 2}, {r.Width / 2 - 20, r.Height - 1}};
  for (auto [x, y] : transparent) {
    const uint8_t* p = out.At(x, y);
    EXPECT_GE(p[0], 245) << x << "," << y;
    EXPECT_GE(p[1], 245) << x << "," << y;
    EXPECT_GE(p[2], 245) << x << "," << y;
  }
}

TEST(CompressTest, GIFFirstFrameBecomesPNG) {
  // The frames use different palette entries, so taking the second one would show (200, 55, 100).
  // Averaging a solid colour leaves it as it is and PNG is lossless, hence the exact comparison.
  // The height is 10 * 2000 / 2100 = 9.
  const std::string gif = GIF(2100, 10, {10, 200});
  const Result r = Compress(gif, "image/gif");
  ASSERT_TRUE(r.Changed);
  EXPECT_EQ(r.MIME, "image/png");
  EXPECT_EQ((std::array{r.Width, r.Height}), (std::array{2000, 9}));
  const Image out = Decode(r.Data);
  ASSERT_EQ((std::array{out.width, out.height}), (std::array{2000, 9}));
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1999, 8}}) {
    EXPECT_EQ(std::vector<uint8_t>(out.At(x, y), out.At(x, y) + 4),
              (std::vector<uint8_t>{10, 245, 5, 255}));
  }
}

// Inputs that must come back untouched, with the sizes given: unreadable or hostile data
// (sizes 0), and images refused before decoding (their declared sizes).
TEST(CompressTest, UnreadableAndRefusedInputsPassThrough) {
  // At 3000 pixels wide the whole file would be downscaled, so the truncated case cannot pass
  // merely by being within the limits.
  const std::string real_png = PNG(Picture(3000, 10, 3, 30));
  struct Case {
    const char* name;
    std::string data;
    int width;
    int height;
  };
  // The reported size tells a refusal from a failed decode: 8001x8000 is over the pixel limit and
  // keeps its declared size, while 8000x8000 goes to the decoder, fails on the garbage and reports
  // 0x0. The largest GIF declares 4,294,836,225 pixels, more than a signed 32-bit product can
  // hold. The 2 MiB fillers put unsupported formats over the byte limit too.
  const std::vector<Case> cases = {
      {"empty", "", 0, 0},
      {"text", "hello, world", 0, 0},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00"s + std::string(2 * kMiB, 'x'), 0, 0},
      {"bmp is not read", "BM" + std::string(2 * kMiB, '\0'), 0, 0},
      {"png signature only", "\x89PNG\r\n\x1a\n", 0, 0},
      {"png header cut inside IHDR", PNGHeader(3000, 10).substr(0, 20), 0, 0},
      {"png zero width", PNGHeader(0, 10), 0, 0},
      {"png zero height", PNGHeader(10, 0), 0, 0},
      {"png side beyond any decoder", PNGHeader(0x7FFFFFFF, 0x7FFFFFFF), 0, 0},
      {"png 81 Mpx is never decoded", PNGHeader(9000, 9000), 9000, 9000},
      {"png just over the pixel limit", PNGHeader(8001, 8000, "garbage"), 8001, 8000},
      {"png at the pixel limit: decoded, fails", PNGHeader(8000, 8000, "garbage"), 0, 0},
      {"png truncated image data", real_png.substr(0, real_png.size() / 2), 0, 0},
      {"png header without data", PNGHeader(2500, 2500), 0, 0},
      {"jpeg marker only", "\xFF\xD8", 0, 0},
      {"jpeg cut after its header", JPEGDeclaring(3000, 1000).substr(0, 200), 0, 0},
      {"jpeg 81 Mpx is never decoded", JPEGDeclaring(9000, 9000), 9000, 9000},
      {"jpeg zero width", JPEGDeclaring(0, 3000), 0, 0},
      {"gif signature only", "GIF89a", 0, 0},
      {"gif zero size", GIFHeader(0, 0, ",;"), 0, 0},
      {"gif 4 Gpx declared", GIFHeader(65535, 65535, ";"), 65535, 65535},
      {"gif without frames", GIFHeader(3000, 10, ";"), 0, 0},
  };
  for (const Case& c : cases) {
    const Result r = Compress(c.data, "image/whatever");
    EXPECT_EQ(r, (Result{c.data, "image/whatever", c.width, c.height, c.width, c.height, false}))
        << c.name;
  }
}

// Cut and corrupted images may decode or not; either way nothing crashes, an unchanged result
// is the input itself, and a changed one decodes to the size it reports.
TEST(CompressTest, DamagedImagesNeverCrash) {
  // Each seed is 2100 pixels wide, so one that still decodes at that width has to be scaled and
  // re-encoded, taking the damaged data through the full path.
  const std::vector<std::string> seeds = {PNG(Picture(2100, 3, 4, 50)),
                                          JPEG(Picture(2100, 3, 3, 50), 80), GIF(2100, 3, {1, 2})};
  std::mt19937 rng(7);
  for (const std::string& seed : seeds) {
    std::vector<std::string> damaged;
    // Cuts at about a hundred evenly spaced lengths, starting with the empty string. The minimum
    // step of 1 keeps the loop moving for seeds shorter than 97 bytes.
    for (size_t n = 0; n < seed.size(); n += std::max<size_t>(1, seed.size() / 97)) {
      damaged.push_back(seed.substr(0, n));
    }
    for (int i = 0; i < 150; ++i) {
      std::string d = seed;
      // Overwrites one to four bytes, depending on i, at random positions. A position may be drawn
      // twice.
      for (int k = 0; k < 1 + i % 4; ++k) d[rng() % d.size()] = char(rng());
      damaged.push_back(std::move(d));
    }
    for (const std::string& d : damaged) {
      const Result r = Compress(d, "image/x");
      if (!r.Changed) {
        EXPECT_EQ(r.Data, d);
        continue;
      }
      const Image out = Decode(r.Data);
      EXPECT_EQ((std::array{out.width, out.height}), (std::array{r.Width, r.Height}));
    }
  }
}

TEST(CompressDataURLTest, OnlyBase64ImageURLsAreTouched) {
  const std::string small = PNG(Picture(20, 10, 3));
  const std::string b64 = base64::StdEncoding.EncodeToString(small);
  struct Case {
    const char* name;
    std::string url;
    Result image;
  };
  const Result small_result{small, "image/png", 20, 10, 20, 10, false};
  // URLs that cannot be split or decoded give an empty image result. QUJD decodes to ABC, which is
  // no image, so its bytes and type are reported with zero sizes. QUI lacks its padding and is
  // rejected as bad base64.
  const std::vector<Case> cases = {
      {"text/plain", "data:text/plain;base64," + b64, {}},
      {"no ;base64", "data:image/png," + b64, {}},
      {"no comma", "data:image/png;base64", {}},
      {"not a data url", "https://example.com/a.png", {}},
      {"empty MIME", "data:;base64," + b64, {}},
      {"bad base64", "data:image/png;base64,@@@@", {}},
      {"unpadded base64", "data:image/png;base64,QUI", {}},
      {"base64 of no image", "data:image/png;base64,QUJD", {"ABC", "image/png"}},
      {"image within limits", "data:image/png;base64," + b64, small_result},
      {"the declared MIME is kept",
       "data:image/webp;base64," + b64,
       {small, "image/webp", 20, 10, 20, 10, false}},
  };
  for (const Case& c : cases) {
    const DataURLCompression out = CompressDataURL(c.url);
    EXPECT_EQ(out.URL, c.url) << c.name;
    EXPECT_EQ(out.Image, c.image) << c.name;
    EXPECT_FALSE(out.Changed) << c.name;
  }
}

TEST(CompressDataURLTest, ChangedImageGetsANewURL) {
  const std::string png = PNG(Picture(2500, 50, 3));
  const DataURLCompression out =
      CompressDataURL("data:image/png;base64," + base64::StdEncoding.EncodeToString(png));
  ASSERT_TRUE(out.Changed);
  EXPECT_EQ(out.Image.MIME, "image/png");
  // The new URL must carry exactly the bytes and type reported in Image, so the two cannot drift
  // apart. The height is 50 * 2000 / 2500 = 40.
  EXPECT_EQ("data:image/png;base64," + base64::StdEncoding.EncodeToString(out.Image.Data), out.URL);
  EXPECT_EQ((std::array{out.Image.Width, out.Image.Height}), (std::array{2000, 40}));
}

std::string DataURL(const std::string& data) {
  return "data:image/png;base64," + base64::StdEncoding.EncodeToString(data);
}

TEST(CompressPartsTest, NothingChangedReturnsTheSameList) {
  std::vector<ContentPart> parts = {
      {.Type = "text", .Text = "look"},
      {.Type = "image_url", .ImageURL = provider::ImageURL{DataURL(PNG(Picture(30, 30, 3)))}},
      {.Type = "image_url", .ImageURL = provider::ImageURL{"https://example.com/huge.png"}},
      // Not an image part, however big its text.
      {.Type = "text", .Text = DataURL(PNG(Picture(2500, 10, 3)))},
      {.Type = "image_url"},
  };
  // Both the copy and the buffer address have to be taken before the move, which leaves parts
  // without its contents.
  const std::vector<ContentPart> copy = parts;
  const ContentPart* storage = parts.data();
  const std::vector<ContentPart> out = CompressParts(std::move(parts));
  // Moving a vector hands over its buffer, so an equal address shows that the list was passed
  // through and not rebuilt.
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out, copy);
  EXPECT_TRUE(CompressParts({}).empty());
}

TEST(CompressPartsTest, ChangedImageIsReplacedAndNotedWhenResized) {
  const provider::CacheControl cache{"ephemeral", "5m"};
  const std::string resized = DataURL(PNG(Picture(2500, 100, 3)));
  // Same pixel size, smaller encoding: only the encoding changes.
  const std::string reencoded = DataURL(PNG(Picture(1200, 1200, 3, 12)));
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> types;
  };
  // A resized image is followed directly by its note, ahead of the next part, so the note cannot
  // be read as describing another image. A re-encoded one keeps its coordinates and gets no note.
  const std::vector<Case> cases = {
      {"resized", resized, {"text", "image_url", "text", "image_url"}},
      {"re-encoded only", reencoded, {"text", "image_url", "image_url"}},
  };
  for (const Case& c : cases) {
    const std::vector<ContentPart> in = {
        {.Type = "text", .Text = "before"},
        {.Type = "image_url",
         .Text = "caption",
         .ImageURL = provider::ImageURL{c.url, "high"},
         .CacheControl = cache},
        {.Type = "image_url", .ImageURL = provider::ImageURL{"https://example.com/x.png"}},
    };
    const std::vector<ContentPart> out = CompressParts(in);
    std::vector<std::string> types;
    for (const ContentPart& p : out) types.push_back(p.Type);
    ASSERT_EQ(types, c.types) << c.name;
    EXPECT_EQ(out.front(), in[0]) << c.name;
    EXPECT_EQ(out.back(), in[2]) << c.name;
    // Index 1 holds in both cases because a note goes after its image. The caption, detail and
    // cache control must survive the replacement of the URL.
    const ContentPart& image = out[1];
    EXPECT_EQ(image.Text, "caption") << c.name;
    EXPECT_EQ(image.CacheControl, cache) << c.name;
    ASSERT_TRUE(image.ImageURL.has_value()) << c.name;
    EXPECT_EQ(image.ImageURL->Detail, "high") << c.name;
    // The expected URL comes from compressing the same input on its own, which relies on the
    // encoders giving equal bytes for equal input.
    const DataURLCompression direct = CompressDataURL(c.url);
    ASSERT_TRUE(direct.Changed) << c.name;
    EXPECT_EQ(image.ImageURL->URL, direct.URL) << c.name;
    if (direct.Image.Resized()) {
      EXPECT_EQ(out[2].Text, ResizeNote(direct.Image)) << c.name;
    }
  }
}

TEST(ResizeNoteTest, Factor) {
  Result r;
  r.Changed = true;
  // Only the sizes are set, so the note has to be built from them alone: 4000 / 1500 = 2.6667 is
  // printed with three decimals as 2.667.
  r.OriginalWidth = 4000, r.OriginalHeight = 3000, r.Width = 1500, r.Height = 1125;
  EXPECT_EQ(ResizeNote(r),
            "[Image downscaled for model input from 4000x3000 to 1500x1125; multiply coordinates "
            "by 2.667 to map them to the original.]");
}

}  // namespace
}  // namespace quelt::imageinput
