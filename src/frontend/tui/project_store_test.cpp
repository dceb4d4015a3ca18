/*
 * Checks that the chat's project store and the desktop's own functions work on the same data: a
 * project made on the desktop side is listed by the chat, and a session the chat binds or removes
 * is read back through the desktop.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "desktop/projects.h"
#include "desktop/store.h"
#include "frontend/tui/tui.h"

namespace quelt::tui {
namespace {

TEST(ProjectStore, TheChatSeesAndBindsTheDesktopsProjects) {
  Result<std::string> home = MkdirTemp("", "tui-projects-*");
  ASSERT_TRUE(home.ok());
  Result<desktop::Project> made =
      desktop::CreateProject(desktop::NewStore(*home), "Thesis", "", "", "");
  ASSERT_TRUE(made.ok()) << made.err().Message();

  std::unique_ptr<ProjectStore> store = OpenProjectStore(*home);
  Result<std::vector<Project>> list = store->ListProjectsIncludingHidden();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, made->ID);
  EXPECT_EQ((*list)[0].Title, "Thesis");

  ASSERT_TRUE(store->AddProjectSession(made->ID, "session_1").ok());
  // A new desktop store is opened for the read, so the session must have reached the home and not
  // just the chat's object.
  Result<std::vector<desktop::Project>> stored = desktop::ListProjects(desktop::NewStore(*home));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[0].SessionIDs.value_or(std::vector<std::string>{}),
            std::vector<std::string>{"session_1"});
  EXPECT_FALSE(store->AddProjectSession("missing", "session_2").ok());
  // An Error is true when it holds a failure, so false means the removal worked.
  EXPECT_FALSE(store->RemoveSessionFromProjects("session_1"));
  EXPECT_TRUE(desktop::ListProjects(desktop::NewStore(*home))
                  ->at(0)
                  .SessionIDs.value_or(std::vector<std::string>{})
                  .empty());
  RemoveAll(*home).IgnoreError();
}

}  // namespace
}  // namespace quelt::tui
