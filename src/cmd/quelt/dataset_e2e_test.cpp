// `quelt dataset` through the real executable over a sessions folder written by the session store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::cmdquelt {
namespace {

// The status stays -1 when the process yields no exit status, so it cannot be mistaken for a
// success.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the executable with cwd as working directory and as home, which makes relative paths in
// args land in the test's folder and keeps the user's own sessions out of reach. Standard output
// is captured but not returned.
Outcome RunDataset(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {QUELT_BINARY, "dataset"});
  Command cmd(args);
  cmd.SetDir(cwd);
  cmd.SetEnv({"HOME=" + cwd, "QUELT_HOME=" + filepath::Join(cwd, ".quelt")});
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  Error err = cmd.Run(Background());
  Outcome o;
  if (std::optional<ExitStatus> status = cmd.Status()) o.status = status->code;
  // A non-zero exit arrives as an ExitError and is a valid outcome here. An error of another type,
  // such as a failed start, fails the test.
  EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
  o.err = cmd.CapturedStderr();
  return o;
}

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The expected lines, one per exported conversation, in folder order.
constexpr std::string_view kGolden =
    R"({"messages":[{"role":"user","content":"list files"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\",\"all\":true}"}}]},{"role":"tool","content":"a.txt","tool_call_id":"c1","name":"ls"},{"role":"assistant","content":"One file: a.txt & <done>"}],"tools":[{"type":"function","function":{"name":"ls","description":"Schema inferred from a legacy Quelt session; verify before production training.","parameters":{"additionalProperties":true,"properties":{"all":{"type":"boolean"},"path":{"type":"string"}},"type":"object"}}}],"quelt":{"session_id":"a-tools","title":"Files","context_captured":false}})"
    "\n"
    R"({"messages":[{"role":"user","content":"why?"},{"role":"assistant","content":"<think>\nbecause\n</think>\nBecause."}],"quelt":{"session_id":"b-thinking","context_captured":false}})"
    "\n";

// Each test gets a fresh temporary folder with three stored sessions: a tool conversation, one
// with saved thinking, and one without a reply.
class DatasetCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "dataset-e2e-*");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    sessions_ = filepath::Join(root_, "copy", "sessions");
    auto manager = session::NewManager(sessions_);
    // Appends the messages in order and sets a title only when one is given, which is why the
    // second golden line has no title. An ASSERT in here leaves just the lambda, not SetUp.
    auto store = [&](std::string_view id, std::vector<provider::Message> messages,
                     std::string title = "") {
      auto s = manager->Get(Background(), "web", id);
      for (auto& m : messages) ASSERT_FALSE(s->Append(Background(), m));
      if (!title.empty()) {
        ASSERT_FALSE(s->UpdateMetadata(Background(), "", [&](session::SessionMetadata* md) {
                        md->Title = title;
                        return Error();
                      }).Err);
      }
    };
    // The tool call and its result are tied by the ID c1. Neither carries a schema, so the
    // exporter has to infer one from the arguments: a string path and a boolean all.
    provider::Message call = Msg("assistant", "");
    call.ToolCalls.push_back(
        {.ID = "c1", .Type = "function", .Function = {"ls", R"({"path":".","all":true})"}});
    provider::Message result = Msg("tool", "a.txt");
    result.ToolCallID = "c1";
    result.Name = "ls";
    store("a-tools",
          {Msg("user", "list files"), call, result, Msg("assistant", "One file: a.txt & <done>")},
          "Files");
    provider::Message reasoned = Msg("assistant", "Because.");
    reasoned.Thinking = "because";
    store("b-thinking", {Msg("user", "why?"), reasoned});
    // Without an assistant reply there is nothing to train on, so this session is the one counted
    // as skipped.
    store("c-incomplete", {Msg("user", "hello?")});
    // The manager is released and the database closed before the executable opens the same folder
    // from another process.
    manager.reset();
    ASSERT_FALSE(session::CloseDatabase(sessions_));
  }
  void TearDown() override { RemoveAll(root_).IgnoreError(); }

  std::string root_, sessions_;
};

