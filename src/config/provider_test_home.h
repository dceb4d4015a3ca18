// Test support for the provider settings tests: a throwaway program home with helpers to place
// config.json and the legacy desktop file, and a scoped QUELT_DESKTOP_PROVIDER_FILE_FIRST.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/path.h"
#include "config/provider_store.h"
#include "config/user_config.h"

namespace quelt::config::testing {

class ProviderHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "provider-home-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    home_ = *dir;
    previous_ = LookupEnv(kFileFirstEnv);
    ::unsetenv(kFileFirstEnv);
  }
  void TearDown() override {
    internal::SetUserConfigDirSyncForTest(nullptr);
    if (previous_) {
      ::setenv(kFileFirstEnv, previous_->c_str(), 1);
    } else {
      ::unsetenv(kFileFirstEnv);
    }
    RemoveAll(home_).IgnoreError();
  }

  static void SetFileFirst(const char* value) {
    if (value) {
      ::setenv(kFileFirstEnv, value, 1);
    } else {
      ::unsetenv(kFileFirstEnv);
    }
  }
  void WriteConfig(std::string_view data) {
    ASSERT_FALSE(WriteFile(UserConfigPath(home_), data, 0600));
  }
  void WriteLegacy(std::string_view data) {
    ASSERT_FALSE(WriteFile(DesktopProviderConfigPath(home_), data, 0600));
  }
  // The file's bytes, or nullopt when it does not exist.
  static std::optional<std::string> Read(const std::string& path) {
    Result<std::string> data = ReadFile(path);
    if (!data.ok()) return std::nullopt;
    return *data;
  }
  std::optional<std::string> Config() const { return Read(UserConfigPath(home_)); }
  std::optional<std::string> Legacy() const { return Read(DesktopProviderConfigPath(home_)); }
  UserConfig Load() const {
    Result<UserConfig> doc = LoadUserConfig(home_);
    EXPECT_TRUE(doc.ok()) << doc.err().Message();
    return doc.ok() ? *doc : UserConfig{};
  }

  static constexpr const char* kFileFirstEnv = "QUELT_DESKTOP_PROVIDER_FILE_FIRST";
  std::string home_;
  std::optional<std::string> previous_;
};

inline std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

}  // namespace quelt::config::testing
