/*
 * Checks that loadWorktrees gives an empty map for an empty path or a missing, unparsable or
 * non-object file, and otherwise keeps just the entries with string values.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "frontend/tui/model.h"

namespace quelt::tui {
namespace {

TEST(Worktrees, TheFileIsReadWhereItCanBe) {
  Result<std::string> made = MkdirTemp(TempDir(), "worktrees-*");
  ASSERT_TRUE(made.ok());
  std::string dir = *made;
  std::string path = filepath::Join(dir, "tui_worktrees.json");
  const std::pair<const char*, std::map<std::string, std::string>> cases[] = {
      {"", {}},
      {"not json", {}},
      {"[\"/a\"]", {}},
      {R"({"chat_1": "/w/feat", "chat_2": 3, "chat_3": "/w/feat", "chat_4": null})",
       {{"chat_1", "/w/feat"}, {"chat_3", "/w/feat"}}},
  };
  EXPECT_TRUE(loadWorktrees(filepath::Join(dir, "missing.json")).empty());
  EXPECT_TRUE(loadWorktrees("").empty());
  for (const auto& [text, want] : cases) {
    // WriteFile returns an error value, so false means success. Stopping on failure avoids
    // checking the previous case's content.
    ASSERT_FALSE(WriteFile(path, text, 0644));
    EXPECT_EQ(loadWorktrees(path), want) << text;
  }
  (void)RemoveAll(dir);
}

}  // namespace
}  // namespace quelt::tui