TEST_F(DatasetCommandTest, ExportsGoldenLinesAndKeepsOtherRegistryMembersExactly) {
  const std::string info = filepath::Join(root_, "out", "dataset_info.json");
  ASSERT_FALSE(MkdirAll(filepath::Dir(info), 0755));
  // Each number would change if it passed through a double: 9007199254740993 is 2^53 + 1 and would
  // round to 9007199254740992, 1e400 is beyond the range, and 1.0 could come back as 1.
  ASSERT_FALSE(WriteFile(info, R"({"mine": {"big": 9007199254740993, "huge": 1e400, "f": 1.0}})"));
  Outcome o = RunDataset({"export-llamafactory", "--sessions", sessions_, "--output",
                          "out/data/train.jsonl", "--dataset-info", "out/dataset_info.json"},
                         root_);
  ASSERT_EQ(o.status, 0) << o.err;
  // Three sessions give two samples and one skip. Both samples are legacy because no context was
  // captured, and just a-tools needed an inferred tool.
  EXPECT_NE(o.err.find("exported 2 samples from 3 sessions to out/data/train.jsonl "
                       "(captured_context=0 legacy=2 skipped=1 inferred_tools=1)"),
            std::string::npos)
      << o.err;
  Result<std::string> lines = ReadFile(filepath::Join(root_, "out/data/train.jsonl"));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, kGolden);
  Result<std::string> registry = ReadFile(info);
  ASSERT_TRUE(registry.ok());
  // The user's values survive digit for digit, but their order changes: f moves between big and
  // huge because members are sorted. The new entry's file_name is relative to out, the folder of
  // the registry.
  EXPECT_EQ(*registry, R"({
  "mine": {
    "big": 9007199254740993,
    "f": 1.0,
    "huge": 1e400
  },
  "quelt_agent": {
    "columns": {
      "messages": "messages",
      "system": "system",
      "tools": "tools"
    },
    "file_name": "data/train.jsonl",
    "formatting": "openai",
    "tags": {
      "assistant_tag": "assistant",
      "content_tag": "content",
      "function_tag": "function_call",
      "observation_tag": "tool",
      "role_tag": "role",
      "system_tag": "system",
      "user_tag": "user"
    }
  }
}
)");
}

TEST_F(DatasetCommandTest, FailuresLeaveFilesAlone) {
  // An existing output file shows whether a failed export touches its destination.
  ASSERT_FALSE(WriteFile(filepath::Join(root_, "keep.jsonl"), "old\n"));
  Outcome incomplete =
      RunDataset({"export-llamafactory", "--sessions", sessions_, "--session-id", "c-incomplete",
                  "--output", "keep.jsonl"},
                 root_);
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_EQ(incomplete.err,
            "export LLaMA-Factory dataset: session has no complete assistant trajectory\n");
  // The exporter fails before the rename, so the old content is still in place.
  EXPECT_EQ(*ReadFile(filepath::Join(root_, "keep.jsonl")), "old\n");

  Outcome unknown = RunDataset({"export-other"}, root_);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("unknown dataset subcommand: export-other\n\nUsage:\n"));

  // null parses without error yet is not an object, so this reaches the type check rather than the
  // parser's error.
  ASSERT_FALSE(WriteFile(filepath::Join(root_, "null.json"), "null"));
  Outcome null_info = RunDataset({"export-llamafactory", "--sessions", sessions_, "--output",
                                  "n.jsonl", "--dataset-info", "null.json"},
                                 root_);
  // The export itself succeeds in this run, and the status comes from the registry step that
  // follows it.
  EXPECT_EQ(null_info.status, 1);
  EXPECT_TRUE(null_info.err.starts_with("write dataset_info.json: decode existing dataset info: "))
      << null_info.err;
  EXPECT_EQ(*ReadFile(filepath::Join(root_, "null.json")), "null");

  EXPECT_EQ(RunDataset({}, root_).status, 0);
}

}  // namespace
}  // namespace quelt::cmdquelt
