/*
 * Tests the built-in types, the parsing of definition files and the merging of the folders. The
 * fixture makes a temporary home with a project folder inside it, and its helpers write real files
 * there, so parsing and lookup run against the file system. Small tables cover header values and
 * files without a prompt, while the folder tests give several files competing names to show which
 * one wins. LogCapture redirects the process-wide logger, so it has to be destroyed before other
 * code relies on the normal output.
 */
#include "agent/subagent/subagent_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "config/config.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Records what the process logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the object must stay where it is while the callback is
    // installed.
    log::Default().SetOutput([this](std::string_view line) { text_ += line; });
  }
  // Replaces the callback before text_ is destroyed; a later log line would otherwise write into a
  // dead string.
  ~LogCapture() { log::Default().SetOutput(2); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Gives each test its own folders, so definitions written by one test are not seen by the next.
class AgentDefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    home_ = std::move(*home);
    work_ = home_->Join("project");
    // MkdirAll returns an error that converts to false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(MkdirAll(filepath::Join(home_->Path(), "agents")));
    ASSERT_FALSE(MkdirAll(filepath::Join(work_, ".quelt", "agents")));
  }

  // Passes both folders explicitly, which keeps the tests away from the user's real home and
  // working directory.
  AgentDefFolders Folders() const { return {home_->Path(), work_}; }

  // Returns the full path, so a test can parse the file directly or compare the path with Source.
  std::string HomeFile(std::string_view name, std::string_view text) {
    return Write(filepath::Join(home_->Path(), "agents", name), text);
  }
  std::string ProjectFile(std::string_view name, std::string_view text) {
    return Write(filepath::Join(work_, ".quelt", "agents", name), text);
  }
  std::string Write(const std::string& path, std::string_view text) {
    // EXPECT is used because a fatal ASSERT needs a function returning void, and this one returns
    // the path.
    EXPECT_FALSE(WriteFile(path, text));
    return path;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::string work_;
};

TEST_F(AgentDefsTest, BuiltinTypes) {
  const AgentDefMap& builtins = builtinAgentDefs();
  ASSERT_EQ(builtins.size(), 2u);
  const AgentDef& explore = builtins.at("explore");
  EXPECT_EQ(explore.Name, "explore");
  EXPECT_EQ(explore.Description,
            "Fast read-only search agent for locating code, files, and web resources. Returns "
            "concise summary, keeps large results out of main context.");
  // The order of the names counts as well, since vectors are compared element by element.
  EXPECT_EQ(explore.AllowedTools,
            (std::vector<std::string>{"read_file", "list_dir", "web_search", "web_fetch", "exec"}));
  EXPECT_EQ(explore.MaxIterations, 60);
  EXPECT_EQ(explore.TimeoutMs, 0);
  EXPECT_FALSE(explore.InheritContext);
  EXPECT_EQ(explore.Source, "builtin");
  EXPECT_TRUE(explore.SystemPrompt.starts_with(
      "You are an Explore agent — a fast, read-only search specialist.\n\nYour job: "));
  EXPECT_TRUE(explore.SystemPrompt.ends_with(
      "- Always cite sources with file paths or URLs\n- Your output goes directly back to the "
      "parent agent — keep it actionable"));

  const AgentDef& plan = builtins.at("plan");
  EXPECT_EQ(plan.Description,
            "Software architect agent for designing implementation plans. Analyzes code and "
            "produces actionable step-by-step plans with specific file paths and interfaces.");
  EXPECT_EQ(plan.AllowedTools, (std::vector<std::string>{"read_file", "list_dir", "exec"}));
  EXPECT_EQ(plan.MaxIterations, 40);
  EXPECT_TRUE(plan.InheritContext);
  EXPECT_EQ(plan.Source, "builtin");
  EXPECT_NE(plan.SystemPrompt.find("- Produce a numbered, step-by-step plan with:\n  - "
                                   "Architecture decisions and rationale\n"),
            std::string::npos);

  // Without definition files the types are the built-ins.
  LogCapture logs;
  // Compares whole definitions through the defaulted operator==, so a change in any field would
  // show.
  EXPECT_EQ(allAgentDefs({home_->Join("missing"), home_->Join("missing-too")}), builtins);
  EXPECT_EQ(logs.text(), "") << "missing folders are skipped without a message";
}

