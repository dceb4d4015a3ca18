/*
 * Checks session stops, start admissions, wake generations and maintenance checks against a
 * Registry. Tests mostly build their tasks by hand: they take an admission, register a
 * backgroundTask carrying the generation it gave, then release it, in that order, because a stop
 * captures its tasks once the session's starts are over. The stop kills through a fake process
 * handle, whose completion comes later from a TaskGroup and ends the wait. The test of recovered
 * work uses a real child process instead.
 */
#include "tools/session_background.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "testutil/temp_home.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

// A process handle whose kill ends the task a moment later, as a started command's completion
// would.
class endingProcess final : public backgroundProcess {
 public:
  explicit endingProcess(TaskGroup* completions) : completions_(completions) {}
  Error KillGroup() override {
    ++kills;
    // The completion runs as group work, so the stop has to wait for it as for a real exit. A task
    // that is already gone by then is skipped.
    completions_->Go([weak = task] {
      if (auto t = weak.lock()) t->complete("failed", -1, "signal: killed");
    });
    return {};
  }
  quelt::Result<size_t> WriteInput(const Context&, std::string_view data) override {
    return data.size();
  }
  void CloseInput() override {}

  // Set after construction, because the task's constructor needs the process first. It is weak so
  // that task and process don't own each other.
  std::weak_ptr<backgroundTask> task;
  int kills = 0;

 private:
  TaskGroup* completions_;
};

Context InSession(std::string id) { return WithSessionID(Background(), std::move(id)); }

struct SessionFixture {
  std::shared_ptr<Registry> r;
  TaskGroup completions;
  explicit SessionFixture(std::vector<RegistryOption> options = {})
      : r(testing::NewTestRegistry(std::move(options))) {}
  // Processes hold a plain pointer to completions, so work queued by a kill must finish before the
  // members go away.
  ~SessionFixture() { completions.Wait(); }

  // A running task of the session started under the session's current admission.
  std::pair<std::shared_ptr<backgroundTask>, std::shared_ptr<endingProcess>> Start(
      std::string id, std::string session) {
    auto admitted = r->beginSessionBackgroundStart(InSession(session));
    // ASSERT macros need a function returning void, so this helper can only use EXPECT.
    EXPECT_TRUE(admitted.ok());
    BackgroundTaskInfo info;
    info.ID = std::move(id);
    info.Command = "sleep 30";
    info.StartedAt = Time::Now();
    info.Status = "running";
    info.ExitCode = -1;
    info.SessionID = std::move(session);
    auto process = std::make_shared<endingProcess>(&completions);
    // The task keeps the generation of its admission, even when a later stop advances the
    // session's.
    auto task = std::make_shared<backgroundTask>(info, "", process, r->BackgroundTaskStore(),
                                                 r->backgroundBroadcaster(), admitted->first);
    process->task = task;
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and below.
    EXPECT_FALSE(r->addBackgroundTask(task));
    // Released only after registration; otherwise a waiting stop could capture its tasks without
    // this one.
    admitted->second();
    return {task, process};
  }
};

TEST(SessionBackgroundTest, StopRefusesStartsOfItsSessionUntilReleased) {
  SessionFixture f;
  auto [task, process] = f.Start("bg_1", "s1");
  EXPECT_EQ(f.r->BackgroundWakeGeneration("s1"), 0u);
  EXPECT_TRUE(f.r->SessionBackgroundTasksPending("s1"));
  EXPECT_FALSE(f.r->SessionBackgroundTasksPending(""));

  auto stop = f.r->BeginSessionBackgroundStop("s1");
  EXPECT_EQ(f.r->BeginSessionBackgroundStop("s1"), stop);  // the same stop, one advance
  EXPECT_EQ(f.r->BackgroundWakeGeneration("s1"), 1u);
  // The task stays at generation 0 while the session is at 1, which marks it as started before the
  // stop.
  EXPECT_EQ(f.r->BackgroundTaskWakeGeneration("bg_1"), (std::pair<uint64_t, bool>{0, true}));
  EXPECT_EQ(f.r->beginSessionBackgroundStart(InSession("s1")).err().Message(),
            "session background work is stopping");
  EXPECT_TRUE(f.r->beginSessionBackgroundStart(InSession("s2")).ok());

  EXPECT_FALSE(stop->Release());  // not waited on yet: stays open
  EXPECT_TRUE(
      Is(f.r->beginSessionBackgroundStart(InSession("s1")).err(), ErrSessionBackgroundStopping));

  EXPECT_FALSE(stop->StopAndWait(Background()));
  EXPECT_EQ(process->kills, 1);
  // The fake process completes the task as "failed", yet a task ended by a requested stop is
  // recorded as "stopped".
  EXPECT_EQ(task->snapshot().Status, "stopped");
  EXPECT_EQ(task->snapshot().Error, "stopped by user");
  EXPECT_FALSE(f.r->HasSessionBackgroundWork("s1"));
  EXPECT_FALSE(f.r->SessionBackgroundTasksPending("s1"));
  EXPECT_TRUE(stop->Release());
  EXPECT_FALSE(stop->Release());
  EXPECT_TRUE(f.r->beginSessionBackgroundStart(InSession("s1")).ok());
  // The old stop is still held here, so a different pointer really means a new stop, and the
  // generation advances again.
  EXPECT_NE(f.r->BeginSessionBackgroundStop("s1"), stop);
  EXPECT_EQ(f.r->BackgroundWakeGeneration("s1"), 2u);
}

