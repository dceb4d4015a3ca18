/*
 * Checks the skill registry through its public calls: which roots a loader gets, what a scan finds
 * and in what order, how registered skills outlive rescans, and what lookups, removal, rebasing
 * and the prompt summary return. Tests that need files write them into a temporary home, then
 * build a Loader over folders in it; the others pass paths that need not exist. No watcher is
 * started, so the registry changes only through the calls a test makes.
 */
#include "skills/loader.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::skills {
namespace {

class LoaderTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with home_ still null.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  std::string dir(std::string_view rel) const { return home_->Join(rel); }
  void skill(std::string_view rel, std::string_view text) const {
    ASSERT_FALSE(MkdirAll(dir(rel)));
    ASSERT_FALSE(WriteFile(dir(rel) + "/SKILL.md", text));
  }
  static std::vector<std::string> names(const std::vector<Skill>& skills) {
    std::vector<std::string> out;
    for (const Skill& s : skills) out.push_back(s.Name);
    return out;
  }
  std::unique_ptr<testutil::TempHome> home_;
};

TEST_F(LoaderTest, TheWorkingFolderGivesTheOnlyRoot) {
  Loader l("/home/u", "/work/p");
  EXPECT_EQ(l.Roots(), std::vector<std::string>{"/work/p/.quelt/skills"});
  EXPECT_TRUE(Loader("/home/u", "").Roots().empty());
  EXPECT_EQ(Loader("/home/u", "").BuildSkillsSummary(), "");
}

// The expected order is by root, then by folder name. In r1, a declares nothing and keeps its
// folder name, and b becomes x. In r2, c also declares x and loses to r1/b, d stays, and the link
// e adds nothing. The dot folder, the plain file and the root that does not exist are passed over
// without ending the scan.
TEST_F(LoaderTest, ScanOrderDuplicatesAndLinks) {
  skill("r1/b", "---\nname: x\ndescription: first\n---\n");
  skill("r1/a", "plain");
  skill("r1/.hidden", "---\nname: hidden\n---\n");
  skill("r2/c", "---\nname: x\ndescription: second\n---\n");
  skill("r2/d", "d body");
  ASSERT_FALSE(WriteFile(dir("r1/file"), "not a folder"));
  // A link to a folder of the same root whose file declares no name resolves to a file seen.
  ASSERT_FALSE(Symlink(dir("r2/d"), dir("r2/e")));
  Loader l({dir("r1"), dir("r2"), dir("missing")});
  const auto loaded = l.LoadSkills();
  EXPECT_EQ(names(loaded), (std::vector<std::string>{"a", "x", "d"}));
  EXPECT_EQ(*l.GetSkillBaseDir("x"), dir("r1/b"));
  EXPECT_EQ(loaded[1].Description, "first");
  EXPECT_FALSE(l.GetSkill("hidden").has_value());
}

TEST_F(LoaderTest, RescansKeepOrderAndRegisteredSkills) {
  skill("root/m", "m");
  skill("root/n", "n");
  Loader l({dir("root")});
  l.RegisterLocalBuiltins();
  l.LoadSkills();
  EXPECT_EQ(names(l.SkillsSnapshot()), (std::vector<std::string>{"create-workflow", "m", "n"}));

  skill("elsewhere/n2", "---\nname: n\n---\nregistered");
  // This folder lies outside the root, which is accepted when a runtime name is given; the blanks
  // around the name are cut off before it becomes the key.
  ASSERT_FALSE(l.RegisterSkillFromDirAs(dir("elsewhere/n2"), "  n  "));
  ASSERT_FALSE(RemoveAll(dir("root/m")));
  skill("root/a", "a");
  l.LoadSkills();
  // m vanished; the registered n shadows the disk one in its place; a is new and comes last.
  EXPECT_EQ(names(l.SkillsSnapshot()), (std::vector<std::string>{"create-workflow", "n", "a"}));
  EXPECT_EQ(*l.GetSkill("n"), "registered");
  EXPECT_EQ(*l.GetSkillDeclaredName("n"), "n");
}

