/*
 * Runs the legacy history functions and the two model normalisers against a real store in a
 * temporary directory, with a new one for each test. Most checks go through the public functions;
 * a few read the JSON text on disk to see what was or was not written. An Error converts to true
 * when it holds a failure, so ASSERT_FALSE around a call that returns one means that the call must
 * succeed.
 */
#include "desktop/legacy_history.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "desktop/model_selection.h"

namespace quelt::desktop {
namespace {

class LegacyHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-legacy-test-*");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no body runs without a home
    // directory.
    ASSERT_TRUE(dir.ok());
    home_ = *dir;
  }
  void TearDown() override { RemoveAll(home_).IgnoreError(); }
  // An unreadable file gives empty text instead of a failure, so a comparison of two results also
  // passes if both reads fail.
  std::string projectsText() { return ReadFile(home_ + "/desktop/projects.json").value_or(""); }
  std::string home_;
};

TEST_F(LegacyHistoryTest, HiddenRemoteProjects) {
  Store s = NewStore(home_);
  Project r = *CreateProjectWithRemote(
      s, "R", "", "", "", RemoteProjectRef{.DeviceID = "d", .ProjectID = "p"}, std::nullopt);
  Project local = *CreateProject(s, "L", "", "", "");
  // Deleting the remote project puts it on the hidden list but leaves its record in projects.json,
  // which is why the flag can still be set on it two lines below.
  ASSERT_FALSE(DeleteProject(s, r.ID));
  ASSERT_TRUE(SetProjectHidden(s, local.ID, true).ok());
  ASSERT_TRUE(SetProjectHidden(s, r.ID, true).ok());  // hidden by flag and by list: once
  // A hidden-list entry without a remote reference is not listed.
  std::vector<Project> hidden;
  ASSERT_FALSE(s.readJSON(kHiddenRemoteProjectsFile, &hidden));
  hidden.push_back(Project{.ID = "plain"});
  ASSERT_FALSE(s.writeJSON(kHiddenRemoteProjectsFile, hidden));

  Result<std::vector<Project>> list = ListHiddenRemoteProjects(s);
  ASSERT_TRUE(list.ok()) << list.err().Message();
  // Three hidden-list or flagged candidates shrink to two: r counts once and "plain" is dropped
  // for lack of a remote reference.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, r.ID);
  EXPECT_TRUE((*list)[0].Hidden);  // the fresher record of projects.json
  EXPECT_EQ((*list)[1].ID, local.ID);

  // Restoring only edits the hidden list, so the flag has to be cleared separately before r can
  // show up in ListProjects. The local project stays flagged, which leaves one visible project.
  ASSERT_TRUE(SetProjectHidden(s, r.ID, false).ok());
  Result<Project> restored = RestoreRemoteProject(s, r.ID);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->ID, r.ID);
  Result<std::vector<Project>> visible = ListProjects(s);
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].ID, r.ID);
  // The first restore removed the entry, so a second one finds nothing, although projects.json
  // still has the project.
  EXPECT_EQ(RestoreRemoteProject(s, r.ID).err().Message(),
            "hidden remote project not found: " + r.ID);
}

TEST_F(LegacyHistoryTest, RemoteCatalogs) {
  Store s = NewStore(home_);
  RemoteCatalogSnapshot snap{.SpaceMode = "personal",
                             .OwnerUsername = "ann",
                             .DeviceID = "d",
                             .DataHomeID = "h",
                             .SessionIDs = {"s1"}};
  RemoteCatalogSnapshot wrongMode = snap;
  // The mode is compared exactly, so a capital letter is enough for a refusal.
  wrongMode.SpaceMode = "Personal";
  RemoteCatalogSnapshot blankOwner = snap;
  blankOwner.OwnerUsername = "  ";
  for (const RemoteCatalogSnapshot& bad : {wrongMode, blankOwner}) {
    EXPECT_EQ(SaveRemoteCatalogSnapshot(s, bad).Message(),
              "remote catalog requires a verified personal scope");
  }
  ASSERT_FALSE(SaveRemoteCatalogSnapshot(s, snap));
  // The four scope fields stay the same and only the content changes, so this save must replace
  // the first entry instead of adding a second.
  snap.SessionIDs = {"s1", "s2"};
  ASSERT_FALSE(SaveRemoteCatalogSnapshot(s, snap));
  Result<std::vector<RemoteCatalogSnapshot>> list = ReadRemoteCatalogSnapshots(s);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], snap);
  // ProjectIDs was never filled; an empty list is written as null, not as [].
  EXPECT_NE(ReadFile(home_ + "/desktop/remote-mirror-catalogs.json")->find("\"project_ids\": null"),
            std::string::npos);
}