TEST_F(AgentDefsTest, ParsesAFullDefinition) {
  // One file with many irregularities at once: carriage returns, spaces around the first "---", a
  // second colon in a value, a line without a colon, an empty list entry, an unknown key and a
  // "---" in the body.
  const std::string path = HomeFile("anything.md",
                                    "notes before the header are ignored\r\n"
                                    "  ---  \r\n"
                                    "name: reviewer\r\n"
                                    "description: Reviews a change: carefully\r\n"
                                    "a line without a colon\r\n"
                                    "tools: [read_file, \"exec\",, list_dir]\r\n"
                                    "max_iterations: 30\r\n"
                                    "timeout_ms: 600000\r\n"
                                    "inherit_context: true\r\n"
                                    "other: ignored\r\n"
                                    "---\r\n"
                                    "\r\n"
                                    "  You review.\r\n"
                                    "---\r\n"
                                    "Still the prompt.  \r\n\r\n");
  Result<AgentDef> def = parseAgentDefFile(path);
  ASSERT_TRUE(def.ok()) << def.err().Message();
  EXPECT_EQ(def->Name, "reviewer");
  EXPECT_EQ(def->Description, "Reviews a change: carefully");
  EXPECT_EQ(def->AllowedTools, (std::vector<std::string>{"read_file", "\"exec\"", "list_dir"}))
      << "quotes stay part of the names";
  EXPECT_EQ(def->MaxIterations, 30);
  EXPECT_EQ(def->TimeoutMs, 600000);
  EXPECT_TRUE(def->InheritContext);
  // The blank line and indentation at the start and the spaces at the end are trimmed, while the
  // inner "---" stays because the body has already begun.
  EXPECT_EQ(def->SystemPrompt, "You review.\n---\nStill the prompt.");
  // Source is the path exactly as it was passed in, not a normalized form.
  EXPECT_EQ(def->Source, path);
}

TEST_F(AgentDefsTest, HeaderValues) {
  struct Case {
    std::string header;
    int64_t max_iterations;
    int64_t timeout_ms;
    bool inherit;
  };
  // In each row a rejected value must leave the default in place: 25 iterations, timeout 0 and no
  // inherited context. The empty header becomes a blank line, which has no colon and is ignored.
  const std::vector<Case> cases = {
      {"", 25, 0, false},
      {"max_iterations: 0", 25, 0, false},
      {"max_iterations: -3", 25, 0, false},
      {"max_iterations: ten", 25, 0, false},
      {"max_iterations: 7", 7, 0, false},
      {"timeout_ms: -1", 25, 0, false},
      {"timeout_ms: 0", 25, 0, false},
      {"timeout_ms: 1500", 25, 1500, false},
      {"timeout_ms: 1.5", 25, 0, false},
      {"inherit_context: True", 25, 0, false},
      {"inherit_context: \"true\"", 25, 0, false},
      {"inherit_context: true", 25, 0, true},
      // A repeated key: the last line wins.
      {"inherit_context: true\ninherit_context: yes", 25, 0, false},
      {"max_iterations: 5\nmax_iterations: 9", 9, 0, false},
  };
  for (const Case& c : cases) {
    // The same file is overwritten for each row. It sets no name, so the name must come from
    // "case.md".
    const std::string path = HomeFile("case.md", "---\n" + c.header + "\n---\nPrompt\n");
    Result<AgentDef> def = parseAgentDefFile(path);
    ASSERT_TRUE(def.ok()) << c.header;
    EXPECT_EQ(def->MaxIterations, c.max_iterations) << c.header;
    EXPECT_EQ(def->TimeoutMs, c.timeout_ms) << c.header;
    EXPECT_EQ(def->InheritContext, c.inherit) << c.header;
    EXPECT_EQ(def->Name, "case") << "the file's base name without .md";
    EXPECT_EQ(def->Description, "");
    EXPECT_TRUE(def->AllowedTools.empty());
  }
}

