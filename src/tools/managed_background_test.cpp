#include "tools/managed_background.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "protocol/turn_events.h"
#include "testutil/temp_home.h"
#include "tools/background_actions.h"
#include "tools/exec_artifacts.h"
#include "tools/file_change_set.h"
#include "tools/process_tree.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

using std::chrono::milliseconds;

// A registry with host persistence in a temporary home; every task still running at the end is
// stopped so the registry can go.
struct Managed {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::shared_ptr<Registry> r;
  Managed() : r(NewRegistry(home->Path(), home->Path())) {}
  ~Managed() { r->StopAllBackgroundTasks(); }

  // Starts a command and gives its task; fails the test when the start fails.
  std::shared_ptr<backgroundTask> Start(std::string_view command, milliseconds limit = {},
                                        const Context& ctx = Background(),
                                        std::vector<ExecOutput> outputs = {}) {
    quelt::Result<std::string> reply =
        r->startBackgroundTaskChecked(ctx, command, home->Path(), nullptr, limit, outputs);
    EXPECT_TRUE(reply.ok()) << reply.err().Message();
    if (!reply.ok()) return nullptr;
    const size_t at = reply->find("Task ID: ") + 9;
    return r->backgroundTask(reply->substr(at, reply->find('\n', at) - at));
  }
  // Waits for the task to end and gives its stored record.
  BackgroundTaskInfo Finish(const std::shared_ptr<backgroundTask>& task) {
    task->waitForCompletion();
    return *r->GetBackgroundTask(task->id());
  }
  // Waits until the log holds text.
  void WaitForLog(const backgroundTask& task, std::string_view text) {
    const std::string path = task.snapshot().LogPath;
    while (ReadFile(path).value_or("").find(text) == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
};

TEST(ManagedBackgroundTest, StartReplyOutputAndCompletion) {
  Managed m;
  auto [events, unsubscribe] = m.r->SubscribeBackgroundEvents();
  quelt::Result<std::string> reply =
      m.r->startBackgroundTaskChecked(WithSessionID(Background(), "s1"),
                                      "printf 'h\\303'; "
                                      "printf '\\251\\n'",
                                      m.home->Path(), nullptr, {}, {});
  ASSERT_TRUE(reply.ok()) << reply.err().Message();
  ASSERT_TRUE(reply->starts_with("Background task started.\nTask ID: bg_"));
  const std::string id = reply->substr(34, 3 + 36);
  EXPECT_EQ(reply->at(34 + 39), '\n');
  auto task = m.r->backgroundTask(id);
  ASSERT_NE(task, nullptr);
  const BackgroundTaskInfo info = m.Finish(task);
  const std::string log = m.home->Join("background/logs/" + id + ".log");
  EXPECT_EQ(*reply, Sprintf("Background task started.\nTask ID: %s\nPID: %d\nCWD: %s\nLog: %s\n"
                            "Use exec with {\"action\":\"status\",\"task_id\":\"%s\"} to check "
                            "it, {\"action\":\"tail\",\"task_id\":\"%s\"} to read recent "
                            "output, {\"action\":\"send\",\"task_id\":\"%s\",\"input\":\"...\"} "
                            "to write to its stdin (append \\n for a line), or "
                            "{\"action\":\"stop\",\"task_id\":\"%s\"} to stop it.",
                            id, info.PID, m.home->Path(), log, id, id, id, id));

  EXPECT_EQ(info.Status, "done");
  EXPECT_EQ(info.ExitCode, 0);
  EXPECT_EQ(info.Error, "");
  EXPECT_EQ(info.SessionID, "s1");
  EXPECT_EQ(info.PermissionMode, "full");
  EXPECT_TRUE(info.FinishedAt.has_value());
  EXPECT_EQ(*ReadFile(log), "h\xc3\xa9\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(task->state().workComplete);
  EXPECT_EQ(m.r->BackgroundTaskWakeGeneration(id), (std::pair<uint64_t, bool>{0, true}));

  std::string seen, output;
  while (auto ev = events.TryRecv()) {
    if (auto* s = dynamic_cast<const protocol::EventBgTaskStarted*>(ev->get())) {
      seen += "started;";
      EXPECT_EQ(s->OriginatingSession, "s1");
      EXPECT_EQ(s->LogPath, log);
    } else if (auto* o = dynamic_cast<const protocol::EventBgTaskOutput*>(ev->get())) {
      output += o->Delta;
    } else if (auto* c = dynamic_cast<const protocol::EventBgTaskStateChange*>(ev->get())) {
      seen += c->Status + ";";
      EXPECT_TRUE(c->FinishedAt.has_value());
    }
  }
  EXPECT_EQ(seen, "started;done;");
  EXPECT_EQ(output, "h\xc3\xa9\n");  // the character split across writes arrives whole
}

TEST(ManagedBackgroundTest, EndStates) {
  struct Case {
    std::string command;
    std::string status;
    int64_t exit_code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 3", "failed", 3, "exit status 3"},
      {"kill -9 $$", "failed", -1, "signal: killed"},
      {"true", "done", 0, ""},
  };
  Managed m;
  for (const Case& c : cases) {
    BackgroundTaskInfo info = m.Finish(m.Start(c.command));
    EXPECT_EQ(info.Status, c.status) << c.command;
    EXPECT_EQ(info.ExitCode, c.exit_code) << c.command;
    EXPECT_EQ(info.Error, c.error) << c.command;
  }
}

TEST(ManagedBackgroundTest, DeclaredOutputMissingFails) {
  Managed m;
  ExecOutput out;
  out.Path = "result.txt";
  out.ExpectedBytes = 0;
  BackgroundTaskInfo info = m.Finish(m.Start("true", {}, Background(), {out}));
  EXPECT_EQ(info.Status, "failed");
  EXPECT_EQ(info.ExitCode, 0);
  EXPECT_EQ(
      info.Error.rfind("[output_validation_failed] open output " + m.home->Join("result.txt"), 0),
      0u)
      << info.Error;
  EXPECT_FALSE(info.OutputsVerified);

  ASSERT_FALSE(WriteFile(m.home->Join("made.txt"), "", 0600));
  out.Path = "made.txt";
  info = m.Finish(m.Start("true", {}, Background(), {out}));
  EXPECT_EQ(info.Status, "done");
  EXPECT_TRUE(info.OutputsVerified);
}

// A child the command leaves behind in its process group keeps the task running after the shell
// exited; one that moved to a group of its own is not waited for.
TEST(ManagedBackgroundTest, ProcessGroupOutlivesTheShell) {
  Managed m;
  auto task = m.Start("(sleep 30 >/dev/null 2>&1 &); echo forked");
  m.WaitForLog(*task, "forked");
  const int64_t pid = task->snapshot().PID;
  while (::kill(static_cast<pid_t>(pid), 0) == 0) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(*processGroupAlive(pid));
  EXPECT_EQ(task->snapshot().Status, "running");
  EXPECT_TRUE(m.r->HasSessionBackgroundWork(""));

  quelt::Result<std::string> stopped =
      m.r->handleBackgroundTaskAction(Background(), "stop", task->id(), "");
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(*processGroupAlive(pid));
  EXPECT_EQ(m.r->GetBackgroundTask(task->id())->Status, "stopped");

  auto moved = m.Start("setsid sleep 30 >/dev/null 2>&1 & echo $! > moved.pid");
  EXPECT_EQ(m.Finish(moved).Status, "done");
  const int64_t other = std::stoll(*ReadFile(m.home->Join("moved.pid")));
  EXPECT_EQ(::kill(static_cast<pid_t>(other), 0), 0);
  killProcessTree(other);
}

TEST(ManagedBackgroundTest, StopAnswersWithTheDescription) {
  Managed m;
  auto task = m.Start("yes");
  m.WaitForLog(*task, "y\ny\n");
  quelt::Result<std::string> reply =
      m.r->handleBackgroundTaskAction(Background(), "stop", task->id(), "");
  ASSERT_TRUE(reply.ok());
  const BackgroundTaskInfo info = task->snapshot();
  // The end time moves on when the process is gone, so only the description's shape is fixed.
  EXPECT_TRUE(reply->starts_with(
      Sprintf("Task ID: %s\nStatus: stopped\nPID: %d\nCWD: %s\nCommand: yes\nLog: %s\nStarted: "
              "%s\nFinished: ",
              info.ID, info.PID, info.CWD, info.LogPath, info.StartedAt.Format(kRFC3339))))
      << *reply;
  EXPECT_NE(reply->find(Sprintf("\nExit code: -1\nError: stopped by user\nFull log: %s (read "
                                "earlier output with read_file offset/limit)\n\nOutput tail:\n",
                                info.LogPath)),
            std::string::npos)
      << *reply;
  EXPECT_TRUE(reply->ends_with("y\ny\n"));
  EXPECT_TRUE(task->state().workComplete);
  EXPECT_EQ(*m.r->handleBackgroundTaskAction(Background(), "stop", task->id(), ""),
            Sprintf("Task %s is already stopped.", task->id()));
}

TEST(ManagedBackgroundTest, TimeLimitStopsAndClosesInput) {
  Managed m;
  auto task = m.Start("sleep 30", milliseconds(1500));
  EXPECT_EQ(
      m.r->handleBackgroundTaskAction(Background(), "send", task->id(), "x\n").err().Message(),
      Sprintf("task %s has no open stdin", task->id()));
  BackgroundTaskInfo info = m.Finish(task);
  EXPECT_EQ(info.Status, "stopped");
  EXPECT_EQ(info.Error, "timed out after 1500 ms");
  EXPECT_EQ(info.ExitCode, -1);
}

TEST(ManagedBackgroundTest, SendWritesToStandardInput) {
  Managed m;
  auto task = m.Start("read line; echo got:$line");
  quelt::Result<std::string> reply =
      m.r->handleBackgroundTaskAction(Background(), "send", task->id(), "x\n");
  ASSERT_TRUE(reply.ok()) << reply.err().Message();
  EXPECT_TRUE(reply->starts_with(
      Sprintf("Wrote 2 bytes to %s stdin.\n\nTask ID: %s\n", task->id(), task->id())))
      << *reply;
  EXPECT_EQ(reply->find("Output tail"), std::string::npos);
  m.Finish(task);
  EXPECT_EQ(*ReadFile(task->snapshot().LogPath), "got:x\n");
  EXPECT_EQ(*m.r->handleBackgroundTaskAction(Background(), "send", task->id(), "y"),
            Sprintf("Task %s is done; stdin is closed.", task->id()));
}

// A write that the request's end cuts short closes the task's input for good.
TEST(ManagedBackgroundTest, SendCutShortClosesTheInput) {
  Managed m;
  auto task = m.Start("sleep 30");  // never reads: the pipe fills up
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
  const std::string big(1 << 20, 'x');
  EXPECT_TRUE(Is(m.r->SendBackgroundStdin(ctx, task->id(), big).err(), DeadlineExceeded));
  cancel();
  EXPECT_EQ(m.r->SendBackgroundStdin(Background(), task->id(), "x").err().Message(),
            Sprintf("task %s has no open stdin", task->id()));
}

// Output held open by a child after the shell exited is collected for two seconds only; the run
// then counts as failed, and still ends only once the child is gone.
TEST(ManagedBackgroundTest, OutputHeldOpenByAChild) {
  Managed m;
  BackgroundTaskInfo info = m.Finish(m.Start("sleep 3 & echo started"));
  EXPECT_EQ(info.Status, "failed");
  EXPECT_EQ(info.ExitCode, -1);
  EXPECT_EQ(info.Error, "exec: WaitDelay expired before I/O complete");
  EXPECT_FALSE(*processGroupAlive(info.PID));
  EXPECT_EQ(*ReadFile(info.LogPath), "started\n");
}

// The files a task changes are recorded into the change set of the turn that started it.
TEST(ManagedBackgroundTest, FileChangesGoToTheStartingTurn) {
  Managed m;
  ASSERT_FALSE(Mkdir(m.home->Join("work"), 0700));
  auto set = OpenFileChangeSetContext(Background(), "cs_1", m.home->Join("work"),
                                      m.home->Join("cs_1.json"));
  ASSERT_TRUE(set.ok()) << set.err().Message();
  quelt::Result<std::string> reply =
      m.r->startBackgroundTaskChecked(WithFileChangeSet(Background(), *set), "echo x > new.txt",
                                      m.home->Join("work"), nullptr, {}, {});
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(m.r->HasBackgroundTasksForChangeSet("cs_1"));
  const std::string id = reply->substr(34, 39);
  BackgroundTaskInfo info = m.Finish(m.r->backgroundTask(id));
  EXPECT_EQ(info.ChangeSetID, "cs_1");
  EXPECT_FALSE(m.r->HasRunningBackgroundTasksForChangeSet("cs_1"));
  auto [changes, err] = (*set)->Changes();
  EXPECT_FALSE(err);
  EXPECT_EQ(changes, (std::vector<EditedFile>{{m.home->Join("work/new.txt"), "A"}}));
}

// After a restart a task that was running is lost: its leftover process is observed, never
// signalled, and the record settles once the process is gone.
TEST(ManagedBackgroundTest, RestartRecoversARunningTaskAsLost) {
  Managed before;
  auto task = before.Start("sleep 30");
  const int64_t pid = task->snapshot().PID;
  auto after = NewRegistry(before.home->Path(), before.home->Path());
  auto lost = after->backgroundTask(task->id());
  ASSERT_NE(lost, nullptr);
  const BackgroundTaskInfo info = lost->snapshot();
  EXPECT_EQ(info.Status, "lost");
  EXPECT_TRUE(info.ResiduePending);
  EXPECT_TRUE(lost->describe(false).find(
                  "Detached: yes (recovered from disk; stdin pipe is gone, only status/tail/stop "
                  "work)\nFinished: ") != std::string::npos);
  EXPECT_TRUE(Is(after->CheckMaintenanceIdle(), ErrManagedWorkBusy));
  EXPECT_FALSE(after->RequestMaintenanceDrain().ok());
  after->StopAllBackgroundTasks();
  EXPECT_TRUE(*processGroupAlive(pid));  // still running: nobody signalled it

  before.r->StopAllBackgroundTasks();
  EXPECT_FALSE(after->CheckMaintenanceIdle());
  EXPECT_FALSE(after->GetBackgroundTask(task->id())->ResiduePending);
}

TEST(ManagedBackgroundTest, ActionRefusals) {
  Managed m;
  auto task = m.Start("sleep 30");
  struct Case {
    std::string action, id, err;
  };
  const std::vector<Case> cases = {
      {"status", "", "task_id is required for background task action \"status\""},
      {"status", "bg_nope", "background task not found: bg_nope"},
      {"Status", task->id(), "unsupported exec action: Status"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.r->handleBackgroundTaskAction(Background(), c.action, c.id, "").err().Message(),
              c.err);
  }
  // The first look is granted; a second one right away is refused until 30 s later.
  const Time before = Time::Now();
  ASSERT_TRUE(m.r->handleBackgroundTaskAction(Background(), "status", task->id(), "").ok());
  Error refused = m.r->handleBackgroundTaskAction(Background(), "tail", task->id(), "").err();
  EXPECT_EQ(BackgroundPollLimitedTaskID(refused), (std::pair<std::string, bool>{task->id(), true}));
  const auto* limited = As<BackgroundPollLimitedError>(refused);
  ASSERT_NE(limited, nullptr);
  EXPECT_FALSE(limited->NextAllowed.Before(before.Add(std::chrono::seconds(30))));
  EXPECT_EQ(refused.Message(), Sprintf("background task %s cannot be checked again until %s",
                                       task->id(), limited->NextAllowed.Format(kRFC3339)));
}

TEST(ManagedBackgroundTest, AgentStatusCheckBudget) {
  BackgroundTaskInfo info;
  info.ID = "bg_1";
  info.Status = "running";
  backgroundTask task(info, "", nullptr, nullptr, nullptr);
  const Time t0 = Time::Unix(1700000000, 0);
  struct Step {
    int64_t at;  // seconds after t0
    std::string refusal;
  };
  const std::vector<Step> steps = {
      {0, ""},
      {29, "background task bg_1 cannot be checked again until " +
               t0.Add(std::chrono::seconds(30)).Format(kRFC3339)},
      {30, ""},
      {329, "background task bg_1 cannot be checked again until " +
                t0.Add(std::chrono::seconds(330)).Format(kRFC3339)},
      {330, ""},
      {10000,
       "background task bg_1 has used all 3 agent status checks; wait for its completion event"},
  };
  for (const Step& s : steps) {
    Error err = task.reserveAgentPoll(t0.Add(std::chrono::seconds(s.at)));
    EXPECT_EQ(err ? err.Message() : "", s.refusal) << s.at;
  }
  task.complete("done", 0, "");
  EXPECT_FALSE(task.reserveAgentPoll(t0));  // an ended task is never limited
}

TEST(ManagedBackgroundTest, TailOfADeletedLog) {
  Managed m;
  auto task = m.Start("echo hi");
  m.Finish(task);
  ASSERT_FALSE(Remove(task->snapshot().LogPath));
  quelt::Result<std::string> reply =
      m.r->handleBackgroundTaskAction(Background(), "tail", task->id(), "");
  ASSERT_TRUE(reply.ok());
  const std::string want = Sprintf(
      "\nOutput tail unavailable: open %s: no such file or directory\n", task->snapshot().LogPath);
  EXPECT_TRUE(reply->ends_with(want)) << *reply;
}

TEST(ManagedBackgroundTest, StartWithoutLogsFolderLeavesNothing) {
  auto r = NewRegistry("", "/work");
  quelt::Result<std::string> reply =
      r->startBackgroundTaskChecked(Background(), "true", "/", nullptr, {}, {});
  EXPECT_EQ(reply.err().Message(), "background tasks require Registry.systemRoot to be set");
  EXPECT_TRUE(r->ListBackgroundTasks().empty());
  EXPECT_FALSE(r->HasSessionBackgroundWork(""));

  Managed m;
  m.r->SetWorkAdmission([]() -> quelt::Result<ReleaseFunc> { return NewError("draining"); });
  EXPECT_EQ(
      m.r->startBackgroundTaskChecked(Background(), "true", "/", nullptr, {}, {}).err().Message(),
      "draining");
}

// A session stop ends the real process tree of its session's task.
TEST(ManagedBackgroundTest, SessionStopEndsTheProcessTree) {
  Managed m;
  const Context s1 = WithSessionID(Background(), "s1");
  auto task = m.Start("sleep 30 & sleep 30; wait", {}, s1);
  auto other = m.Start("sleep 30", {}, WithSessionID(Background(), "s2"));
  const int64_t pid = task->snapshot().PID;
  auto stop = m.r->BeginSessionBackgroundStop("s1");
  EXPECT_EQ(
      m.r->startBackgroundTaskChecked(s1, "true", m.home->Path(), nullptr, {}, {}).err().Message(),
      "session background work is stopping");
  EXPECT_FALSE(stop->StopAndWait(Background()));
  EXPECT_FALSE(*processGroupAlive(pid));
  EXPECT_EQ(m.r->GetBackgroundTask(task->id())->Status, "stopped");
  EXPECT_EQ(other->snapshot().Status, "running");
  EXPECT_TRUE(stop->Release());
  EXPECT_EQ(m.r->BackgroundWakeGeneration("s1"), 1u);
  EXPECT_EQ(task->wakeGeneration(), 0u);  // started before the interrupt: no wake after it
}

TEST(ManagedBackgroundTest, ReadSinceAndFollow) {
  auto home = *testutil::NewTempHome();
  const std::string path = home->Join("out.log");
  ASSERT_FALSE(WriteFile(path, "abc", 0600));
  execOutputSince got = readExecOutputSince(path, 1);
  EXPECT_EQ(got.data, "bc");
  EXPECT_EQ(got.offset, 3);
  EXPECT_TRUE(readExecOutputSince(home->Join("none"), 7).err);
  EXPECT_EQ(readExecOutputSince(home->Join("none"), 7).offset, 7);

  std::string seen;
  std::mutex mu;
  auto stop = streamExecOutputFile(path, [&](std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    seen += text;
  });
  // The euro sign cut after its second byte, and written just before the stop: the last pass
  // still delivers it.
  quelt::Result<File> out = File::Open(path, O_WRONLY | O_APPEND);
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE(out->Write("\xe2\x82"));
  ASSERT_FALSE(out->Write("\xac!"));
  stop();
  stop();
  EXPECT_EQ(seen, "abc\xe2\x82\xac!");
  streamExecOutputFile(path, nullptr)();
}

}  // namespace
}  // namespace quelt::tools
