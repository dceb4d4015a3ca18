/*
 * Checks image normalisation and the image address test against small inputs built in memory. The
 * format test encodes a PNG and a JPEG with stb and expects the same bytes back, then decodes the
 * PNG made from a GIF to see which frame it holds. Input in other formats, or cut short, has to
 * fail.
 */
#include "tools/image_normalize.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

namespace quelt::tools {
namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

std::string encoded(bool png, int w, int h) {
  // Three bytes a pixel, all of one value: a 5 by 3 image takes 45 bytes, with rows of 15.
  std::vector<unsigned char> rgb(static_cast<size_t>(w * h * 3), 0x80);
  std::string out;
  if (png) {
    stbi_write_png_to_func(append, &out, w, h, 3, rgb.data(), w * 3);
  } else {
    stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90);
  }
  return out;
}

// A 1x1 animated GIF of two frames: red, then blue.
std::string animatedGIF() {
  // The lengths are passed because the literals contain NUL bytes, where a string built from the
  // pointer alone would end.
  const std::string frame_head = std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8) +
                                 std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
  return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
         std::string("\xFF\x00\x00\x00\x00\xFF", 6) + frame_head +
         std::string("\x02\x02\x44\x01\x00", 5) + frame_head +
         std::string("\x02\x02\x4C\x01\x00", 5) + ";";
}

TEST(ImageNormalizeTest, Formats) {
  const std::string png = encoded(true, 5, 3);
  Result<NormalizedImage> p = normalizeImagePPTXData(png);
  ASSERT_TRUE(p.ok()) << p.err().Message();
  EXPECT_EQ(p->data, png);
  EXPECT_EQ(p->ext, "png");
  EXPECT_EQ(p->mediaType, "image/png");
  EXPECT_EQ(p->width, 5);
  EXPECT_EQ(p->height, 3);

  const std::string jpeg = encoded(false, 7, 2);
  Result<NormalizedImage> j = normalizeImagePPTXData(jpeg);
  ASSERT_TRUE(j.ok()) << j.err().Message();
  EXPECT_EQ(j->data, jpeg);
  EXPECT_EQ(j->ext, "jpg");
  EXPECT_EQ(j->mediaType, "image/jpeg");
  EXPECT_EQ(j->width, 7);
  EXPECT_EQ(j->height, 2);

  // The GIF's first frame, as a PNG.
  Result<NormalizedImage> g = normalizeImagePPTXData(animatedGIF());
  ASSERT_TRUE(g.ok()) << g.err().Message();
  EXPECT_EQ(g->ext, "png");
  EXPECT_EQ(g->mediaType, "image/png");
  EXPECT_EQ(g->width, 1);
  EXPECT_EQ(g->height, 1);
  // Four channels are requested, so index 0 is red and index 2 is blue however the PNG stores its
  // pixels.
  int w = 0, h = 0, n = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(g->data.data()),
                                          static_cast<int>(g->data.size()), &w, &h, &n, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(pixels[0], 0xFF);  // red, not the second frame's blue
  EXPECT_EQ(pixels[2], 0x00);
  stbi_image_free(pixels);

  // BMP, WebP (which stb reads or not) and broken data fail at the header.
  for (const std::string& other :
       {std::string("BM\x3A\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14),
        std::string("RIFF\x1A\x00\x00\x00WEBPVP8 ", 16), std::string("not an image")}) {
    Result<NormalizedImage> r = normalizeImagePPTXData(other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "image: unknown format");
  }
  // Twelve bytes keep the whole PNG signature, so this gets past the format check and fails in
  // stb's header parse. The message is left unchecked, as part of it is stb's own text.
  EXPECT_FALSE(normalizeImagePPTXData(png.substr(0, 12)).ok());
}

TEST(ImageNormalizeTest, HTTPImageURL) {
  // Covers trimming, upper case and a bare scheme: only the prefix counts, so no host is needed.
  for (const char* yes : {"https://x/a.png", " HTTPS://X ", "http://h", "http://"}) {
    EXPECT_TRUE(isHTTPImageURL(yes)) << yes;
  }
  // "http:relative" has the right scheme but lacks the two slashes.
  for (const char* no : {"data:image/png;base64,AA", "ws/a.png", "ftp://h/a", "http:relative", "",
                         "file:///a.png"}) {
    EXPECT_FALSE(isHTTPImageURL(no)) << no;
  }
}

}  // namespace
}  // namespace quelt::tools
