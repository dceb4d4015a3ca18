/*
 * Checks the registry's services around tool calls: background tasks and their recovery, the
 * literature and schedule stores, installer hooks, and closing. Background tests pair a record in
 * a task store with a live task in the registry, then stop, complete or delete it and read the
 * outcome back through the registry and its event stream. Fake processes stand in where only the
 * control flow matters; real child processes are used where pid identity or liveness decides the
 * result. An Error tests true when it holds a failure, so EXPECT_FALSE around a call asserts that
 * it succeeded.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "protocol/turn_events.h"
#include "startup/controller.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::NewTestRegistry;

// The live process of a task as a test drives it.
class fakeProcess final : public backgroundProcess {
 public:
  // The count goes up and the hook runs even when kill_err is set, so a test can count failed
  // attempts, and a hook that simulates a death has to check kill_err itself.
  Error KillGroup() override {
    ++kills;
    if (on_kill) on_kill();
    return kill_err;
  }
  // Takes the whole input at once and reports its full length, so the registry's returned byte
  // count can be compared with what was sent.
  quelt::Result<size_t> WriteInput(const Context&, std::string_view data) override {
    input.append(data);
    return data.size();
  }
  void CloseInput() override {}
  Error kill_err;
  int kills = 0;
  std::string input;
  // Left unset, a kill has no consequence beyond the count, and the test must complete the task
  // itself.
  std::function<void()> on_kill;
};

// The default pid of 0 names no process, which keeps tests with a fake handle from pointing at a
// real one. ExitCode -1 goes with a task that has not exited.
BackgroundTaskInfo RunningInfo(std::string id, int64_t pid = 0) {
  BackgroundTaskInfo info;
  info.ID = std::move(id);
  info.Command = "sleep 30";
  info.PID = pid;
  info.StartedAt = Time::Now();
  info.Status = "running";
  info.ExitCode = -1;
  return info;
}

struct TaskFixture {
  std::shared_ptr<Registry> r = NewTestRegistry();
  TaskGroup completions;
  // The queued completions use the registry's store and broadcaster, so they have to finish before
  // the members are destroyed. The hooks also capture this fixture, so no kill may come after it
  // is gone.
  ~TaskFixture() { completions.Wait(); }

  // A running task owned by this process, with a fake process handle; a successful kill lets the
  // task complete a moment later, as the exec tool's completion would.
  std::shared_ptr<backgroundTask> Owned(BackgroundTaskInfo info,
                                        std::shared_ptr<fakeProcess> process) {
    auto task = std::make_shared<backgroundTask>(info, "", process, r->BackgroundTaskStore(),
                                                 r->backgroundBroadcaster());
    // The task is given the process, and the process owns the hook. A strong task pointer in the
    // hook could therefore close a reference cycle and keep both alive.
    std::weak_ptr<backgroundTask> weak = task;
    fakeProcess* handle = process.get();  // the handle owns this function: no reference back
    process->on_kill = [this, weak, handle] {
      // A failed kill leaves the process running, so no completion may follow it.
      if (handle->kill_err) return;
      // Completion goes through the task group instead of running inside KillGroup, so the
      // stopping code is not re-entered from its own kill call. If the task has already been
      // released, lock() yields null and there is nothing to complete.
      completions.Go([weak] {
        if (auto t = weak.lock()) t->complete("failed", -1, "signal: killed");
      });
    };
    EXPECT_FALSE(r->BackgroundTaskStore()->Upsert(info));
    // The hook has to be in place before this call, because a registry that is draining stops a
    // task as it is added.
    EXPECT_FALSE(r->addBackgroundTask(task));
    return task;
  }
};

TEST(BackgroundTasksTest, AddStopSendDelete) {
  TaskFixture f;
  auto process = std::make_shared<fakeProcess>();
  auto task = f.Owned(RunningInfo("bg_1"), process);
  // The ID alone decides: even the very same task object is refused the second time.
  EXPECT_EQ(f.r->addBackgroundTask(task).Message(), "background task ID already registered: bg_1");

  EXPECT_EQ(*f.r->SendBackgroundStdin(Background(), "bg_1", "y\n"), 2u);
  EXPECT_EQ(process->input, "y\n");
  EXPECT_EQ(f.r->SendBackgroundStdin(Background(), "nope", "x").err().Message(),
            "background task not found: nope");

  // A refused delete must leave the task intact, which the lookup after it confirms.
  EXPECT_EQ(f.r->DeleteBackgroundTask("bg_1").Message(),
            "task bg_1 is still running; stop it before deleting");
  EXPECT_TRUE(f.r->GetBackgroundTask("bg_1").has_value());

  // Subscribing before the stop matters: Recv below waits without a deadline, so an event sent
  // before the subscription would leave it waiting.
  auto [events, unsubscribe] = f.r->SubscribeBackgroundEvents();
  quelt::Result<BackgroundTaskInfo> stopped = f.r->StopBackgroundTask("bg_1");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->Status, "stopped");
  EXPECT_EQ(stopped->Error, "stopped by user");
  EXPECT_EQ(stopped->ExitCode, -1);
  EXPECT_EQ(process->kills, 1);
  std::optional<BackgroundBroadcaster::EventPtr> ev = events.Recv(Background());
  ASSERT_TRUE(ev.has_value());
  const auto* change = dynamic_cast<const protocol::EventBgTaskStateChange*>(ev->get());
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->Status, "stopped");
  unsubscribe();
  // A second call must do no harm, so callers may unsubscribe on more than one path.
  unsubscribe();

  // The fake's completion reports "failed" with "signal: killed". Waiting for it first makes the
  // next check meaningful: the late result must not overwrite "stopped".
  task->waitForCompletion();
  EXPECT_EQ(f.r->GetBackgroundTask("bg_1")->Status, "stopped");  // the status survives the end
  // The same call that was refused earlier succeeds now that the task has ended. It clears both
  // the live table and the stored record, so a later stop reports an unknown ID.
  EXPECT_FALSE(f.r->DeleteBackgroundTask("bg_1"));
  EXPECT_EQ(f.r->backgroundTask("bg_1"), nullptr);
  EXPECT_FALSE(f.r->GetBackgroundTask("bg_1").has_value());
  EXPECT_EQ(f.r->StopBackgroundTask("bg_1").err().Message(), "background task not found: bg_1");
}

TEST(BackgroundTasksTest, DeletingAnIdThatIsNotLiveStillDeletesItsRecordAndLog) {
  auto dir = MkdirTemp("", "tools-bg-*");
  ASSERT_TRUE(dir.ok());
  auto r = NewTestRegistry();
  BackgroundTaskInfo info = RunningInfo("bg_2");
  info.Status = "done";
  info.LogPath = *dir + "/bg_2.log";
  ASSERT_FALSE(WriteFile(info.LogPath, "output"));
  // Only the store learns of this task; addBackgroundTask is not called, so the delete has to work
  // from the record alone.
  ASSERT_FALSE(r->BackgroundTaskStore()->Upsert(info));
  EXPECT_FALSE(r->DeleteBackgroundTask("bg_2"));
  EXPECT_FALSE(r->GetBackgroundTask("bg_2").has_value());
  // The delete must remove the log file as well as the record.
  EXPECT_TRUE(Is(ReadFile(info.LogPath).err(), ErrNotExist));
  EXPECT_FALSE(RemoveAll(*dir));
}

TEST(BackgroundTasksTest, ReadLog) {
  auto dir = MkdirTemp("", "tools-bg-*");
  ASSERT_TRUE(dir.ok());
  auto r = NewTestRegistry();
  std::string log(70000, 'a');
  // With 70000 bytes and a window of 65536, the window starts at index 70000 - 65536 = 4464.
  // Placing the B there catches an error of a single byte: one byte too late gives 'a' at the
  // front, one too early gives 'a' as well.
  log.replace(log.size() - 65536, 1, "B");  // the first byte of the default window
  BackgroundTaskInfo info = RunningInfo("bg_3");
  info.LogPath = *dir + "/bg_3.log";
  ASSERT_FALSE(WriteFile(info.LogPath, log));
  ASSERT_FALSE(r->BackgroundTaskStore()->Upsert(info));
  BackgroundTaskInfo no_log = RunningInfo("bg_4");
  ASSERT_FALSE(r->BackgroundTaskStore()->Upsert(no_log));

  // A limit of 0 selects the default window of 65536 bytes, not an empty read. A positive limit
  // counts from the end of the file, so 3 gives the last three bytes.
  quelt::Result<std::string> tail = r->ReadBackgroundTaskLog("bg_3", 0);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 65536u);
  EXPECT_EQ(tail->front(), 'B');
  EXPECT_EQ(*r->ReadBackgroundTaskLog("bg_3", 3), "aaa");
  // A known task without a log path and an unknown task are separate errors, so a caller can tell
  // them apart.
  EXPECT_EQ(r->ReadBackgroundTaskLog("bg_4", 10).err().Message(), "task bg_4 has no log path");
  EXPECT_EQ(r->ReadBackgroundTaskLog("bg_9", 10).err().Message(),
            "background task not found: bg_9");
  EXPECT_FALSE(RemoveAll(*dir));
}

TEST(BackgroundTasksTest, ChangeSets) {
  TaskFixture f;
  BackgroundTaskInfo info = RunningInfo("bg_5");
  info.ChangeSetID = "cs_1";
  auto task = f.Owned(info, std::make_shared<fakeProcess>());
  // A blank ID matches nothing, even though tasks without a change set exist in general. Other IDs
  // are trimmed before the comparison, so " cs_1 " finds cs_1.
  EXPECT_FALSE(f.r->HasBackgroundTasksForChangeSet("  "));
  EXPECT_TRUE(f.r->HasBackgroundTasksForChangeSet(" cs_1 "));
  EXPECT_TRUE(f.r->HasRunningBackgroundTasksForChangeSet("cs_1"));
  // Completion changes only the running query. The finished task still counts as belonging to
  // cs_1.
  task->complete("done", 0, "");
  EXPECT_FALSE(f.r->HasRunningBackgroundTasksForChangeSet("cs_1"));
  EXPECT_TRUE(f.r->HasBackgroundTasksForChangeSet("cs_1"));
  // A recovered record carries no change set.
  auto recovered = backgroundTask::hydrate(info, nullptr, f.r->BackgroundTaskStore(), nullptr);
  EXPECT_EQ(recovered->snapshot().ChangeSetID, "");
}

TEST(BackgroundTasksTest, StopByOwner) {
  TaskFixture f;
  BackgroundTaskInfo mine = RunningInfo("bg_mine");
  mine.OwnerID = "agent_1";
  BackgroundTaskInfo handed_off = RunningInfo("bg_detached");
  handed_off.OwnerID = "agent_1";
  // Same owner as bg_mine, so only this flag can explain why the owner's stop passes it by.
  handed_off.OwnerDetached = true;
  BackgroundTaskInfo other = RunningInfo("bg_other");
  other.OwnerID = "agent_2";
  auto p1 = std::make_shared<fakeProcess>(), p2 = std::make_shared<fakeProcess>(),
       p3 = std::make_shared<fakeProcess>();
  f.Owned(mine, p1);
  f.Owned(handed_off, p2);
  f.Owned(other, p3);

  // An empty owner must not act as a wildcard, nor match tasks that have no owner.
  f.r->StopBackgroundTasksByOwner("");
  EXPECT_EQ(p1->kills + p2->kills + p3->kills, 0);
  f.r->StopBackgroundTasksByOwner("agent_1");
  EXPECT_EQ(p1->kills, 1);
  EXPECT_EQ(f.r->GetBackgroundTask("bg_mine")->Status, "stopped");
  EXPECT_EQ(p2->kills, 0);
  EXPECT_EQ(f.r->GetBackgroundTask("bg_detached")->Status, "running");
  EXPECT_EQ(p3->kills, 0);

  // Subsets share the live table: a sub-agent's registry stops the parent's tasks too.
  f.r->Subset({})->StopAllBackgroundTasks();
  // Stopping all ignores ownership and detachment: p2 and p3 are killed once each, 1 + 1 = 2.
  EXPECT_EQ(p2->kills + p3->kills, 2);
}

// A child in a process group of its own, as background commands run.
struct Child {
  Command cmd{{"sleep", "30"}};
  Child() { EXPECT_FALSE(cmd.Start()); }
  // A test may already have killed and reaped the child, so errors from either call are expected
  // here and dropped.
  ~Child() {
    cmd.Kill().IgnoreError();
    cmd.Wait(Background()).IgnoreError();
  }
  int Pid() const { return cmd.Pid(); }
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. A zombie still
  // passes, so this turns false only once the child has been reaped.
  bool Alive() const { return ::kill(Pid(), 0) == 0; }
};

// When stopping fails, stop-all kills the recorded process only while it is the process that was
// started: a pid now held by another process is never signalled.
TEST(BackgroundTasksTest, StopFallbackKillsOnlyTheStartedProcess) {
  // The two rounds differ only in the identity given to the task: the child's real one, then
  // "1:2", which stands for a different process under the same pid.
  for (bool same_process : {true, false}) {
    TaskFixture f;
    Child child;
    quelt::Result<std::string> identity = backgroundProcessIdentity(child.Pid());
    ASSERT_TRUE(identity.ok());
    ASSERT_FALSE(identity->empty());
    auto process = std::make_shared<fakeProcess>();
    // The handle's own kill has to fail, or the fallback to the recorded pid would not be reached.
    process->kill_err = NewError("operation not permitted");
    // Built by hand instead of through Owned, because the identity must be chosen and the
    // completion must follow the real child's death, not a hook.
    auto task = std::make_shared<backgroundTask>(
        RunningInfo("bg_x", child.Pid()), same_process ? *identity : "1:2", process,
        f.r->BackgroundTaskStore(), f.r->backgroundBroadcaster());
    ASSERT_FALSE(f.r->addBackgroundTask(task));
    // Plays the part of the command's waiter: it reaps the child and then completes the task. It
    // borrows child and task by reference, so both branches below join it before the round ends.
    std::thread completion([&] {
      child.cmd.Wait(Background()).IgnoreError();
      task->complete("failed", -1, "signal: killed");
    });

    f.r->StopAllBackgroundTasks();
    EXPECT_EQ(process->kills, 1);
    if (same_process) {
      completion.join();  // StopAll waited for the completion, so this returns at once
      // The stop itself failed, so the status is the one the completion reported, not "stopped".
      EXPECT_EQ(f.r->GetBackgroundTask("bg_x")->Status, "failed");
    } else {
      EXPECT_TRUE(child.Alive());
      EXPECT_EQ(task->snapshot().Status, "running");
      // With the wrong identity nothing has ended the child, so it must be killed before the join;
      // otherwise the join would last until the sleep runs out.
      child.cmd.Kill().IgnoreError();
      completion.join();
    }
  }
}

TEST(BackgroundTasksTest, ProcessIdentity) {
  quelt::Result<std::string> self = backgroundProcessIdentity(getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_NE(self->find(':'), std::string::npos);
  EXPECT_EQ(*backgroundProcessIdentity(getpid()), *self);  // stable for one process
  // Pids that cannot name a single process give an empty identity, not an error. For kill(2), 0
  // and negative values address process groups, so they must not pass for a recorded process.
  EXPECT_EQ(*backgroundProcessIdentity(0), "");
  EXPECT_EQ(*backgroundProcessIdentity(-5), "");

  pid_t zombie = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, so the child cannot
  // print or finish the test run a second time.
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  // Until it is reaped the child is a zombie, which has no identity.
  quelt::Result<std::string> z = std::string("pending");
  // The child may not have exited yet, so this polls for up to 200 × 5 ms = 1 s. The "pending"
  // start value only serves to let the loop begin.
  for (int i = 0; i < 200 && !z->empty(); ++i) {
    usleep(5000);
    z = backgroundProcessIdentity(zombie);
  }
  EXPECT_EQ(*z, "");
  // With no matching process left to kill, the call reports success: the goal is already met. The
  // same holds after the child is reaped.
  EXPECT_FALSE(killRecordedProcessTree(zombie, *self));
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(*backgroundProcessIdentity(zombie), "");
  EXPECT_FALSE(killRecordedProcessTree(zombie, *self));
  // An empty recorded identity matches nothing. Were it taken as a match, this call would kill the
  // test process itself.
  EXPECT_FALSE(killRecordedProcessTree(getpid(), ""));
}

// A store that fails to open, and one holding records of an earlier run.
TEST(BackgroundRecoveryTest, UnavailableStore) {
  startup::Controller controller = startup::New();
  ::testing::internal::CaptureStderr();
  // The opener runs during construction, and the failure is printed there too, so stderr has to be
  // captured before this call.
  auto r = NewRegistry(
      "/home", "/work",
      {WithStartup(controller),
       WithBackgroundTaskStoreOpener(
           [](std::string_view root) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
             EXPECT_EQ(root, "/home");
             return NewError("create background dirs: permission denied");
           })});
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "quelt: background task store unavailable: create background dirs: permission denied\n");
  // The registry keeps the bare error, while the controller reports it with a prefix naming the
  // failing part.
  EXPECT_EQ(r->BackgroundInitErr().Message(), "create background dirs: permission denied");
  EXPECT_EQ(controller.Check().Message(),
            "background registry: create background dirs: permission denied");
  // Construction does not fail with the opener. The registry still has a store that accepts
  // records, so callers need no null check.
  ASSERT_NE(r->BackgroundTaskStore(), nullptr);
  EXPECT_FALSE(r->BackgroundTaskStore()->Upsert(RunningInfo("bg_1")));
}

TEST(BackgroundRecoveryTest, RecoveredTasksAreLostAndDetached) {
  Child live;
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Reaping removes the zombie, so the recorded pid no longer has a process behind it.
  waitpid(gone, nullptr, 0);

  auto store = NewMemoryBackgroundTaskStore();
  BackgroundTaskInfo alive = RunningInfo("bg_alive", live.Pid());
  BackgroundTaskInfo dead = RunningInfo("bg_dead", gone);
  // Start times one second apart give the records a definite order: bg_alive is newest and bg_done
  // oldest, the order in which the events are expected below.
  dead.StartedAt = alive.StartedAt.Add(std::chrono::seconds(-1));
  BackgroundTaskInfo done = RunningInfo("bg_done", gone);
  done.Status = "done";
  done.ExitCode = 0;
  done.ChangeSetID = "cs_1";
  done.StartedAt = alive.StartedAt.Add(std::chrono::seconds(-2));
  for (const auto& info : {alive, dead, done}) ASSERT_FALSE(store->Upsert(info));

  startup::Controller controller = startup::New();
  auto r = NewRegistry(
      "/home", "/work",
      {WithStartup(controller),
       WithBackgroundTaskStoreOpener(
           [store](std::string_view) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
             // Hands over the store filled above, so its records look like those left by an
             // earlier run.
             return store;
           })});
  // Recovery waits for the controller's release.
  EXPECT_EQ(r->backgroundTask("bg_alive"), nullptr);
  // Recovery publishes its events during the release, so the subscription has to exist before it.
  auto [events, unsubscribe] = r->SubscribeBackgroundEvents();
  ASSERT_FALSE(controller.Release([] { return Error(); }));

  const std::string residue =
      "unverified process residue; not adopted or signaled; inspect the recorded PID before "
      "maintenance";
  BackgroundTaskInfo got = *r->GetBackgroundTask("bg_alive");
  EXPECT_EQ(got.Status, "lost");
  EXPECT_TRUE(got.Detached);
  EXPECT_TRUE(got.ResiduePending);  // its process still runs: left alone, not signalled
  EXPECT_EQ(got.Error, residue);
  EXPECT_TRUE(got.FinishedAt.has_value());
  EXPECT_TRUE(live.Alive());
  // The work stays open while the old process runs, although the status is already final. "lost"
  // and workComplete are therefore separate facts.
  EXPECT_FALSE(r->backgroundTask("bg_alive")->state().workComplete);

  got = *r->GetBackgroundTask("bg_dead");
  EXPECT_EQ(got.Status, "lost");
  EXPECT_FALSE(got.ResiduePending);  // its process is gone: settled at once
  EXPECT_TRUE(r->backgroundTask("bg_dead")->state().workComplete);
  // A record that had already finished keeps its status. Its change set is dropped, so the stored
  // cs_1 no longer finds it.
  EXPECT_EQ(r->GetBackgroundTask("bg_done")->Status, "done");
  EXPECT_FALSE(r->HasBackgroundTasksForChangeSet("cs_1"));

  std::vector<std::string> announced;
  // TryRecv does not wait, so this relies on the events having been queued by the time Release
  // returned.
  while (auto ev = events.TryRecv()) {
    const auto* change = dynamic_cast<const protocol::EventBgTaskStateChange*>(ev->get());
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->Detached);
    announced.push_back(change->TaskID + "=" + change->Status);
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"bg_alive=lost", "bg_dead=lost", "bg_done=done"}));

  // Recovered work has no live owner: it cannot be stopped, only settled once its process ends.
  auto task = r->backgroundTask("bg_alive");
  // The task is known but has no pipe, so the error differs from the one for an unknown ID.
  EXPECT_EQ(r->SendBackgroundStdin(Background(), "bg_alive", "x").err().Message(),
            "task bg_alive was recovered after restart; its stdin pipe is no longer available");
  EXPECT_EQ(r->RequestMaintenanceDrain().Message(),
            "recovered background work has no live cancellation owner");
  // Checking again while the recorded process runs reports busy and leaves the task unsettled.
  EXPECT_TRUE(Is(task->checkRecoveredWork(), ErrManagedWorkBusy));
  r->StopAllBackgroundTasks();  // "lost" is not running: nothing to stop
  EXPECT_TRUE(live.Alive());
  live.cmd.Kill().IgnoreError();
  // The child must be reaped, not just killed. After that the check finds no process, succeeds,
  // and clears the pending residue.
  live.cmd.Wait(Background()).IgnoreError();
  EXPECT_FALSE(task->checkRecoveredWork());
  EXPECT_TRUE(task->state().workComplete);
  EXPECT_FALSE(r->GetBackgroundTask("bg_alive")->ResiduePending);
}

// With no controller to wait for, the record is already "lost" when NewRegistry returns.
TEST(BackgroundRecoveryTest, WithoutControllerRecoveryRunsAtOnce) {
  auto store = NewMemoryBackgroundTaskStore();
  ASSERT_FALSE(store->Upsert(RunningInfo("bg_1", 0)));
  auto r = NewRegistry(
      "/home", "/work",
      {WithBackgroundTaskStoreOpener(
          [store](std::string_view) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
            return store;
          })});
  EXPECT_EQ(r->GetBackgroundTask("bg_1")->Status, "lost");
  // Without host persistence nothing is recovered.
  auto none = NewRegistry(
      "/home", "/work",
      {WithoutHostPersistence(),
       WithBackgroundTaskStoreOpener(
           [store](std::string_view root) -> quelt::Result<std::shared_ptr<BackgroundTaskStore>> {
             EXPECT_EQ(root, "");
             return NewMemoryBackgroundTaskStore();
           })});
  EXPECT_TRUE(none->ListBackgroundTasks().empty());
}

TEST(BackgroundTasksTest, DrainStopsTasksAddedDuringIt) {
  TaskFixture f;
  int admitted = 0;
  // The callback captures by reference, so the counter shows exactly how often the registry asks
  // for admission.
  f.r->SetWorkAdmission([&]() -> quelt::Result<ReleaseFunc> {
    ++admitted;
    return ReleaseFunc([] {});
  });
  ASSERT_TRUE(f.r->acquireBackgroundWork().ok());
  EXPECT_EQ(admitted, 1);
  // There are no tasks yet, so the drain succeeds at once but stays in force for whatever is added
  // later.
  EXPECT_FALSE(f.r->RequestMaintenanceDrain());
  auto process = std::make_shared<fakeProcess>();
  // Adding still succeeds during a drain, as Owned checks; the task is then stopped instead of
  // being turned away.
  auto task = f.Owned(RunningInfo("bg_late"), process);
  task->waitForCompletion();
  // The hook's completion may still be running after the task is done. Once it ends, the single
  // kill and the "stopped" status are settled.
  f.completions.Wait();
  EXPECT_EQ(process->kills, 1);
  EXPECT_EQ(task->snapshot().Status, "stopped");
}

// --- Paper library, schedules, installers, Close ----------------------------------------------

class fakeWorker final : public LiteratureExtractionWorker {
 public:
  // Borrows the store's log so that worker and store events share one sequence. The store must
  // outlive the worker.
  explicit fakeWorker(std::vector<std::string>* log) : log_(log) {}
  void Stop() override { log_->push_back("stop worker"); }

 private:
  std::vector<std::string>* log_;
};

class fakeLiteratureStore final : public LiteratureStore {
 public:
  Error Close() override {
    log.push_back("close store");
    return {};
  }
  quelt::Result<bool> HasRecoverableExtractions(const Context&) override { return queued; }
  std::shared_ptr<LiteratureExtractionWorker> StartExtractionWorker(
      std::vector<WorkAdmissionFunc> admissions) override {
    log.push_back("start worker");
    // Kept so that a test can call an admission later, as the worker would before taking on work.
    this->admissions = std::move(admissions);
    return std::make_shared<fakeWorker>(&log);
  }
  bool queued = false;
  std::vector<std::string> log;
  std::vector<WorkAdmissionFunc> admissions;
};

TEST(RegistryServicesTest, LiteratureWorker) {
  auto store = std::make_shared<fakeLiteratureStore>();
  // NewTestRegistry would not do here: it runs without host persistence, where the worker does not
  // start.
  auto r = NewRegistry("", "/work");
  r->StartLiteratureExtractionWorker();  // no store yet
  r->setLiteratureStore(store, Error());
  r->StartLiteratureExtractionWorkerIfQueued();
  EXPECT_TRUE(store->log.empty());
  store->queued = true;
  // The first call starts the worker because work is queued. The unconditional start after it
  // finds one running and adds no second, so the log has a single entry.
  r->StartLiteratureExtractionWorkerIfQueued();
  r->StartLiteratureExtractionWorker();
  EXPECT_EQ(store->log, (std::vector<std::string>{"start worker"}));

  // The worker's admission is the registry's background work admission.
  ASSERT_EQ(store->admissions.size(), 1u);
  // Set after the worker was started, and still the worker sees it: its admission looks up the
  // registry's current setting at each call instead of holding a copy.
  r->SetWorkAdmission([]() -> quelt::Result<ReleaseFunc> { return NewError("draining"); });
  EXPECT_EQ(store->admissions[0]().err().Message(), "draining");

  r->Close();
  // The worker must stop before its store closes, or it could use a closed store.
  EXPECT_EQ(store->log, (std::vector<std::string>{"start worker", "stop worker", "close store"}));
  EXPECT_EQ(r->LiteratureStore(), nullptr);

  // Without host persistence the worker never starts.
  auto quiet = NewTestRegistry();
  auto other = std::make_shared<fakeLiteratureStore>();
  quiet->setLiteratureStore(other, Error());
  quiet->StartLiteratureExtractionWorker();
  EXPECT_TRUE(other->log.empty());
  // Closing the store does not depend on a worker having been started.
  quiet->Close();
  EXPECT_EQ(other->log, (std::vector<std::string>{"close store"}));
}

TEST(RegistryServicesTest, Resolvers) {
  auto r = NewTestRegistry();
  auto fallback = std::make_shared<fakeLiteratureStore>();
  EXPECT_EQ(r->literatureStoreForContext(Background(), nullptr).err().Message(),
            "literature store is unavailable");
  EXPECT_EQ(*r->literatureStoreForContext(Background(), fallback), fallback);
  // A resolver outranks the fallback. Its error is passed on even when a usable fallback is given,
  // so a tenant is not switched silently to another store.
  r->SetLiteratureStoreResolver(
      [](const Context&) -> quelt::Result<std::shared_ptr<LiteratureStore>> {
        return NewError("tenant store closed");
      });
  EXPECT_EQ(r->literatureStoreForContext(Background(), fallback).err().Message(),
            "tenant store closed");
  EXPECT_EQ(r->publishLiteraturePDF(Background(), "p", "f.pdf", "%PDF").err().Message(),
            "cloud literature PDF publisher is unavailable");

  EXPECT_EQ(r->scheduleStoreForContext(Background(), nullptr).err().Message(),
            "schedule store is unavailable");
  auto schedules = std::make_shared<testing::FakeScheduleRepository>();
  EXPECT_EQ(*r->scheduleStoreForContext(Background(), schedules), schedules);

  EXPECT_EQ(r->installSkill(Background(), {}).err().Message(),
            "v4 Skill installer is not configured");
  // Recording without a recorder is a successful no-op, unlike installing a skill, which needs its
  // installer.
  EXPECT_FALSE(r->recordInstalledMCP(Background(), {}));
  std::string recorded;
  r->SetInstallMCPRecorder([&](const Context&, const InstallMCPRecord& rec) {
    recorded = rec.Slug;
    return Error();
  });
  EXPECT_FALSE(r->recordInstalledMCP(Background(), {.Slug = "fs"}));
  EXPECT_EQ(recorded, "fs");
}

}  // namespace
}  // namespace quelt::tools
