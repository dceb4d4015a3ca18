/*
 * Tests the project list end to end on a real store in a temporary home. The tests create, merge,
 * hide, update and delete projects, then check both the returned records and the raw text of
 * projects.json, which shows whether a call wrote anything. The last part starts child processes
 * of this same test binary beside threads, to prove that concurrent creation loses no project.
 */
#include "desktop/projects.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/self_process.h"

namespace quelt::desktop {
namespace {

using List = std::vector<std::string>;

// The session list of one project, as stored.
std::optional<List> findSessions(const Store& s, const std::string& id) {
  // Unset and empty session lists both come back as an empty list, so nullopt means that reading
  // failed or the project is absent. Dereferencing the result is right only for a project known to
  // exist.
  Result<std::vector<Project>> all = ListProjectsIncludingHidden(s);
  if (!all.ok()) return std::nullopt;
  for (const Project& p : *all) {
    if (p.ID == id) return p.SessionIDs.value_or(List{});
  }
  return std::nullopt;
}

// Puts the store home below the temporary root, so folders made by dir() lie beside the store and
// not inside it.
class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-projects-test-*");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    home_ = root_ + "/home";
  }
  void TearDown() override { RemoveAll(root_).IgnoreError(); }
  std::string dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_FALSE(MkdirAll(p, 0755));
    return p;
  }
  // A missing file reads as "", so comparing two snapshots also works before the first write.
  std::string projectsText() { return ReadFile(home_ + "/desktop/projects.json").value_or(""); }
  std::string root_, home_;
};

