/*
 * Exercises the background side of the cloud sandbox: the limits and wake number a start takes
 * from its context, the JSON form of a task record, and the text or error an action on a task
 * gives. The action tests drive handleSandboxBackgroundAction through ActionFixture, whose
 * in-memory fake already holds one running task. Since the fake counts calls to its background
 * methods and can be told to fail single ones, the tests see both what the caller reads and how
 * often the workspace was asked.
 */
#include "tools/sandbox_background.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "tools/context_values.h"
#include "tools/sandbox_background_fake.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using namespace std::chrono_literals;
using testing::FakeSandboxBackground;

// The limit falls back to six hours when it is absent, zero or negative, and is cut to 24 hours
// when larger. So 25h gives 24h, but -5min gives 6h and is not raised to some minimum.
TEST(SandboxBackgroundTest, MaxRuntime) {
  struct Case {
    std::string name;
    std::optional<std::chrono::nanoseconds> set;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 6h},
      {"1440 minutes", 1440min, 24h},
      {"90 minutes", 90min, 90min},
      {"over 24 hours", 25h, 24h},
      {"zero", 0ns, 6h},
      {"negative", -5min, 6h},
  };
  for (const Case& c : cases) {
    Context ctx = Background();
    // The "absent" case leaves the context untouched, which keeps a value never set apart from one
    // set to zero.
    if (c.set) ctx = WithSandboxBackgroundMaxRuntime(ctx, *c.set);
    EXPECT_EQ(SandboxBackgroundMaxRuntime(ctx), c.want) << c.name;
  }
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::minutes>(SandboxBackgroundMaxRuntime(Background()))
          .count(),
      360);
}

// The wake generation and the runtime limit are not arguments of StartBackground; they reach it in
// the context. The fake copies them into the task it returns, so the checks on the task show what
// the start saw.
TEST(SandboxBackgroundTest, WakeGenerationTravelsWithTheStart) {
  EXPECT_EQ(SandboxBackgroundWakeGeneration(Background()), 0u);
  auto fake = std::make_shared<FakeSandboxBackground>();
  Context ctx = WithSandboxWorkspace(Background(), fake);
  std::shared_ptr<SandboxBackgroundWorkspace> background =
      SandboxBackgroundWorkspaceFromContext(ctx);
  // The two pointers differ in type, so the comparison converts the fake to its
  // SandboxBackgroundWorkspace base. It holds only if the lookup found that interface on the same
  // object.
  ASSERT_EQ(background.get(), fake.get());
  ctx = WithSandboxBackgroundMaxRuntime(WithSandboxBackgroundWakeGeneration(ctx, 7), 90min);
  auto task = background->StartBackground(ctx, "sleep 100");
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->WakeGeneration, 7u);
  // The fake casts the limit to whole seconds: 90 minutes give 90 * 60 = 5400.
  EXPECT_EQ(task->MaxRuntimeSeconds, 5400);

  // A workspace without background support is not one.
  EXPECT_EQ(SandboxBackgroundWorkspaceFromContext(
                WithSandboxWorkspace(Background(), std::make_shared<testing::NullWorkspace>())),
            nullptr);
  EXPECT_EQ(SandboxBackgroundWorkspaceFromContext(Background()), nullptr);
}

