// The permission mode read from the desktop settings, as a table.
#include <gtest/gtest.h>

#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

// A settings source that gives one fixed result on each read, either a text or an error.
class Settings : public DesktopSettingsSource {
 public:
  explicit Settings(Result<std::string> mode) : mode_(std::move(mode)) {}
  Result<std::string> PermissionMode() override { return mode_; }

 private:
  Result<std::string> mode_;
};

// Modes are compared exactly, so "Full" falls back to "confirm" just as an empty or unreadable
// value does. Web mode gives "confirm" even where "full" is stored.
TEST(PermissionModeTest, FromTheSettings) {
  struct Case {
    bool web;
    std::optional<Result<std::string>> stored;  // none: no desktop store
    std::string want;
  } cases[] = {
      {false, Result<std::string>("full"), "full"},
      {false, Result<std::string>("readonly"), "readonly"},
      {false, Result<std::string>("confirm"), "confirm"},
      {false, Result<std::string>("Full"), "confirm"},
      {false, Result<std::string>(""), "confirm"},
      {false, Result<std::string>(NewError("settings unreadable")), "confirm"},
      {false, std::nullopt, "confirm"},
      {true, Result<std::string>("full"), "confirm"},
  };
  for (const auto& c : cases) {
    // Stays null for a case without a store, which is how the function is told that there are no
    // settings.
    std::unique_ptr<Settings> s;
    if (c.stored) s = std::make_unique<Settings>(*c.stored);
    EXPECT_EQ(permissionModeFromSettings(c.web, s.get()), c.want)
        << (c.stored && c.stored->ok() ? **c.stored : "<none>");
  }
}

}  // namespace
}  // namespace quelt::appserver