TEST_F(AgentDefsTest, Lists) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(parseList("[a, b]"), ab);
  EXPECT_EQ(parseList("a, b"), ab);
  // The comma at the end leaves an empty last piece, which is dropped.
  EXPECT_EQ(parseList("a,b,"), ab);
  // The two brackets are removed independently, so an unbalanced one is accepted on either side.
  EXPECT_EQ(parseList("[a,b"), ab);
  EXPECT_EQ(parseList("a,b]"), ab);
  // One bracket is taken from each end, and the inner pair stays part of the name.
  EXPECT_EQ(parseList("[[a]]"), (std::vector<std::string>{"[a]"}));
  EXPECT_TRUE(parseList("").empty());
  EXPECT_TRUE(parseList("[]").empty());
  // The pieces hold nothing but spaces, so trimming empties them and no names remain.
  EXPECT_TRUE(parseList(" , ,").empty());

  KeyValue kv = parseKV("  key : value: more ");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.key, "key");
  EXPECT_EQ(kv.value, "value: more");
  EXPECT_FALSE(parseKV("no colon here").found);
  // A line starting with a colon still counts as found. Its empty key matches no header key, so
  // ApplyHeaderLine would ignore it.
  kv = parseKV(":v");
  EXPECT_TRUE(kv.found);
  EXPECT_EQ(kv.key, "");
  EXPECT_EQ(kv.value, "v");
}

TEST_F(AgentDefsTest, FilesWithoutAPrompt) {
  struct Case {
    std::string text;
    std::string error;
  };
  // These cases reach an empty prompt in different ways: no body, a body of whitespace, a header
  // left open, or no header at all. The message uses the header's name if one was read and
  // otherwise the name of the file, "empty".
  const std::vector<Case> cases = {
      {"---\nname: x\n---\n", "agent \"x\" has no system prompt body"},
      {"---\nname: x\n---", "agent \"x\" has no system prompt body"},
      {"---\nname: x\n---\n  \n\t\n", "agent \"x\" has no system prompt body"},
      // A header never closed swallows every line.
      {"---\nname: x\nYou are x.\n", "agent \"x\" has no system prompt body"},
      // Without any "---" every line comes before the header.
      {"You are empty.\n", "agent \"empty\" has no system prompt body"},
      {"", "agent \"empty\" has no system prompt body"},
  };
  for (const Case& c : cases) {
    Result<AgentDef> def = parseAgentDefFile(HomeFile("empty.md", c.text));
    ASSERT_FALSE(def.ok()) << c.text;
    EXPECT_EQ(def.err().Message(), c.error) << c.text;
  }
  // The error from opening the file is passed on unchanged, so callers can still recognize it with
  // Is.
  Result<AgentDef> missing = parseAgentDefFile(home_->Join("agents/none.md"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.err(), ErrNotExist));
}

TEST_F(AgentDefsTest, LongLines) {
  // An empty header, so the long line that follows is the whole prompt and success depends on its
  // length alone.
  const std::string head = "---\n---\n";
  // 65535 bytes is the longest line allowed, and the line feed is not counted.
  EXPECT_TRUE(parseAgentDefFile(HomeFile("a.md", head + std::string(65535, 'x') + "\n")).ok());
  EXPECT_TRUE(parseAgentDefFile(HomeFile("a.md", head + std::string(65535, 'x'))).ok());
  // 65534 characters and the carriage return add up to exactly 65535 bytes.
  EXPECT_TRUE(parseAgentDefFile(HomeFile("a.md", head + std::string(65534, 'x') + "\r\n")).ok());
  // One byte over the limit fails the whole file; the line is not shortened.
  EXPECT_FALSE(parseAgentDefFile(HomeFile("a.md", head + std::string(65536, 'x') + "\n")).ok());
  EXPECT_FALSE(parseAgentDefFile(HomeFile("a.md", head + std::string(65536, 'x'))).ok());
  // The carriage return counts.
  EXPECT_FALSE(parseAgentDefFile(HomeFile("a.md", head + std::string(65535, 'x') + "\r\n")).ok());
  // The line need not be in the prompt: any line of the file counts.
  EXPECT_FALSE(
      parseAgentDefFile(HomeFile("a.md", std::string(65536, '#') + "\n---\n---\nPrompt\n")).ok());
}

