/*
 * Checks the log writers against real files in a temporary home folder, and the dump formatter
 * against an exact expected string. Each fixture test gets a folder from SetUp, passes it or an
 * environment map to the functions under test, then looks at the resulting text, permission bits
 * or folder listing. The table tests for chat entries remove the chat log before each case,
 * because the writers append and an earlier entry would otherwise end up in the comparison.
 */
#include "agent/logs/chat_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Read and Mode dereference home_, which is null until SetUp has succeeded. A fatal assertion in
// SetUp makes GoogleTest skip the test body, so neither helper runs without a folder.
class ChatLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok()) << home.err().Message();
    home_ = std::move(*home);
  }
  std::string Read(std::string_view name) {
    Result<std::string> data = ReadFile(home_->Join(name));
    // The placeholder lets one string comparison tell a file that cannot be read from one that is
    // empty.
    return data.ok() ? *data : "<missing>";
  }
  mode_t Mode(std::string_view name) {
    struct stat st {};
    // A file that cannot be examined gives 0, which fails the comparison with 0600.
    if (::stat(home_->Join(name).c_str(), &st) != 0) return 0;
    // The mask drops the file type bits, so a regular file's 0100600 compares equal to 0600.
    return st.st_mode & 0777;
  }
  std::unique_ptr<testutil::TempHome> home_;
};

// The body of the single entry in text, after its time-stamped header line.
std::string EntryBody(const std::string& text) {
  // The search starts at 1 because an entry opens with a line feed at index 0. For "\n[t]
  // head\nbody\n" the match is the line feed after "head", and the result is "body\n".
  const size_t header_end = text.find('\n', 1);
  return header_end == std::string::npos ? "" : text.substr(header_end + 1);
}

TEST_F(ChatLogTest, EmptyFolderWritesNothing) {
  chatLog("", "USER", "hello");
  chatLogTool("", "TOOL_CALL", "exec", "ls");
  // A real response is passed, so it is the empty folder and not a null pointer that stops the
  // write.
  provider::Response response;
  chatLogLLMResponse("", &response);
  appendUsageLog("", "line");
  Result<std::vector<DirEntry>> entries = ReadDir(home_->Path());
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
}

TEST_F(ChatLogTest, LogsAreCreatedForTheOwnerOnly) {
  chatLog(home_->Path(), "USER", "hello");
  appendUsageLog(home_->Path(), "iter=1");
  EXPECT_EQ(Mode(kChatLogFile), 0600u);
  EXPECT_EQ(Mode(kUsageLogFile), 0600u);
  const std::string chat = Read(kChatLogFile);
  EXPECT_NE(chat.find("] ======== USER ========\nhello\n"), std::string::npos) << chat;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the entry must open with a line feed and the bracket of its time stamp.
  EXPECT_EQ(chat.rfind("\n[", 0), 0u);
}

TEST_F(ChatLogTest, FullOutputLogGrowsOnlyOnceItExists) {
  chatLog(home_->Path(), "USER", "first");
  EXPECT_EQ(Read(kFullOutputLogFile), "<missing>");
  // WriteFile returns an error that tests true on failure, so false means the file was made. An
  // empty file is enough to start the copying, and the text logged before it must not be carried
  // over.
  ASSERT_FALSE(WriteFile(home_->Join(kFullOutputLogFile), ""));
  chatLog(home_->Path(), "USER", "second");
  const std::string full = Read(kFullOutputLogFile);
  EXPECT_EQ(full.find("first"), std::string::npos);
  EXPECT_NE(full.find("======== USER ========\nsecond\n"), std::string::npos);
  EXPECT_NE(Read(kChatLogFile).find("second"), std::string::npos);
}

// The sizes are exactly at the limit, one byte over, and over in the middle of a character: 4998 +
// 3 = 5001 bytes, where keeping 5000 would split the three-byte character, so 4998 remain.
TEST_F(ChatLogTest, ToolEntriesAreCutAtTheirLimit) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {std::string(5000, 'a'), std::string(5000, 'a')},
      {std::string(5001, 'a'), std::string(5000, 'a') + "\n... [truncated]"},
      // The 5000th byte falls inside a character: the cut moves back before it.
      {std::string(4998, 'a') + euro, std::string(4998, 'a') + "\n... [truncated]"},
  };
  for (const Case& c : cases) {
    Remove(home_->Join(kChatLogFile)).IgnoreError();
    chatLogTool(home_->Path(), "TOOL_RESULT", "exec", c.content);
    const std::string text = Read(kChatLogFile);
    EXPECT_NE(text.find("] -------- TOOL_RESULT: exec --------\n"), std::string::npos);
    // The extra line feed is the one the entry format puts after the content, cut or not.
    EXPECT_EQ(EntryBody(text), c.want + "\n") << c.content.size();
  }
}