// A stop opened while a start of its session is in progress waits for that start and stops the
// task it registered.
TEST(SessionBackgroundTest, StopCapturesTheTaskOfAStartInProgress) {
  SessionFixture f;
  auto admitted = f.r->beginSessionBackgroundStart(InSession("s1"));
  ASSERT_TRUE(admitted.ok());
  EXPECT_TRUE(f.r->HasSessionBackgroundWork("s1"));
  EXPECT_TRUE(f.r->SessionBackgroundTasksPending("s1"));
  auto stop = f.r->BeginSessionBackgroundStop("s1");

  // Starts as an error, so the check after the join passes only if StopAndWait returned success.
  Error result = NewError("not done");
  // The thread may begin waiting before or after the task is registered. Both orders must give the
  // same result, since the admission is open until its release below.
  std::thread waiter([&] { result = stop->StopAndWait(Background()); });
  BackgroundTaskInfo info;
  info.ID = "bg_late";
  info.SessionID = "s1";
  info.Status = "running";
  info.ExitCode = -1;
  auto process = std::make_shared<endingProcess>(&f.completions);
  auto task = std::make_shared<backgroundTask>(info, "", process, f.r->BackgroundTaskStore(),
                                               f.r->backgroundBroadcaster(), admitted->first);
  process->task = task;
  // Registration succeeds although a stop is open: only new admissions are refused, and this one
  // came earlier.
  ASSERT_FALSE(f.r->addBackgroundTask(task));
  admitted->second();
  admitted->second();  // a release runs once
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(process->kills, 1);
  EXPECT_EQ(task->snapshot().Status, "stopped");
}

TEST(SessionBackgroundTest, CancelledWaitLeavesTheStopOpen) {
  SessionFixture f;
  // The admission stays open so that StopAndWait has something to wait for when it meets the
  // cancelled context.
  auto admitted = f.r->beginSessionBackgroundStart(InSession("s1"));
  auto stop = f.r->BeginSessionBackgroundStop("s1");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(stop->StopAndWait(ctx), Canceled));
  EXPECT_FALSE(stop->Release());
  admitted->second();
  // The same stop can be waited on again; with the start over and no task registered there is
  // nothing left to kill.
  EXPECT_FALSE(stop->StopAndWait(Background()));
  EXPECT_TRUE(stop->Release());
}

// A leftover process of a recovered task is never signalled; the stop and the maintenance check
// report it until it is gone.
TEST(SessionBackgroundTest, RecoveredResidueBlocksUntilItsProcessEnds) {
  Command leftover({"sleep", "30"});
  ASSERT_FALSE(leftover.Start());
  auto store = NewMemoryBackgroundTaskStore();
  BackgroundTaskInfo info;
  info.ID = "bg_old";
  // The record names a live process, and it is stored before the registry exists, so the registry
  // meets it as recovered work.
  info.PID = leftover.Pid();
  info.Status = "running";
  info.ExitCode = -1;
  info.SessionID = "s1";
  info.StartedAt = Time::Now();
  ASSERT_FALSE(store->Upsert(info));
  auto r = NewRegistry(
      "/home", "/work",
      {WithBackgroundTaskStoreOpener(
          [store](std::string_view) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
            return store;
          })});

  auto [obs, err] = r->ObserveMaintenanceWork();
  EXPECT_FALSE(err);
  EXPECT_TRUE(obs.Busy);
  EXPECT_TRUE(obs.Recovered);
  EXPECT_EQ(obs.Tasks, (std::vector<MaintenanceTaskObservation>{{"s1", true, false}}));
  EXPECT_TRUE(r->HasSessionBackgroundWork("s1"));
  EXPECT_FALSE(r->SessionBackgroundTasksPending("s1"));  // recovered: nothing to signal
  EXPECT_EQ(r->BackgroundTaskWakeGeneration("bg_old"), (std::pair<uint64_t, bool>{0, false}));

  auto stop = r->BeginSessionBackgroundStop("s1");
  // The context has no deadline, so this also shows that leftover work makes the stop return an
  // error and not wait for the process.
  Error stopped = stop->StopAndWait(Background());
  // The stop request's refusal and the wait's, joined.
  EXPECT_EQ(stopped.Message(),
            "task bg_old: managed background work is not complete\n"
            "managed background work is not complete");
  EXPECT_TRUE(Is(stopped, ErrManagedWorkBusy));
  EXPECT_TRUE(Is(r->CheckMaintenanceIdle(), ErrManagedWorkBusy));
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(leftover.Pid(), 0), 0);  // still alive: observed, not signalled

  leftover.Kill().IgnoreError();
  // The wait reaps the child. Until then a killed child remains as a zombie, which signal 0 would
  // still find.
  leftover.Wait(Background()).IgnoreError();
  EXPECT_FALSE(stop->StopAndWait(Background()));
  EXPECT_FALSE(r->CheckMaintenanceIdle());
  EXPECT_FALSE(r->GetBackgroundTask("bg_old")->ResiduePending);
  EXPECT_TRUE(stop->Release());
}

