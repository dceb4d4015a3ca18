/*
 * Feeds SKILL.md texts to ParseSkillFile and compares the resulting fields, first over a table of
 * cases and then for the compiled-in skill. The table covers the split into front matter and body,
 * the fallback from YAML to the line scan, and the rules for the always flag. Its rows share one
 * folder name and one base folder, so a name of "folder" in a result shows that the text declared
 * none.
 */
#include <gtest/gtest.h>

#include "skills/skill.h"

namespace quelt::skills {
namespace {

TEST(SkillFileTest, FrontMatterAndBody) {
  struct Case {
    const char* what;
    const char* text;
    const char* name;
    const char* description;
    const char* when;
    const char* content;
    bool always;
  };
  const Case cases[] = {
      {"no front matter keeps the folder name and the placeholders", "Use ${SKILL_DIR}/a.md\n",
       "folder", "", "", "Use ${SKILL_DIR}/a.md", false},
      {"strict YAML",
       "---\nname: pdf\ndescription: Read PDFs\nwhen_to_use: PDFs\n---\nBody {baseDir}/x", "pdf",
       "Read PDFs", "PDFs", "Body /base/x", false},
      {"a colon in a plain value falls back to the line scan",
       "---\nname: s\ndescription: Use when: x\n---\nB", "s", "Use when: x", "", "B", false},
      {"the line scan strips matching quotes",
       "---\nname: 'my-skill'\ndescription: \"\nbad: [\n---\nB", "my-skill", "\"", "", "B", false},
      {"nested lines are ignored and a later key wins in the line scan",
       "---\nname: a: b\n  name: nested\nname: late\n---\nB", "late", "", "", "B", false},
      {"own metadata flag false wins over the other",
       "---\nname: s\nmetadata:\n  quelt: {always: false}\n  openclaw: {always: true}\n---\nB", "s",
       "", "", "B", false},
      {"a quoted flag counts as absent",
       "---\nname: s\nmetadata:\n  quelt: {always: \"yes\"}\n  openclaw: {always: true}\n---\nB",
       "s", "", "", "B", true},
      {"a number flag counts as absent", "---\nmetadata:\n  quelt: {always: 1}\n---\nB", "folder",
       "", "", "B", false},
      {"no closing line: the whole file is the body", "---\nname: x\nbody", "folder", "", "",
       "---\nname: x\nbody", false},
      {"empty front matter counts as none", "---\n\n---\n${SKILL_DIR}", "folder", "", "",
       "${SKILL_DIR}", false},
      {"text after the closing dashes belongs to the body", "---\nname: n\n---tail\nmore", "n", "",
       "", "tail\nmore", false},
  };
  for (const Case& c : cases) {
    // Adds the row's description to a failure message, since the expectations below are shared by
    // the rows.
    SCOPED_TRACE(c.what);
    const Skill s = ParseSkillFile(c.text, "folder", "/base");
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.DeclaredName, c.name);
    // A declared name replaces the other two names but not the slug.
    EXPECT_EQ(s.Slug, "folder");
    EXPECT_EQ(s.BaseDir, "/base");
    EXPECT_EQ(s.Description, c.description);
    EXPECT_EQ(s.WhenToUse, c.when);
    EXPECT_EQ(s.Content, c.content);
    EXPECT_EQ(s.Always, c.always);
  }
}

TEST(SkillFileTest, BuiltinDeclaresItsName) {
  const Skill s = ParseSkillFile(CreateWorkflowContent(), "create-workflow", "");
  EXPECT_EQ(s.Name, "create-workflow");
  // Description is filled from front matter only, so this also shows that the block was found and
  // read; rfind from 0 tests for a prefix.
  EXPECT_EQ(s.Description.rfind("创建工作流。", 0), 0u);
  EXPECT_NE(s.Content.find("publish_workflow_draft"), std::string::npos);
}

}  // namespace
}  // namespace quelt::skills