// Pins which fields reach the JSON and in what order. WakeGeneration, UserID, SandboxID,
// PermissionMode and ExpectedWorkspace are set here but must stay out of both outputs.
TEST(SandboxBackgroundTest, RecordJSON) {
  SandboxBackgroundTask task{.WakeGeneration = 3,
                             .ID = "sbg_1",
                             .UserID = "u",
                             .SandboxID = "sb",
                             .PermissionMode = "full",
                             .Command = "make",
                             .CWD = "/workspace",
                             .LogPath = "/workspace/log",
                             .StartedAt = Time::Unix(1767225600, 500).UTC(),
                             .Status = "running",
                             .ExitCode = -1,
                             .ExpectedWorkspace = WorkspaceBinding{.UserID = "u"}};
  // Unset optional fields are left out, yet pid 0 and stdin_supported false are written. The 500
  // nanoseconds appear as .0000005, without trailing zeros.
  EXPECT_EQ(*json::Marshal(task),
            R"({"id":"sbg_1","command":"make","cwd":"/workspace","log_path":"/workspace/log",)"
            R"("pid":0,"started_at":"2026-01-01T00:00:00.0000005Z","status":"running",)"
            R"("exit_code":-1,"stdin_supported":false})");
  // These assignments fill the fields that the first output omitted, so the second one shows their
  // names and places.
  task.Unconfirmed = task.RecoveryRequiresSandboxStop = true;
  task.SessionID = "s";
  task.FinishedAt = Time::Unix(1767225660, 0).UTC();
  task.Error = "sandbox no longer exists";
  task.MaxRuntimeSeconds = 60;
  task.CPU = 2;
  task.MemoryMiB = 4096;
  task.PointsPerHour = 12;
  EXPECT_EQ(*json::Marshal(task),
            R"({"unconfirmed":true,"recovery_requires_sandbox_stop":true,"id":"sbg_1",)"
            R"("session_id":"s","command":"make","cwd":"/workspace","log_path":"/workspace/log",)"
            R"("pid":0,"started_at":"2026-01-01T00:00:00.0000005Z",)"
            R"("finished_at":"2026-01-01T00:01:00Z","status":"running","exit_code":-1,)"
            R"("error":"sandbox no longer exists","stdin_supported":false,)"
            R"("max_runtime_seconds":60,"cpu":2,"memory_mib":4096,"points_per_hour":12})");
}

// A fake with one running task "sbg_1" started at 2026-01-01T00:00:00Z.
struct ActionFixture {
  FakeSandboxBackground fake;
  ActionFixture() {
    // A fatal ASSERT cannot be used in a constructor, so a failed start is only reported here and
    // the test goes on.
    EXPECT_TRUE(fake.StartBackground(Background(), "npm run build").ok());
    fake.SetOutput("sbg_1", "line 1\nline 2\n");
  }
  // Hands the fake straight to the handler, so the context needs no workspace. The last argument
  // is the text that a "send" would carry.
  quelt::Result<std::string> Act(std::string_view action, std::string_view task_id = "sbg_1") {
    return handleSandboxBackgroundAction(Background(), fake, action, task_id, "input");
  }
};

// The first start finds no earlier tasks in the fake, hence ID sbg_1, PID 100 + 0 and the
// unshifted start time.
constexpr std::string_view kRunningDescription =
    "Task ID: sbg_1\nStatus: running\nPID: 100\nCWD: /workspace\nCommand: npm run build\n"
    "Log: /workspace/.quelt/background/sbg_1/output.log\nStarted: 2026-01-01T00:00:00Z\n";