TEST_F(LoaderTest, RegistrationErrorsLeaveTheRegistryAlone) {
  skill("root/in", "in");
  skill("other/out", "out");
  skill("root/reserved", "---\nname: create-workflow\n---\n");
  Loader l({dir("root")});
  l.RegisterLocalBuiltins();
  EXPECT_EQ(l.RegisterSkillFromDir(dir("other/out")).Message(),
            "Skill directory is outside the project Skill root");
  EXPECT_EQ(l.RegisterSkillFromDirAs(dir("other/out"), " ").Message(),
            "skill runtime name is required");
  EXPECT_EQ(l.RegisterSkillFromDir(dir("root/reserved")).Message(),
            "reserved builtin skill name \"create-workflow\"");
  const Error missing = l.RegisterSkillFromDir(dir("root/none"));
  EXPECT_EQ(missing.Message().rfind("read " + dir("root/none") + "/SKILL.md: ", 0), 0u)
      << missing.Message();
  // None of the four refusals added or removed anything; "in" is absent too, since no scan has
  // run.
  EXPECT_EQ(names(l.SkillsSnapshot()), std::vector<std::string>{"create-workflow"});
  EXPECT_FALSE(l.RegisterSkillFromDir(dir("root/in")));
  EXPECT_FALSE(l.RegisterSkillFromDir(dir("root")).Message().empty());  // no SKILL.md there
  EXPECT_EQ(names(l.SkillsSnapshot()), (std::vector<std::string>{"create-workflow", "in"}));
}

TEST_F(LoaderTest, UnregisterByFolderPrefix) {
  Loader l(std::vector<std::string>{});
  l.RegisterLocalBuiltins();
  l.RegisterContent("a", "a", "a", "/a/b");
  l.RegisterContent("c", "c", "c", "/a/b/c/");
  l.RegisterContent("bc", "bc", "bc", "/a/bc");
  // Folders match by whole path parts: /a/b and /a/b/c/ go, while /a/bc stays although its text
  // begins with /a/b.
  EXPECT_EQ(l.UnregisterSkillsUnderDir("/a/b/"), 2);
  EXPECT_EQ(names(l.SkillsSnapshot()), (std::vector<std::string>{"create-workflow", "bc"}));
  EXPECT_EQ(l.UnregisterSkillsUnderDir(""), 0);  // the built-in skill is never removed
}

TEST_F(LoaderTest, SnapshotsContentAndRebase) {
  Loader l(std::vector<std::string>{});
  l.RegisterContent("---\ndescription: D\nwhen_to_use: W\n---\nsee ${SKILL_DIR}/ref.md", "slug",
                    "rt", "/old/slug");
  l.RegisterContent("second", "slug", "rt", "/other");  // a second skill of the name is kept
  EXPECT_EQ(l.OnDemandSkillNames(), (std::vector<std::string>{"rt", "rt"}));
  // Two skills now share the name rt, and the lookup returns the first one registered.
  EXPECT_EQ(*l.GetSkill("rt"), "see /old/slug/ref.md");
  Skill snap;
  snap.Name = "rt";
  l.AddSnapshot(snap);  // a name already there: unchanged
  snap.Name = "snap";
  snap.Always = true;
  l.AddSnapshot(snap);
  EXPECT_TRUE(l.SkillsSnapshot().back().Always);

  auto moved = l.Rebased("  /mnt/skills ");
  EXPECT_TRUE(moved->Roots().empty());
  // The new folder is the trimmed root plus the slug, and the old folder's path inside the content
  // changes with it: /old/slug/ref.md becomes /mnt/skills/slug/ref.md.
  EXPECT_EQ(*moved->GetSkill("rt"), "see /mnt/skills/slug/ref.md");
  EXPECT_EQ(*moved->GetSkillBaseDir("rt"), "/mnt/skills/slug");
  EXPECT_EQ(*l.GetSkill("rt"), "see /old/slug/ref.md");
  EXPECT_FALSE(moved->GetSkill("missing").has_value());

  const std::string summary = l.BuildSkillsSummary();
  EXPECT_EQ(summary.rfind("The following skills are AVAILABLE", 0), 0u);
  EXPECT_NE(summary.find("`load_skill(name=\"...\")`"), std::string::npos);
  // The second rt has no description, so its line ends in a blank; the line of snap has none
  // because the whole block is trimmed at its end.
  const std::string tail = "\n\n- **rt**: D\n  - When to use: W\n- **rt**: \n- **snap**:";
  // Guards the unsigned subtraction below, which would wrap for a summary shorter than the tail.
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);  // trimmed at the end
}

}  // namespace
}  // namespace quelt::skills
