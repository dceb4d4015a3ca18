/*
 * Checks the system prompt and agent instructions that context builders assemble, using fake
 * memory and skill sources and temporary directories. The fixture supplies a home and a working
 * directory. A test passes them to a builder, may add a thinking level or a runtime bundle, and
 * then compares the resulting text. Section order is checked by reducing the prompt to its
 * headings and comparing those with a variable head plus a fixed tail. Later tests put the
 * bioinformatics wrappers around a general builder and expect its text unchanged at the front,
 * first directly and then through the profile factory.
 */
#include "agent/agentctx/system_prompt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agentctx/agent_instructions.h"
#include "agentprofile/profile.h"
#include "base/file.h"
#include "base/strings.h"
#include "testutil/temp_home.h"

namespace quelt::agentctx {
namespace {

// The enabled flag is independent of the text, so a test can offer text from a disabled memory and
// expect it to be ignored. Only LoadMemory raises the public counter; asking Enabled leaves it
// alone, so loads equals the number of actual reads.
class FakeMemory final : public MemoryReader {
 public:
  FakeMemory(std::string text, bool enabled) : text_(std::move(text)), enabled_(enabled) {}
  std::string LoadMemory() override {
    ++loads;
    return text_;
  }
  bool Enabled() override { return enabled_; }
  int loads = 0;

 private:
  std::string text_;
  bool enabled_;
};

// The summary is a public field that is read on each call, so a test sets it after construction.
// An empty summary is a different input from having no skill source at all.
class FakeSkills final : public SkillSummarySource {
 public:
  std::string BuildSkillsSummary() override { return summary; }
  std::string summary;
};

// The headings of the sections in order: the first line of every section.
std::vector<std::string> Headings(const std::string& prompt) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at the separator and keeps the text up to the first newline of each piece. An empty
  // prompt still gives one empty heading. A separator inside a section body would add an extra
  // entry, so comparing the whole list also catches a body that breaks the section structure.
  while (true) {
    size_t end = prompt.find(kPromptSectionSeparator, start);
    // The second argument of substr is a length, not an end position. For the last section npos is
    // passed through, which takes the rest of the prompt.
    std::string section = prompt.substr(start, end == std::string::npos ? end : end - start);
    out.push_back(section.substr(0, section.find('\n')));
    // This has to come before the advance below: adding the separator size to npos would wrap
    // round to a small offset and scan the start of the prompt again.
    if (end == std::string::npos) break;
    start = end + kPromptSectionSeparator.size();
  }
  return out;
}

// These sections are expected after the variable ones in every general prompt whose headings are
// compared here. A section added, renamed or moved in the builder needs the same change in this
// list, in the same position.
const std::vector<std::string> kFixedTail = {"# File Editing",
                                             "# Tool Calls",
                                             "# File References",
                                             "# Plans Before Execution",
                                             "# Completing Requested Deliverables",
                                             "# Analysis Inputs and Evidence",
                                             "# Analysis Execution",
                                             "# Task Management",
                                             "# Document Preview Conversion",
                                             "# Data Acquisition",
                                             "# Sub-Agent Usage",
                                             "# Narration"};

// The head is taken by value, so the tail is appended to a copy and the expected list of a table
// case stays as it was.
std::vector<std::string> WithTail(std::vector<std::string> head) {
  head.insert(head.end(), kFixedTail.begin(), kFixedTail.end());
  return head;
}

// Each test gets a fresh fixture object, so files written by one test go under that test's own
// temporary home. The owner is kept as a member because the paths must stay usable for the whole
// test body, and one test joins a further path to it.
class SystemPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // tmp_ or without its directories.
    ASSERT_TRUE(home.ok());
    tmp_ = std::move(*home);
    home_ = tmp_->Join("home");
    work_ = tmp_->Join("work");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    // Creating the nested directory also creates work_ itself. MkdirAll returns an error value, so
    // a false result means success.
    ASSERT_FALSE(MkdirAll(work_ + "/.git", 0755));
  }
  std::unique_ptr<testutil::TempHome> tmp_;
  std::string home_;
  std::string work_;
};

