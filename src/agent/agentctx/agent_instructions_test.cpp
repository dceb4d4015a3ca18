/*
 * Checks which AGENTS.md files are chosen, in what order, and how their text is cut and wrapped,
 * using real folders under a temporary home. Dir and Put build the tree for a test, and expected
 * paths are joined from the same home so that they compare as exact strings. Budget cases use
 * sizes picked around 131072 bytes so that the cut falls at a known byte.
 */
#include "agent/agentctx/agent_instructions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::agentctx {
namespace {

class AgentInstructionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    tmp_ = std::move(*home);
  }
  std::string Dir(std::string_view rel) {
    std::string p = tmp_->Join(rel);
    EXPECT_FALSE(MkdirAll(p, 0755));
    return p;
  }
  // Makes the parent folders first, so a test can name a deep file without preparing its tree.
  std::string Put(std::string_view rel, std::string_view data) {
    std::string p = tmp_->Join(rel);
    EXPECT_FALSE(MkdirAll(p.substr(0, p.rfind('/')), 0755));
    EXPECT_FALSE(WriteFile(p, data, 0644));
    return p;
  }
  std::unique_ptr<testutil::TempHome> tmp_;
};

TEST_F(AgentInstructionsTest, ProjectFilesFromRootDownToWorkingDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> git;    // where ".git" lives: "d" folder, "f" file
    std::vector<std::string> files;  // AGENTS.md placed in these folders
    std::string wd;
    std::vector<std::string> want;
  };
  // The case without .git holds only if no folder above the temporary home has one either, since
  // the search climbs to the file-system root. In the last case p/a/b has no AGENTS.md of its own
  // and simply adds nothing.
  const std::vector<Case> cases = {
      {"git folder marks root",
       {"d:p"},
       {"p", "p/a", "p/a/b", "."},
       "p/a/b",
       {"p", "p/a", "p/a/b"}},
      {"git file marks root", {"f:p/a"}, {"p", "p/a", "p/a/b"}, "p/a/b", {"p/a", "p/a/b"}},
      {"no git: working directory alone", {}, {".", "p", "p/a"}, "p/a", {"p/a"}},
      {"working directory is the root", {"d:p"}, {".", "p"}, "p", {"p"}},
      {"nearest git wins", {"d:p", "d:p/a"}, {"p", "p/a"}, "p/a/b", {"p/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the .git entries and rule files of the case before from
    // changing the result.
    SetUp();
    // The working directory must exist even where no file is put in it, because a missing one
    // gives an empty list.
    Dir(c.wd);
    for (const std::string& g : c.git) {
      // The first letter picks folder or file and the path starts at offset 2: "d:p/a" makes the
      // folder p/a/.git.
      if (g[0] == 'd') {
        Dir(g.substr(2) + "/.git");
      } else {
        Put(g.substr(2) + "/.git", "gitdir: elsewhere\n");
      }
    }
    for (const std::string& f : c.files) Put(f + "/AGENTS.md", "rules of " + f);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(tmp_->Join(w + "/AGENTS.md"));
    EXPECT_EQ(projectAgentsMDPaths(tmp_->Join(c.wd)), want);
  }
}

TEST_F(AgentInstructionsTest, AgentsMDPathsListsHomeFirstAndSkipsNonFiles) {
  std::string home = Dir("home");
  Put("home/AGENTS.md", "home rules");
  Dir("proj/.git");
  Dir("proj/AGENTS.md");  // a folder, not a file
  Put("proj/sub/AGENTS.md", "sub rules");
  // The folder named AGENTS.md in proj is left out without ending the walk, so the file below it
  // is still listed.
  EXPECT_EQ(AgentsMDPaths(home, tmp_->Join("proj/sub")),
            (std::vector<std::string>{home + "/AGENTS.md", tmp_->Join("proj/sub/AGENTS.md")}));
  EXPECT_EQ(AgentsMDPaths("", tmp_->Join("proj/sub")),
            (std::vector<std::string>{tmp_->Join("proj/sub/AGENTS.md")}));
  // A blank path, a missing one and a path to a file each give no entries.
  EXPECT_TRUE(projectAgentsMDPaths("  ").empty());
  EXPECT_TRUE(projectAgentsMDPaths(tmp_->Join("missing")).empty());
  EXPECT_TRUE(projectAgentsMDPaths(tmp_->Join("proj/sub/AGENTS.md")).empty());
}

TEST_F(AgentInstructionsTest, BlocksShareTheProjectBudget) {
  Dir("p/.git");
  Put("p/AGENTS.md", std::string(100000, 'a'));
  Put("p/q/AGENTS.md", std::string(40000, 'b'));
  Put("p/q/r/AGENTS.md", "third");
  std::vector<std::string> blocks = loadProjectAgentInstructions(tmp_->Join("p/q/r"));
  // The first file takes 100000 of 131072 bytes, the second is cut to the remaining 31072, and the
  // budget is then 0, so the third gets no block at all.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], FormatAgentInstruction(tmp_->Join("p"), std::string(100000, 'a')));
  EXPECT_EQ(blocks[1], FormatAgentInstruction(
                           tmp_->Join("p/q"),
                           std::string(31072, 'b') +
                               "\n... [AGENTS.md truncated at project instruction budget]"));
}

TEST_F(AgentInstructionsTest, CutOnCharacterBoundaryLeavesTheRestToTheNextFile) {
  Dir("p/.git");
  // 131,071 bytes of "a" and a three-byte character that does not fit: the cut keeps the "a"s
  // and charges only them, so one byte is left for the next file.
  Put("p/AGENTS.md", std::string(131071, 'a') + "中");
  Put("p/q/AGENTS.md", "xy");
  Put("p/q/r/AGENTS.md", "z");
  std::vector<std::string> blocks = loadProjectAgentInstructions(tmp_->Join("p/q/r"));
  // The second file has one byte left and keeps only "x"; that uses up the budget, so "z" is not
  // loaded.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0].find(std::string(131071, 'a') + "\n... [AGENTS.md truncated"),
            std::string::npos);
  EXPECT_EQ(blocks[1],
            FormatAgentInstruction(tmp_->Join("p/q"),
                                   "x\n... [AGENTS.md truncated at project instruction budget]"));
}