TEST_F(ProjectsTest, CreateListAndBrokenDocument) {
  Store s = NewStore(home_);
  EXPECT_TRUE(ListProjects(s)->empty());
  // Listing an empty store must not create the document.
  EXPECT_FALSE(Stat(home_ + "/desktop/projects.json").ok());

  Result<Project> a = CreateProject(s, "  ", "", "create", "");
  ASSERT_TRUE(a.ok()) << a.err().Message();
  EXPECT_EQ(a->Title, "Untitled project");
  EXPECT_TRUE(a->ID.starts_with("project_"));
  // The prefix "project_" has 8 characters and a textual UUID has 36.
  EXPECT_EQ(a->ID.size(), 8u + 36u);
  // The folder name comes from the title as given, which is blank, and not from "Untitled
  // project", so it starts with "project-".
  EXPECT_TRUE(a->FolderPath.starts_with(home_ + "/projects/project-"));
  Result<Project> b = CreateProject(s, "B", " d ", "existing", dir("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Description, "d");
  // Existing mode never picks a default folder. The failed call adds nothing, which is why the
  // list below holds two projects.
  EXPECT_EQ(CreateProject(s, "C", "", "existing", "").err().Message(),
            "project folder is required");
  Result<std::vector<Project>> list = ListProjects(s);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b->ID);  // newest first

  // A file of zero length counts as an empty list, whereas the truncated JSON below is an error
  // for reads and writes alike.
  ASSERT_FALSE(WriteFile(home_ + "/desktop/projects.json", "", 0600));
  EXPECT_TRUE(ListProjects(s)->empty());
  ASSERT_FALSE(WriteFile(home_ + "/desktop/projects.json", "[{", 0600));
  EXPECT_FALSE(ListProjects(s).ok());
  EXPECT_FALSE(CreateProject(s, "x", "", "", "").ok());
  EXPECT_FALSE(UpdateProject(s, a->ID, Project{}, std::nullopt).ok());
  // The damaged text must survive the failed calls, so that its content can still be recovered.
  EXPECT_EQ(projectsText(), "[{");
}

TEST_F(ProjectsTest, RemoteProjectsMergeHideAndDelete) {
  Store s = NewStore(home_);
  RemoteProjectRef ref{.DeviceID = " dev 1 ", .ProjectID = "p/1"};
  Result<Project> r = CreateProjectWithRemote(s, "R", "", "", "/remote/x", ref, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // Without a data home the id is built from the trimmed, escaped parts: the inner space becomes
  // "+" and the slash "%2F".
  EXPECT_EQ(r->ID, "remote:dev+1:p%2F1");
  // Adding a home changes the derived id, so the next call creates a second project instead of
  // merging into the first.
  ref.DataHomeID = "h";
  Result<Project> withHome = CreateProjectWithRemote(s, "R", "", "", "", ref, std::nullopt);
  ASSERT_TRUE(withHome.ok());
  EXPECT_TRUE(withHome->ID.starts_with("remote-project-"));
  // The prefix "remote-project-" has 15 characters, followed by 32 hex digits.
  EXPECT_EQ(withHome->ID.size(), 15u + 32u);
  const std::string before = projectsText();
  EXPECT_TRUE(CreateProjectWithRemote(s, "R", "", "", "", ref, std::nullopt).ok());
  EXPECT_EQ(projectsText(), before);  // identical data: nothing written
  EXPECT_EQ(ListProjects(s)->size(), 2u);

  RemoteProjectRef personal = ref;
  personal.SpaceMode = "personal";
  personal.OwnerUsername = "ann";
  RemoteProjectRef other = personal;
  other.OwnerUsername = "bob";
  // Only the owner differs, and that alone must separate the ids of personal projects.
  EXPECT_NE(remoteProjectLocalID("d", "p", {"h", "personal", "ann"}),
            remoteProjectLocalID("d", "p", {"h", "personal", "bob"}));
  // An owner of blanks counts as missing, and the call fails before an id is derived.
  personal.OwnerUsername = " ";
  EXPECT_EQ(CreateProjectWithRemote(s, "", "", "", "", personal, true).err().Message(),
            "personal remote project requires verified home and owner");
  EXPECT_EQ(
      CreateProjectWithRemote(s, "", "", "", "", RemoteProjectRef{.DeviceID = "d"}, std::nullopt)
          .err()
          .Message(),
      "remote project requires device_id and project_id");

  // Deleting a remote project hides it; a local delete of an unknown id succeeds.
  ASSERT_FALSE(DeleteProject(s, r->ID));
  // The deleted project is gone from the normal list but still stored in the main document, so the
  // full list keeps both entries.
  EXPECT_EQ(ListProjects(s)->size(), 1u);
  EXPECT_EQ(ListProjectsIncludingHidden(s)->size(), 2u);
  EXPECT_FALSE(DeleteProject(s, "nope"));

  Result<Project> missing = SetProjectHidden(s, "nope", true);
  ASSERT_FALSE(missing.ok());
  // SetProjectHidden reports an unknown id with a testable cause, whereas deleting an unknown id
  // just above succeeds.
  EXPECT_TRUE(Is(missing.err(), ErrNotExist));
  EXPECT_TRUE(SetProjectHidden(s, withHome->ID, true)->Hidden);
  // The two projects are hidden by different means, one through the hidden file and one through
  // its own flag.
  EXPECT_TRUE(ListProjects(s)->empty());
}

TEST_F(ProjectsTest, UpdateRules) {
  Store s = NewStore(home_);
  const std::string a = dir("a"), b = dir("b");
  Result<Project> p = CreateProjectWithDirectories(s, "T", "", "existing", dir("main"), List{a, b},
                                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(p.ok()) << p.err().Message();
  // Sets the pin first, so the title patch that follows can show it being reset.
  ASSERT_TRUE(UpdateProject(s, p->ID, Project{.Pinned = true}, std::nullopt).ok());

  Result<Project> u = UpdateProject(s, p->ID, Project{.Title = "New"}, "high");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->Pinned);  // a patch without the pin unpins
  // A title change leaves folders alone, so the revision stays at 0.
  EXPECT_EQ(u->FolderRevision, 0u);
  EXPECT_EQ(u->DefaultReasoningEffort, "high");
  EXPECT_GE(u->UpdatedAt, p->UpdatedAt);

  // The same two directories in another order count as a change and raise the revision to 1. The
  // engaged empty effort clears "high".
  u = UpdateProject(s, p->ID, Project{.AdditionalDirectories = List{b, a}}, "");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->FolderRevision, 1u);
  EXPECT_EQ(u->DefaultReasoningEffort, "");
  EXPECT_EQ(UpdateProject(s, "nope", Project{}, std::nullopt).err().Message(),
            "project not found: nope");
  // The next patch names a directory that does not exist and that the project never had. The
  // update has to fail as a whole and leave the file byte for byte the same.
  const std::string before = projectsText();
  EXPECT_FALSE(
      UpdateProject(s, p->ID, Project{.AdditionalDirectories = List{u->FolderPath + "/x"}}, {})
          .ok());
  EXPECT_EQ(projectsText(), before);
}

TEST_F(ProjectsTest, Sessions) {
  Store s = NewStore(home_);
  Project a = *CreateProject(s, "A", "", "", "");
  Project b = *CreateProject(s, "B", "", "", "");
  Project c = *CreateProject(s, "C", "", "", "");
  ASSERT_TRUE(AddProjectSession(s, a.ID, "s1").ok());
  ASSERT_TRUE(AddProjectSession(s, a.ID, "s2").ok());
  ASSERT_TRUE(AddProjectSession(s, b.ID, "s1").ok());
  // New sessions go to the front, so s2 comes before s1.
  EXPECT_EQ(*findSessions(s, a.ID), (List{"s2", "s1"}));
  const std::string before = projectsText();
  // Adding a session that is already listed neither moves it to the front nor rewrites the file.
  ASSERT_TRUE(AddProjectSession(s, a.ID, "s1").ok());
  EXPECT_EQ(projectsText(), before);

  // At this point s1 is in both A and B, since plain adding allows that. Binding it to C must
  // remove it from both.
  Result<Project> bound = BindProjectSession(s, c.ID, "s1");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(*findSessions(s, a.ID), List{"s2"});
  EXPECT_EQ(*findSessions(s, b.ID), List{});
  EXPECT_EQ(*findSessions(s, c.ID), List{"s1"});
  EXPECT_EQ(BindProjectSession(s, "nope", "s1").err().Message(), "project not found: nope");

  // A blank id is accepted and does nothing, while " s2 " is trimmed and matches the stored "s2".
  ASSERT_FALSE(RemoveSessionFromProjects(s, "   "));
  ASSERT_FALSE(RemoveSessionFromProjects(s, " s2 "));
  EXPECT_EQ(*findSessions(s, a.ID), List{});
  EXPECT_EQ(projectsText().find("session_ids\": []"), std::string::npos);
}

// --- processes ---

constexpr char kHomeEnv[] = "QUELT_DESKTOP_PROJECTS_TEST_HOME";
constexpr int kPerWriter = 15;

// GoogleTest skips names starting with DISABLED_ in a normal run, so this body works only when the
// parent test starts it by name. If it is run by hand without the environment variable, it skips
// itself and touches no store.
TEST(DesktopProjectsChild, DISABLED_CreateProjects) {
  const std::string home = Getenv(kHomeEnv);
  if (home.empty()) GTEST_SKIP() << "runs only as a child";
  Store s = NewStore(home);
  for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(CreateProject(s, "c", "", "", "").ok());
}

// Three child processes and two threads each create 15 projects in the same home. Each creation
// rewrites the whole list, so one overlap between a read and another writer's write would drop
// entries, and the final count must be (3 + 2) * 15 = 75.
TEST_F(ProjectsTest, NoProjectLostAcrossProcessesAndStoreObjects) {
  constexpr int kProcs = 3, kThreads = 2;
  std::vector<std::unique_ptr<Command>> children;
  for (int i = 0; i < kProcs; ++i) {
    Result<std::unique_ptr<Command>> c =
        testutil::NewSelfTestCommand("DesktopProjectsChild.DISABLED_CreateProjects");
    ASSERT_TRUE(c.ok());
    (*c)->Setenv(kHomeEnv, home_);
    (*c)->SetStdout(Stdio::Null());
    // Children are started without waiting, so they run alongside each other and the threads
    // below.
    ASSERT_FALSE((*c)->Start());
    children.push_back(std::move(*c));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      // Each thread opens its own Store, so exclusion has to work between separate objects and
      // cannot rest on sharing one.
      Store own = NewStore(home_);
      for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(CreateProject(own, "t", "", "", "").ok());
    });
  }
  // Threads and children must all finish before the count, or projects still being created would
  // look lost.
  for (std::thread& t : threads) t.join();
  for (auto& c : children) EXPECT_FALSE(c->Wait(Background()));
  EXPECT_EQ(ListProjects(NewStore(home_))->size(),
            static_cast<size_t>((kProcs + kThreads) * kPerWriter));
}

}  // namespace
}  // namespace quelt::desktop
