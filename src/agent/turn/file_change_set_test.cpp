/*
 * Checks the two forms of a new id, the choice between a kept and a new id, and the three outcomes
 * of attaching: opened set, plain collector, unchanged context. The random reader and the default
 * log output are shared beyond a single test, so the tests that replace them put another back
 * before they finish. The attach tests work in a fresh temporary home whose workspace and session
 * folders the fixture creates first.
 */
#include "agent/turn/file_change_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "testutil/temp_home.h"
#include "tools/file_change_set.h"

namespace quelt::agent {
namespace {

using Params = std::map<std::string, json::RawMessage>;

// "files_" followed by digits of the given set only, count of them when count is positive.
bool IDForm(std::string_view id, std::string_view digits, size_t count) {
  if (!id.starts_with("files_")) return false;
  id.remove_prefix(6);
  // A count of 0 accepts any length but zero, which the clock form needs because its number of
  // digits is not fixed.
  if (id.empty() || (count > 0 && id.size() != count)) return false;
  return id.find_first_not_of(digits) == std::string_view::npos;
}
bool RandomForm(std::string_view id) { return IDForm(id, "0123456789abcdef", 16); }

TEST(FileChangeSetIDTest, RandomAndClockForms) {
  EXPECT_TRUE(RandomForm(newFileChangeSetID()));
  RandomReader previous =
      SetRandomReaderForTesting([](char*, size_t) { return NewError("no randomness"); });
  const std::string fallback = newFileChangeSetID();
  // Put back before the check, so that later ids are random again whatever its outcome.
  SetRandomReaderForTesting(previous);
  EXPECT_TRUE(IDForm(fallback, "0123456789", 0)) << fallback;
}

TEST(SetUserTurnFileChangeSetTest, Cases) {
  struct Case {
    const char* name;
    Params params;
    bool continuation;
    std::string want_id;  // "" for a new id
  } cases[] = {
      {"continuation keeps the trimmed id",
       {{"file_change_set_id", json::RawMessage("\" files_1 \"")}},
       true,
       "files_1"},
      {"continuation with an empty id",
       {{"file_change_set_id", json::RawMessage("\"  \"")}},
       true,
       ""},
      {"continuation with a non-string id",
       {{"file_change_set_id", json::RawMessage("42")}},
       true,
       ""},
      {"continuation without parameters", {}, true, ""},
      {"a new turn ignores a given id",
       {{"file_change_set_id", json::RawMessage("\"files_1\"")}},
       false,
       ""},
  };
  for (Case& c : cases) {
    const std::string id = setUserTurnFileChangeSet(c.params, c.continuation);
    if (c.want_id.empty()) {
      EXPECT_TRUE(RandomForm(id)) << c.name << ": " << id;
    } else {
      EXPECT_EQ(id, c.want_id) << c.name;
    }
    EXPECT_EQ(c.params["file_change_set_id"].bytes, "\"" + id + "\"") << c.name;
    // Has to precede the operator[] below, which would insert the missing key and make contains
    // true.
    EXPECT_EQ(c.params.contains("file_change_set_continuation"), c.continuation) << c.name;
    if (c.continuation) {
      EXPECT_EQ(c.params["file_change_set_continuation"].bytes, "true") << c.name;
    }
  }
}

class AttachFileChangeSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    // MkdirAll returns an error that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(MkdirAll(home_->Join("workspace")));
    ASSERT_FALSE(MkdirAll(home_->Join("session")));
  }
  std::unique_ptr<testutil::TempHome> home_;
};

TEST_F(AttachFileChangeSetTest, OpensTheSetInTheSessionFolder) {
  // The blanks around the id must reach neither the set's ID nor its state path.
  Context ctx = attachFileChangeSet(Background(), home_->Join("session"), " files_abc ",
                                    home_->Join("workspace"));
  std::shared_ptr<tools::FileChangeSet> set = tools::FileChangeSetFromContext(ctx);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->ID(), "files_abc");
  EXPECT_EQ(set->StatePath(), tools::FileChangeSetStatePath(home_->Join("session"), "files_abc"));
}

TEST_F(AttachFileChangeSetTest, FallsBackToPlainTrackingWithOneWarning) {
  std::string logged;
  // The lambda holds a reference to logged, so the output has to be switched away before that
  // string goes out of scope.
  log::Default().SetOutput([&logged](std::string_view line) { logged += line; });
  const std::string missing_root = home_->Join("no-such-workspace");
  Context ctx =
      attachFileChangeSet(Background(), home_->Join("session"), "files_abc", missing_root);
  // A blank id goes to the collector without an attempt to open, so it adds no warning to the one
  // from the missing root.
  Context no_id = attachFileChangeSet(Background(), home_->Join("session"), " ", missing_root);
  log::Default().SetOutput(2);
  EXPECT_EQ(tools::FileChangeSetFromContext(ctx), nullptr);
  tools::RecordEditedFile(ctx, home_->Join("no-such-workspace/a.txt"), "A");
  EXPECT_EQ(tools::EditedFiles(ctx).size(), 1u);
  tools::RecordEditedFile(no_id, home_->Join("no-such-workspace/a.txt"), "A");
  EXPECT_EQ(tools::EditedFiles(no_id).size(), 1u);
  const std::string warning = "file change set unavailable; falling back to explicit edits";
  ASSERT_NE(logged.find(warning), std::string::npos) << logged;
  // The search resumes one character past the first match, so npos proves the warning was logged
  // once.
  EXPECT_EQ(logged.find(warning, logged.find(warning) + 1), std::string::npos) << logged;

  Context cancelled_parent = Background();
  auto [cancelled, cancel] = WithCancel(cancelled_parent);
  cancel();
  Context unchanged =
      attachFileChangeSet(cancelled, home_->Join("session"), "files_abc", missing_root);
  EXPECT_EQ(tools::FileChangeSetFromContext(unchanged), nullptr);
  // With neither a set nor a collector in the context, the recorded edit has nowhere to go, and
  // the list stays empty.
  tools::RecordEditedFile(unchanged, home_->Join("no-such-workspace/a.txt"), "A");
  EXPECT_TRUE(tools::EditedFiles(unchanged).empty());
}

}  // namespace
}  // namespace quelt::agent