TEST_F(AgentInstructionsTest, BlankFilesAreSkippedWithoutChargingTheBudget) {
  Dir("p/.git");
  Put("p/AGENTS.md", " \n\t\n");
  Put("p/q/AGENTS.md", "\n  keep tests lean  \n");
  std::vector<std::string> blocks = loadProjectAgentInstructions(tmp_->Join("p/q"));
  // The blank file leaves no empty block behind, and the other one loses the white space around
  // its text.
  EXPECT_EQ(blocks,
            (std::vector<std::string>{"# AGENTS.md instructions for " + tmp_->Join("p/q") +
                                      "\n\n<INSTRUCTIONS>\nkeep tests lean\n</INSTRUCTIONS>"}));
}

TEST_F(AgentInstructionsTest, HomeBlockIsDecodedTrimmedAndUnlimited) {
  std::string home = Dir("home");
  EXPECT_EQ(loadHomeAgentsMD(home), "");  // no file
  EXPECT_EQ(loadHomeAgentsMD(""), "");
  // UTF-16LE with a byte order mark is decoded.
  Put("home/AGENTS.md", std::string("\xff\xfe"
                                    "h\0i\0\n\0",
                                    8));
  // The eight bytes are the two-byte mark followed by "h", "i" and a line break at two bytes each.
  // The length is passed explicitly because the zero bytes would otherwise end the string early.
  EXPECT_EQ(loadHomeAgentsMD(home), FormatAgentInstruction(home, "hi"));
  // Well above the project budget, to show that the home file is not cut.
  std::string big(200000, 'h');
  Put("home/AGENTS.md", big);
  EXPECT_EQ(loadHomeAgentsMD(home), FormatAgentInstruction(home, big));
  std::string other = Dir("other");
  // A folder in the file's place yields no text, and the result is the same as for a missing file.
  Dir("other/AGENTS.md");
  EXPECT_EQ(loadHomeAgentsMD(other), "");
}

TEST(CloudProjectAgentInstructionTest, CutTrimmedAndFormatted) {
  EXPECT_EQ(cloudProjectAgentInstruction(" \n ", "/workspace"), "");
  EXPECT_EQ(cloudProjectAgentInstruction("\nuse pnpm\n", "/workspace"),
            "# AGENTS.md instructions for /workspace\n\n<INSTRUCTIONS>\nuse pnpm\n</INSTRUCTIONS>");
  std::string big;
  while (big.size() < 200 * 1024) big += "规则";
  // The content is made of three-byte characters and 131072 leaves a remainder of 2 when divided
  // by 3, so the cut has to step back to 131070 bytes.
  std::string block = cloudProjectAgentInstruction(big, "/w");
  std::string head = "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\n";
  std::string tail = "\n... [AGENTS.md truncated at project instruction budget]\n</INSTRUCTIONS>";
  ASSERT_EQ(block.substr(0, head.size()), head);
  ASSERT_EQ(block.substr(block.size() - tail.size()), tail);
  std::string body = block.substr(head.size(), block.size() - head.size() - tail.size());
  EXPECT_LE(body.size(), 131072u);
  // The lower bound shows that no more than the one split character was given up.
  EXPECT_GT(body.size(), 131072u - 3);
  EXPECT_EQ(body, big.substr(0, body.size()));
  EXPECT_EQ(body.size() % 3, 0u);  // whole characters only
}

}  // namespace
}  // namespace quelt::agentctx