TEST_F(LegacyHistoryTest, LegacyProjectsImportOnce) {
  Store s = NewStore(home_);
  // With one project already stored, the check on back() below shows that an import is appended at
  // the end.
  ASSERT_TRUE(CreateProject(s, "first", "", "", "").ok());
  // The folder does not exist and the timestamps are tiny, so a path check or a fresh timestamp
  // during the import would be noticed.
  Project legacy{.LegacySourceID = "src",
                 .ID = "old-1",
                 .Title = "Old",
                 .FolderPath = "/not/validated",
                 .SessionIDs = std::vector<std::string>{"x"},
                 .Pinned = true,
                 .CreatedAt = 7,
                 .UpdatedAt = 8};
  // This project has an id but no legacy source id, which is enough to be refused.
  EXPECT_EQ(ImportLegacyProject(s, Project{.ID = "x"}).Message(), "invalid legacy project");
  EXPECT_TRUE(Is(LegacyProject(s, "old-1", "src").err(), ErrNotExist));
  ASSERT_FALSE(ImportLegacyProject(s, legacy));
  ASSERT_FALSE(ImportLegacyProject(s, legacy));
  Result<std::vector<Project>> all = ListProjectsIncludingHidden(s);
  // The project "first" plus one "old-1": the repeated import succeeded without adding a record.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->back().ID, "old-1");
  EXPECT_FALSE(all->back().SessionIDs.has_value());
  EXPECT_EQ(all->back().CreatedAt, 7);
  Project other = legacy;
  other.LegacySourceID = "other";
  EXPECT_EQ(ImportLegacyProject(s, other).Message(),
            "legacy project conflicts with existing project: old-1");
  EXPECT_EQ(LegacyProject(s, "old-1", "other").err().Message(),
            "legacy project conflicts with existing project: old-1");
  Result<Project> found = LegacyProject(s, "old-1", "src");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Title, "Old");
}

TEST_F(LegacyHistoryTest, ModelNormalisation) {
  Store s = NewStore(home_);
  Project p = *CreateProject(s, "P", "", "", "");
  Project r = *CreateProjectWithRemote(
      s, "R", "", "", "", RemoteProjectRef{.DeviceID = "d", .ProjectID = "p"}, std::nullopt);
  // Counts the resolver runs, to show that a remote project is refused before the resolver is
  // asked.
  int calls = 0;
  ModelResolver same = [&](std::string_view m, std::string_view e) -> Result<ModelChoice> {
    ++calls;
    return ModelChoice{std::string(m), std::string(e)};
  };
  ModelResolver pick = [&](std::string_view, std::string_view) -> Result<ModelChoice> {
    return ModelChoice{"m2", "low"};
  };
  EXPECT_EQ(NormalizeProjectModel(s, r.ID, same).err().Message(),
            "remote model belongs to its execution server");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(NormalizeProjectModel(s, "nope", same).err().Message(), "project not found");
  const std::string before = projectsText();
  ASSERT_TRUE(NormalizeProjectModel(s, p.ID, same).ok());
  // A resolver that echoes its input must leave the document's text as it was.
  EXPECT_EQ(projectsText(), before);
  Result<Project> changed = NormalizeProjectModel(s, p.ID, pick);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->DefaultModel, "m2");
  // Changing the model does not count as an edit of the project, so its timestamp stays.
  EXPECT_EQ(changed->UpdatedAt, p.UpdatedAt);

  Result<Settings> settings = NormalizeSettingsModel(s, pick);
  ASSERT_TRUE(settings.ok()) << settings.err().Message();
  EXPECT_EQ(GetSettings(s)->DefaultModel, "m2");
  EXPECT_EQ(GetSettings(s)->DefaultReasoningEffort, "low");
  ModelResolver failing = [](std::string_view, std::string_view) -> Result<ModelChoice> {
    return NewError("agent busy");
  };
  // The resolver's own error reaches the caller with its message intact.
  EXPECT_EQ(NormalizeSettingsModel(s, failing).err().Message(), "agent busy");
}

}  // namespace
}  // namespace quelt::desktop