TEST_F(ChatLogTest, ResponseEntries) {
  provider::Response empty;
  provider::Response full;
  // 3001 bytes of thinking and 2001 bytes of arguments are each one past their limit, while the
  // content and the second call's arguments fit, so one entry shows both cut and whole parts.
  full.Thinking = std::string(3001, 't');
  full.Content = "answer";
  full.ToolCalls = {{"call_1", "function", {"exec", std::string(2001, 'x')}},
                    {"call_2", "function", {"read_file", "{}"}}};
  struct Case {
    const provider::Response* response;
    std::string want_body;
  } cases[] = {
      {&empty, ""},
      {&full, "[thinking]\n" + std::string(3000, 't') + "\n... [thinking truncated]\n" +
                  "[content]\nanswer\n[tool_calls] count=2\n  call id=call_1 name=exec\n  " +
                  std::string(2000, 'x') + "... [truncated]\n  call id=call_2 name=read_file\n" +
                  "  {}\n"},
  };
  for (const Case& c : cases) {
    Remove(home_->Join(kChatLogFile)).IgnoreError();
    chatLogLLMResponse(home_->Path(), c.response);
    const std::string text = Read(kChatLogFile);
    EXPECT_NE(text.find("] <<<<<<<< LLM RESPONSE <<<<<<<<\n"), std::string::npos);
    EXPECT_EQ(EntryBody(text), c.want_body);
  }
  // The loop leaves a log behind, so it is removed to show that a null response creates no file,
  // unlike an empty response, which writes its header.
  Remove(home_->Join(kChatLogFile)).IgnoreError();
  chatLogLLMResponse(home_->Path(), nullptr);
  EXPECT_EQ(Read(kChatLogFile), "<missing>");
}

TEST_F(ChatLogTest, UsageLinesEndWithOneLineFeed) {
  appendUsageLog(home_->Path(), "a");
  appendUsageLog(home_->Path(), "b\n");
  EXPECT_EQ(Read(kUsageLogFile), "a\nb\n");
}

TEST(LLMRequestDumpTest, Format) {
  provider::Message system;
  system.Role = "system";
  system.Content = "be brief";
  provider::Message parts;
  parts.Role = "user";
  // Content stays empty so that the parts are used. They cover the three branches: text, an image
  // whose URL must not appear, and another type shown by its name in brackets.
  parts.ContentParts = {{"text", "a", {}, {}},
                        {"image_url", "", provider::ImageURL{"data:image/png;base64,AA", ""}, {}},
                        {"x", "", {}, {}}};
  provider::Message call;
  call.Role = "assistant";
  call.ToolCalls = {{"c1", "function", {"exec", "{\"cmd\":\"ls\"}"}}};
  provider::Tool exec;
  exec.Function.Name = "exec";
  provider::Tool read;
  read.Function.Name = "read_file";
  // The fixed time stamp "T" makes the whole text comparable. The assistant message has no text,
  // so its tool call follows the header directly.
  EXPECT_EQ(formatLLMRequestDump("T", "main", "m1", {system, parts, call}, {exec, read}),
            "\n=== LLM REQUEST  ts=T  agent=main  model=m1  messages=3  tools=2 ===\n"
            "--- msg[0] role=system ---\nbe brief\n"
            "--- msg[1] role=user ---\na\n[image_url]\n[x]\n"
            "--- msg[2] role=assistant ---\n[tool_call name=exec args={\"cmd\":\"ls\"}]\n"
            "--- tools (2) ---\nexec, read_file\n"
            "=== END LLM REQUEST ===\n");
}

// Case order matters: the two that expect nothing, one without the switch and one without a home,
// run first, since their check that the folder is empty would fail after a later case had written
// its dump.
TEST_F(ChatLogTest, DumpFileFollowsTheEnvironment) {
  provider::Message user;
  user.Role = "user";
  user.Content = "hi";
  // The "dumps" folder does not exist yet, so this case also needs the dump to create the parent
  // folder.
  const std::string explicit_file = home_->Join("dumps/explicit.log");
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want_file;  // "" when nothing may be written
  } cases[] = {
      {{{"QUELT_HOME", home_->Path()}}, ""},
      {{{"QUELT_DUMP_LLM", "1"}}, ""},
      {{{"QUELT_DUMP_LLM", "1"}, {"QUELT_HOME", home_->Path()}}, home_->Join("logs/llm-dump.log")},
      {{{"QUELT_DUMP_LLM", "1"}, {"HOME", home_->Join("user")}},
       home_->Join("user/.quelt/logs/llm-dump.log")},
      {{{"QUELT_DUMP_LLM", "1"}, {"QUELT_DUMP_LLM_FILE", explicit_file}}, explicit_file},
  };
  for (const Case& c : cases) {
    dumpLLMRequest("main", "m1", {user}, {}, testutil::MapEnv(c.env));
    if (c.want_file.empty()) {
      Result<std::vector<DirEntry>> entries = ReadDir(home_->Path());
      ASSERT_TRUE(entries.ok());
      EXPECT_TRUE(entries->empty());
      continue;
    }
    Result<std::string> dump = ReadFile(c.want_file);
    ASSERT_TRUE(dump.ok()) << c.want_file;
    EXPECT_NE(dump->find("agent=main  model=m1  messages=1  tools=0 ===\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(c.want_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace quelt::agent
