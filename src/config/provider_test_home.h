// Test support for the provider settings tests: a throwaway program home with helpers to place
// config.json and the legacy desktop file. The legacy file's precedence is passed to the code
// under test (LegacyProviderOptions), never set in the environment: other threads read it.
#pragma once

#include <gtest/gtest.h>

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
  }
  void TearDown() override {
    internal::SetUserConfigDirSyncForTest(nullptr);
    RemoveAll(home_).IgnoreError();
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

  std::string home_;
};

inline std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

}  // namespace quelt::config::testing
