// Test helpers for attachment tests: a temporary folder with real files in it, and images made
// with stb. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testutil/temp_home.h"

namespace quelt::agent::testing {

// A PNG of the given size, a plain grey.
inline std::string MakePNG(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 0x7f);
  std::string png;
  EXPECT_TRUE(stbi_write_png_to_func(
      [](void* out, void* data, int size) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
      },
      &png, width, height, 3, pixels.data(), width * 3));
  return png;
}

// A fresh folder per test, removed afterwards.
class AttachmentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    home_ = std::move(*home);
  }

  std::string Path(std::string_view rel) const { return home_->Join(rel); }

  // Writes data at rel (parents created) and returns the full path.
  std::string Write(std::string_view rel, std::string_view data) {
    std::string path = Path(rel);
    EXPECT_FALSE(MkdirAll(filepath::Dir(path)));
    EXPECT_FALSE(WriteFile(path, data));
    return path;
  }

  std::string Mkdir(std::string_view rel) {
    std::string path = Path(rel);
    EXPECT_FALSE(MkdirAll(path));
    return path;
  }

  std::string Fifo(std::string_view rel) {
    std::string path = Path(rel);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  std::unique_ptr<testutil::TempHome> home_;
};

}  // namespace quelt::agent::testing