TEST_F(SystemPromptTest, SectionsInOrderWithEveryInputPresent) {
  // The test keeps its own pointer to the fake, because it reads the load counter after the
  // builder has used it.
  auto memory = std::make_shared<FakeMemory>("likes tables", true);
  auto skills = std::make_shared<FakeSkills>();
  skills->summary = "- pdf: read PDFs";
  auto builder = NewContextBuilder(home_, work_, memory, skills);
  builder->SetThinking("adaptive");
  auto bundle = std::make_shared<runtime::Bundle>();
  bundle->Root = "/opt/rt";
  bundle->Python = "/opt/rt/python/bin/python3";
  bundle->PipIndexURL = "https://mirror.example/simple";
  builder->SetRuntimeBundle(bundle);

  std::string prompt = builder->BuildSystemPrompt({});
  // Comparing the complete list fixes both the presence and the order of the sections: the
  // optional ones stand between the skill installation section and the fixed tail.
  EXPECT_EQ(Headings(prompt), WithTail({"You are an AI agent running on the Quelt runtime.",
                                        "# Drawing and Plot Revisions", "# Task Scope and Delivery",
                                        "# Skill Installation", "# Bundled Runtime", "# Skills",
                                        "# Long-term Memory", "# Thinking Mode"}));
  // The newlines on both sides pin the whole line, so extra text before the label or after the
  // path would fail.
  EXPECT_NE(prompt.find("\nWorking Directory: " + work_ + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nShell: sh/bash; use ls / cat / grep, '&&' to chain, '|' for pipes, "
                        "$VAR for env vars\n"),
            std::string::npos);
  // Ending the expected text with the separator proves that the memory text closes its section,
  // with nothing added behind it.
  EXPECT_NE(prompt.find("# Long-term Memory\nlikes tables" + std::string(kPromptSectionSeparator)),
            std::string::npos);
  EXPECT_NE(prompt.find("# Skills\n\nThe list below is the complete, authoritative set of skills "
                        "available to you"),
            std::string::npos);
  EXPECT_NE(prompt.find("\n\n- pdf: read PDFs" + std::string(kPromptSectionSeparator)),
            std::string::npos);
  // The configured index must be named first, with at least one other index following it.
  EXPECT_NE(prompt.find("next index in this order: `https://mirror.example/simple`, then `"),
            std::string::npos);
  EXPECT_NE(prompt.find("\n\nRuntime root: /opt/rt"), std::string::npos);
  EXPECT_NE(prompt.find("Before responding to each message, adaptively reason through (brief for "
                        "simple tasks, deep for complex ones) your approach internally."),
            std::string::npos);

  // Nothing is cached: memory is read on every build, and a dropped bundle drops its section.
  builder->SetRuntimeBundle(nullptr);
  std::string again = builder->BuildSystemPrompt({});
  // Two builds must give exactly two reads: a cached text would leave the count at 1, and a second
  // read within one build would push it above 2.
  EXPECT_EQ(memory->loads, 2);
  EXPECT_EQ(again.find("# Bundled Runtime"), std::string::npos);
}