TEST_F(AgentDefsTest, FoldersAddAndReplaceTypes) {
  // Has no name line, so the file name "explore" becomes the key and replaces the built-in type.
  const std::string home_explore = HomeFile("explore.md", "---\ndescription: mine\n---\nLook.\n");
  HomeFile("reviewer.md", "---\ndescription: home reviewer\n---\nReview.\n");
  // The header is valid but the body is empty, so this file must be logged and left out.
  const std::string bad = HomeFile("bad.md", "---\nname: bad\n---\n");
  HomeFile("notes.txt", "---\nname: notes\n---\nNot a definition.\n");
  HomeFile("UPPER.MD", "---\nname: upper\n---\nThe ending is compared exactly.\n");
  // A folder whose name ends in ".md" must be skipped and not opened as a definition.
  ASSERT_FALSE(MkdirAll(home_->Join("agents/folder.md")));
  // Within a folder the later file name wins.
  HomeFile("a.md", "---\nname: dup\ndescription: first\n---\nA.\n");
  const std::string dup_b = HomeFile("b.md", "---\nname: dup\ndescription: second\n---\nB.\n");
  // The project's folder wins over the home's.
  const std::string project_reviewer =
      ProjectFile("reviewer.md", "---\ndescription: project reviewer\n---\nReview here.\n");

  // Created just before the lookup, so the captured text holds the messages of that call.
  LogCapture logs;
  AgentDefMap defs = allAgentDefs(Folders());
  EXPECT_EQ(defs.size(), 4u);  // explore, plan, reviewer, dup: no bad, notes, upper, folder
  EXPECT_EQ(defs.at("explore").Description, "mine");
  EXPECT_EQ(defs.at("explore").Source, home_explore);
  // The default for files, not the built-in 60: nothing of the replaced "explore" carries over.
  EXPECT_EQ(defs.at("explore").MaxIterations, 25);
  EXPECT_EQ(defs.at("plan"), builtinAgentDefs().at("plan"));
  EXPECT_EQ(defs.at("reviewer").Description, "project reviewer");
  EXPECT_EQ(defs.at("reviewer").Source, project_reviewer);
  EXPECT_EQ(defs.at("dup").Description, "second");
  EXPECT_EQ(defs.at("dup").Source, dup_b);
  EXPECT_EQ(defs.count("bad") + defs.count("notes") + defs.count("upper") + defs.count("UPPER") +
                defs.count("folder"),
            0u);

  // The logger puts the error in quotes, so the quotes around the agent's name appear escaped in
  // the line.
  EXPECT_NE(logs.text().find("level=WARN msg=\"failed to parse agent def\" path=" + bad +
                             " error=\"agent \\\"bad\\\" has no system prompt body\""),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("level=INFO msg=\"loaded agent definition from file\" name=reviewer "
                             "path=" +
                             project_reviewer),
            std::string::npos)
      << logs.text();

  // Without a working directory only the home's files count.
  AgentDefMap home_only = allAgentDefs({home_->Path(), std::nullopt});
  // The home's definition reappears because the project file that replaced it is not read, and the
  // earlier call left nothing behind.
  EXPECT_EQ(home_only.at("reviewer").Description, "home reviewer");
}

TEST_F(AgentDefsTest, EveryCallReadsTheFoldersAgain) {
  // This first lookup matters: if the folders were cached, the file written next would not be
  // found.
  EXPECT_EQ(allAgentDefs(Folders()).count("tester"), 0u);
  ProjectFile("tester.md", "---\ntools: exec\n---\nTest.\n");
  AgentDefMap defs = allAgentDefs(Folders());
  ASSERT_EQ(defs.count("tester"), 1u);
  EXPECT_EQ(defs.at("tester").AllowedTools, std::vector<std::string>{"exec"});
  // Overwrites a file that has already been loaded, so changed content is tested as well as a new
  // file.
  ProjectFile("tester.md", "---\ntools: exec, read_file\n---\nTest more.\n");
  EXPECT_EQ(allAgentDefs(Folders()).at("tester").SystemPrompt, "Test more.");
}

// The defaults are the program home as the configuration names it (the process environment is
// never changed in tests) and the working directory.
TEST_F(AgentDefsTest, DefaultFoldersAreTheProgramHomeAndTheWorkingDirectory) {
  const AgentDefFolders folders = DefaultAgentDefFolders();
  EXPECT_EQ(folders.home, config::HomeDir());
  Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.ok());
  // An optional equals a plain value only when it holds one, so this also proves that working_dir
  // is set.
  EXPECT_EQ(folders.working_dir, *wd);
}

}  // namespace
}  // namespace quelt::agent