TEST(SandboxBackgroundTest, Actions) {
  struct Case {
    std::string action, task_id;
    std::string want_text, want_error;
    // Calls the action makes to the fake's background methods; 0 means it was turned down before
    // the workspace was asked.
    int lookups;
  };
  const std::string running(kRunningDescription);
  // A stop costs two calls, the stop itself and a look for the output; its finish time is the
  // fake's 90 seconds after the start. The empty task_id is reported before the missing stdin
  // support, as the two kinds of "send" errors show.
  const Case cases[] = {
      {"status", "sbg_1", running, "", 1},
      {"tail", "sbg_1", running + "\nOutput tail:\nline 1\nline 2\n", "", 1},
      {"stop", "sbg_1",
       "Task ID: sbg_1\nStatus: stopped\nPID: 100\nCWD: /workspace\nCommand: npm run build\n"
       "Log: /workspace/.quelt/background/sbg_1/output.log\nStarted: 2026-01-01T00:00:00Z\n"
       "Finished: 2026-01-01T00:01:30Z\nExit code: 143\nError: stopped by user\n"
       "\nOutput tail:\nline 1\nline 2\n",
       "", 2},
      {"send", "sbg_1", "", "stdin is not supported for cloud sandbox background tasks", 0},
      {"send", "unknown", "", "stdin is not supported for cloud sandbox background tasks", 0},
      {"send", "", "", "task_id is required for background task action \"send\"", 0},
      {"tail", "", "", "task_id is required for background task action \"tail\"", 0},
      {"list", "sbg_1", "", "unsupported exec action: list", 0},
      {"status", "sbg_9", "", "sandbox background task not found: sbg_9", 1},
  };
  for (const Case& c : cases) {
    // A stop changes the task, so each case gets a fresh fixture.
    ActionFixture f;
    // The fixture's own start has been counted already, so only the difference belongs to the
    // action.
    const int before = f.fake.Calls();
    quelt::Result<std::string> out = f.Act(c.action, c.task_id);
    if (c.want_error.empty()) {
      ASSERT_TRUE(out.ok()) << c.action << ": " << out.err().Message();
      EXPECT_EQ(*out, c.want_text) << c.action;
    } else {
      ASSERT_FALSE(out.ok()) << c.action;
      EXPECT_EQ(out.err().Message(), c.want_error) << c.action;
    }
    EXPECT_EQ(f.fake.Calls() - before, c.lookups) << c.action << " " << c.task_id;
  }
}

// A stop that worked is still reported as a success when the output cannot be read: the tail is
// just empty. Failures of the stop itself come back unchanged.
TEST(SandboxBackgroundTest, StopSurvivesAFailedLookAndReportsItsOwnFailure) {
  ActionFixture f;
  f.fake.get_error = NewError("log unavailable");
  quelt::Result<std::string> out = f.Act("stop");
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_TRUE(out->ends_with("Error: stopped by user\n\nOutput tail:\n")) << *out;
  // A stop of a task that no longer runs describes it as it is.
  f.fake.get_error = Error();
  // The first text ends right after the "Output tail:" line, so adding the now readable output
  // gives the full text. The rest is equal because the fake leaves a stopped task as it is.
  EXPECT_EQ(*f.Act("stop"), *out + "line 1\nline 2\n");

  f.fake.stop_error = NewError("running sandbox background task is not owned by this user");
  EXPECT_EQ(f.Act("stop").err().Message(),
            "running sandbox background task is not owned by this user");
  f.fake.get_error = NewError("sandbox background task store or user identity is unavailable");
  EXPECT_EQ(f.Act("status").err(), f.fake.get_error);
}

TEST(SandboxBackgroundTest, TailIsCutOnACharacterBoundary) {
  ActionFixture f;
  std::string output;
  while (output.size() < 30000) output += "é€";  // two- and three-byte characters
  // Each round adds five bytes, so the loop ends at exactly 30000 and a length divisible by five
  // keeps the last pair whole.
  output.resize(30000 - 30000 % 5);
  output += "末尾";
  // The output is now 30006 bytes. Its last 20000 start at byte 10006, one byte into a five-byte
  // pair and thus inside the "é", so a plain byte cut would leave broken text.
  f.fake.SetOutput("sbg_1", output);
  quelt::Result<std::string> out = f.Act("tail");
  ASSERT_TRUE(out.ok());
  const std::string marker = "\nOutput tail:\n";
  const std::string tail = out->substr(out->find(marker) + marker.size());
  EXPECT_LE(tail.size(), 20000u);
  // Moving on to the next character drops at most two bytes, the rest of a three-byte character.
  EXPECT_GE(tail.size(), 19998u);
  EXPECT_TRUE(utf8::Valid(tail));
  EXPECT_TRUE(tail.ends_with("末尾"));
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
}

}  // namespace
}  // namespace quelt::tools