// A store that cannot take the final record keeps the work incomplete; the stop retries the
// write and succeeds once the store is writable again.
TEST(SessionBackgroundTest, StopRetriesTheFinalStoreWrite) {
  // Declared before the fixture so that it outlives it; the opener captures it by reference.
  auto home = *testutil::NewTempHome();
  SessionFixture f({WithBackgroundTaskStoreOpener(
      [&](std::string_view) { return NewBackgroundTaskStore(home->Path()); })});
  auto [task, process] = f.Start("bg_1", "s1");
  const std::string blocker = home->Join("background/registry.json.tmp");
  // A directory at the path of the store's temporary file makes the write fail, even for root,
  // whom file permissions would not stop.
  ASSERT_FALSE(Mkdir(blocker, 0700));
  task->recordGroupWatch({}, true);  // the command ended by itself
  task->complete("done", 0, "");
  EXPECT_FALSE(task->state().workComplete);
  EXPECT_EQ(f.r->CheckMaintenanceIdle().Message(), "background registry write was not confirmed");

  auto stop = f.r->BeginSessionBackgroundStop("s1");
  Error err = stop->StopAndWait(Background());
  // Only the start of the message is compared, because the rest is the system's error text.
  EXPECT_EQ(err.Message().rfind("task bg_1: write registry tmp: ", 0), 0u) << err.Message();
  ASSERT_FALSE(Remove(blocker));
  EXPECT_FALSE(stop->StopAndWait(Background()));
  EXPECT_TRUE(stop->Release());
  EXPECT_EQ(process->kills, 0);  // it had ended by itself
  EXPECT_FALSE(f.r->CheckMaintenanceIdle());
}

TEST(SessionBackgroundTest, FailedStoreOpenCountsAsWorkEverywhere) {
  ::testing::internal::CaptureStderr();
  auto r = testing::NewTestRegistry({WithBackgroundTaskStoreOpener(
      [](std::string_view) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
        return NewError("create background dirs: permission denied");
      })});
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r->HasSessionBackgroundWork("s1"));
  // With unreadable records no session can be shown to be idle, so even the empty session ID
  // reports work.
  EXPECT_TRUE(r->HasSessionBackgroundWork(""));
  EXPECT_EQ(r->CheckMaintenanceIdle().Message(), "background registry startup was not verifiable");
  auto stop = r->BeginSessionBackgroundStop("s1");
  EXPECT_EQ(stop->StopAndWait(Background()).Message(),
            "background registry startup was not verifiable");
  EXPECT_FALSE(stop->Release());
}

TEST(SessionBackgroundTest, DrainStopsEveryTaskAndLaterOnes) {
  SessionFixture f;
  auto [first, p1] = f.Start("bg_1", "s1");
  EXPECT_TRUE(Is(f.r->CheckMaintenanceIdle(), ErrManagedWorkBusy));
  EXPECT_FALSE(f.r->RequestMaintenanceDrain());
  first->waitForCompletion();
  // After a drain request the start is still admitted and registered, but the task is then stopped
  // without a further request.
  auto [late, p2] = f.Start("bg_2", "s2");
  late->waitForCompletion();
  f.completions.Wait();
  EXPECT_EQ(late->snapshot().Status, "stopped");
  EXPECT_EQ(late->snapshot().Error, "stopped by user");
  EXPECT_FALSE(f.r->CheckMaintenanceIdle());
}

}  // namespace
}  // namespace quelt::tools