TEST_F(SystemPromptTest, ConditionalSectionsLeftOut) {
  struct Case {
    std::string name;
    std::shared_ptr<MemoryReader> memory;
    std::string skills;  // summary; "-" for no loader
    std::string thinking;
    std::shared_ptr<runtime::Bundle> bundle;
    // Expected headings in front of the fixed tail.
    std::vector<std::string> head;
  };
  // A root and a package index are not enough for the runtime section: this bundle names neither a
  // Python nor a native tool directory, and its case expects the plain base list.
  auto root_only = std::make_shared<runtime::Bundle>();
  root_only->Root = "/opt/rt";
  root_only->PipIndexURL = "https://pypi.example/simple";
  // A native tool directory alone, without Python, is enough to bring the runtime section in.
  auto native = std::make_shared<runtime::Bundle>();
  native->Root = "/opt/rt";
  native->NativeBin = "/opt/rt/bin";
  const std::vector<std::string> base = {"You are an AI agent running on the Quelt runtime.",
                                         "# Drawing and Plot Revisions",
                                         "# Task Scope and Delivery", "# Skill Installation"};
  // Copies the base list and appends to the copy, so the extras of one case do not leak into the
  // next.
  auto plus = [&](std::vector<std::string> extra) {
    std::vector<std::string> h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // Optional inputs are varied both by absence and by a present but unusable value: disabled
  // memory, empty memory together with an empty skill summary, and a thinking word in the wrong
  // case. The last two rows show that the optional sections come in independently of one another.
  const std::vector<Case> cases = {
      {"nothing", nullptr, "-", "", nullptr, base},
      {"disabled memory with text", std::make_shared<FakeMemory>("x", false), "-", "off", nullptr,
       base},
      {"empty memory", std::make_shared<FakeMemory>("", true), "", "", nullptr, base},
      {"unknown thinking word", nullptr, "-", "HIGH", nullptr, base},
      {"bundle without tools", nullptr, "-", "", root_only, base},
      {"bundle with native tools", nullptr, "-", "low", native,
       plus({"# Bundled Runtime", "# Thinking Mode"})},
      {"skills only", nullptr, "- a", "medium", nullptr, plus({"# Skills", "# Thinking Mode"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeSkills> skills;
    // The dash leaves the pointer null, while an empty string still creates a source whose summary
    // is empty. Both must drop the skills section.
    if (c.skills != "-") {
      skills = std::make_shared<FakeSkills>();
      skills->summary = c.skills;
    }
    auto builder = NewContextBuilder(home_, work_, c.memory, skills);
    builder->SetThinking(c.thinking);
    builder->SetRuntimeBundle(c.bundle);
    std::string prompt = builder->BuildSystemPrompt({});
    EXPECT_EQ(Headings(prompt), WithTail(c.head));
    // A section that is left out must not leave its spacing behind, which would show up as a run
    // of three newlines.
    EXPECT_EQ(prompt.find("\n\n\n"), std::string::npos);
  }
}

TEST_F(SystemPromptTest, GuidanceCarriesItsExactSentences) {
  auto builder = NewContextBuilder(home_, work_, nullptr, nullptr);
  const std::string prompt = builder->BuildSystemPrompt({});
  // The beta variant starts with the complete plain profile text, as a later test checks, so this
  // one string serves for sentences from both.
  const std::string bio = bioinformaticsProfilePrompt(true);
  // Each entry points to the text it searches instead of copying it, so both strings must outlive
  // the table. The sentences are matched byte for byte: a reworded or rewrapped prompt fails here
  // and the entry has to be updated with it. Entries that begin with a newline also require the
  // heading to start its line.
  const std::vector<std::pair<const std::string*, std::string>> sentences = {
      {&prompt, "You are an AI agent running on the Quelt runtime.\n\nRuntime info:\nOS: "},
      {&prompt,
       "\nCurrent time: use the now tool when needed.\n\nFile-tool routing: when you "
       "call write_file / read_file with a relative path:\n- Every relative path "
       "resolves against the working directory above.\n\nOrganize files within the "
       "working directory in whatever structure best fits"},
      {&prompt,
       "use figure_checkpoint begin to record the requested changes and what must "
       "remain unchanged"},
      {&prompt, "Do not replace all drawing tasks with one renderer."},
      {&prompt, "Do not start this workflow for explanation-only requests."},
      {&prompt, "it does not authorize additional deliverables or a broader workflow."},
      {&prompt, "User instructions take precedence over skill defaults and output contracts."},
      {&prompt, "Read the current content before a targeted edit."},
      {&prompt,
       "Never rewrite an entire file with write_file when only a few lines need to "
       "change."},
      {&prompt,
       "Every response re-sends the whole conversation, so do as much per response as "
       "is safe."},
      {&prompt,
       "Do not list internal cache or scratch paths (for example, files under "
       "`.cache/`) as user-facing deliverables."},
      {&prompt,
       "Optionally append a 1-based line (and column) suffix: path:line or "
       "path:line:col."},
      {&prompt, "Never fabricate unavailable data."},
      {&prompt, "Log truncation is built into exec. Do not pipe analysis into tail/head to judge"},
      {&prompt, "Never adjust a statistic to make it look valid or silently drop failed fits"},
      {&prompt,
       "Track work with 3 or more distinct steps with task_write, following its "
       "description."},
      {&prompt, "For Word/DOCX pagination checks or PDF previews, use convert_document_to_pdf."},
      {&prompt, "Never invent or lower expected_bytes/sha256 to make a partial result pass."},
      {&prompt, "Starting a download is not completing it."},
      {&prompt, "\n## Workflow\n"},
      {&prompt, "Never delegate implementation to sub-agents."},
      {&prompt, "\n## Critical Rules\n"},
      {&prompt,
       "Sub-agent results are not visible to the user — always relay findings back "
       "yourself"},
      {&prompt,
       "Put these updates in ordinary visible reply text, including when using a "
       "reasoning model."},
      {&prompt, "Keep updates short; they do not replace the final answer."},
      {&bio, "\n## Analysis Delivery\n"},
      {&bio, "\n## Figure Manifests\n"},
      {&bio, "Point entries at a PNG image under 4 MB; many viewers cannot show SVG or"},
      {&bio, "A Bio working turn does not finish with unverified prose."},
      {&bio, "host.submit_output(output, completion_bullets, output_schema=None)"},
  };
  for (const auto& [text, sentence] : sentences) {
    // A non-fatal check lets one run report every missing sentence, and the message prints the one
    // that was not found.
    EXPECT_NE(text->find(sentence), std::string::npos) << sentence;
  }
}

TEST(ThinkingPromptTest, Levels) {
  // This level is compared in full; the low and medium levels below are checked only by a phrase
  // that tells them apart.
  EXPECT_EQ(buildThinkingPrompt("high"),
            "# Thinking Mode\nBefore responding to each message, deeply and thoroughly reason "
            "through your approach internally. Consider:\n- What is the user really asking "
            "for?\n- What are the key constraints and edge cases?\n- What is the best approach "
            "and why?\nThink before you respond.");
  // Level names are matched exactly, in lower case. Anything unknown gives an empty text, the same
  // as switching thinking off.
  for (std::string_view level : {"", "off", "High", "max"}) {
    EXPECT_EQ(buildThinkingPrompt(level), "") << level;
  }
  EXPECT_NE(buildThinkingPrompt("low").find("briefly reason through your approach"),
            std::string::npos);
  EXPECT_NE(buildThinkingPrompt("medium").find("think step-by-step through your approach"),
            std::string::npos);
}

TEST_F(SystemPromptTest, WorkingDirectoryFallsBackToDefaultThenHome) {
  auto memory = std::make_shared<FakeMemory>("", true);
  auto with_default = NewContextBuilder(home_, work_, memory, nullptr);
  auto home_only = NewContextBuilder(home_, "", memory, nullptr);
  const std::string other = tmp_->Join("other");
  // A list holding one empty string is a different input from an empty list, and both must fall
  // back to the default directory.
  const std::string empty[] = {""};
  // The first entry wins: work_ stands second and is also the builder's default, so only the use
  // of the first entry gives the expected path.
  const std::string given[] = {other, work_};
  auto wd = [](const std::string& prompt) {
    size_t at = prompt.find("Working Directory: ");
    // The label is 19 characters long, including its trailing space. With the label at 100 and the
    // line ending at 130, this takes 11 characters from position 119.
    return prompt.substr(at + 19, prompt.find('\n', at) - at - 19);
  };
  EXPECT_EQ(wd(with_default->BuildSystemPrompt(given)), other);
  EXPECT_EQ(wd(with_default->BuildSystemPrompt(empty)), work_);
  EXPECT_EQ(wd(with_default->BuildSystemPrompt({})), work_);
  EXPECT_EQ(wd(home_only->BuildSystemPrompt({})), home_);
}

TEST_F(SystemPromptTest, AgentInstructionsHomeThenProjectBlocksAndRereadEachTime) {
  // The file ends with a newline but the expected block does not, so trailing whitespace must be
  // stripped before formatting.
  ASSERT_FALSE(WriteFile(home_ + "/AGENTS.md", "Answer in English.\n", 0644));
  ASSERT_FALSE(WriteFile(work_ + "/AGENTS.md", "Run make test before finishing.\n", 0644));
  ASSERT_FALSE(MkdirAll(work_ + "/pkg", 0755));
  ASSERT_FALSE(WriteFile(work_ + "/pkg/AGENTS.md", "Keep pkg dependency-free.", 0644));
  auto builder = NewContextBuilder(home_, work_, std::make_shared<FakeMemory>("", true), nullptr);
  // Only the subdirectory is passed, yet the block of the enclosing working directory is expected
  // too, ahead of the more specific one.
  const std::string sub[] = {work_ + "/pkg"};
  EXPECT_EQ(builder->BuildAgentInstructions(sub),
            (std::vector<std::string>{
                FormatAgentInstruction(home_, "Answer in English."),
                FormatAgentInstruction(work_, "Run make test before finishing."),
                FormatAgentInstruction(work_ + "/pkg", "Keep pkg dependency-free.")}));
  // The same builder is used again, so the new text can only appear if the file is read on each
  // call. With no directory passed, the default applies and the pkg block disappears.
  ASSERT_FALSE(WriteFile(work_ + "/AGENTS.md", "Use ninja.", 0644));
  EXPECT_EQ(builder->BuildAgentInstructions({}),
            (std::vector<std::string>{FormatAgentInstruction(home_, "Answer in English."),
                                      FormatAgentInstruction(work_, "Use ninja.")}));
}

TEST_F(SystemPromptTest, BioinformaticsWrapsTheGeneralPrompt) {
  auto general = NewContextBuilder(home_, work_, std::make_shared<FakeMemory>("", true), nullptr);
  // Gives the instruction comparison further down something to compare; without a file, two empty
  // lists would also be equal.
  ASSERT_FALSE(WriteFile(work_ + "/AGENTS.md", "x", 0644));
  auto bio = NewBioinformaticsContext(general);
  auto beta = NewBioinformaticsBetaContext(general);
  std::string base = general->BuildSystemPrompt({});
  std::string bio_prompt = bio->BuildSystemPrompt({});
  EXPECT_EQ(bio_prompt,
            base + std::string(kPromptSectionSeparator) + bioinformaticsProfilePrompt(false));
  EXPECT_TRUE(bioinformaticsProfilePrompt(false).starts_with("# Bioinformatics Profile\n"));
  EXPECT_EQ(bioinformaticsProfilePrompt(false).find("# Bioinformatics Beta Runtime"),
            std::string::npos);
  EXPECT_EQ(beta->BuildSystemPrompt({}),
            base + std::string(kPromptSectionSeparator) + bioinformaticsProfilePrompt(true));
  // The beta prompt must contain the whole plain profile first and then its own section, so a
  // change to the plain text reaches both variants.
  EXPECT_TRUE(bioinformaticsProfilePrompt(true).starts_with(
      bioinformaticsProfilePrompt(false) + std::string(kPromptSectionSeparator) +
      "# Bioinformatics Beta Runtime\n\nThe experimental Bio scientific runtime is enabled for "
      "this profile:\n"));
  EXPECT_EQ(bio->BuildAgentInstructions({}), general->BuildAgentInstructions({}));
  // A base of nothing but whitespace counts as empty: the profile text comes back alone, with no
  // separator in front.
  EXPECT_EQ(appendBioinformaticsPrompt(" \n", true), bioinformaticsProfilePrompt(true));
  // Without an inner context the wrapper still works: it gives only its profile text and no
  // instructions.
  BioinformaticsContext alone(nullptr, false);
  EXPECT_EQ(alone.BuildSystemPrompt({}), bioinformaticsProfilePrompt(false));
  EXPECT_TRUE(alone.BuildAgentInstructions({}).empty());
}

TEST_F(SystemPromptTest, ProfileFactoryBuildsPromptContextsThroughTheServices) {
  agentprofile::Deps deps;
  deps.Home = home_;
  deps.Workspace = work_;
  deps.Memory = std::make_shared<FakeMemory>("remember me", true);
  deps.Thinking = "high";
  // The profile factory gets its prompt contexts through this service object, so the test covers
  // the wiring from the dependencies to the finished prompt.
  deps.PromptContexts = NewPromptContextServices();
  auto general = agentprofile::New("general", deps);
  auto beta = agentprofile::New("bioinformatics-beta", deps);
  // Both pointers are dereferenced below, so a missing context has to end the test here.
  ASSERT_TRUE(general->PromptContext() && beta->PromptContext());
  std::string prompt = general->PromptContext()->BuildSystemPrompt({});
  EXPECT_NE(prompt.find("# Long-term Memory\nremember me"), std::string::npos);
  EXPECT_NE(prompt.find("# Thinking Mode"), std::string::npos);
  // Both profiles are built from the same dependencies, so the beta prompt must be exactly the
  // general one with the beta text appended, memory and thinking sections included.
  EXPECT_EQ(beta->PromptContext()->BuildSystemPrompt({}), appendBioinformaticsPrompt(prompt, true));
}

}  // namespace
}  // namespace quelt::agentctx
