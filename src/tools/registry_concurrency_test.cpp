// Stress tests of the registry's locks: meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// These tests drive one shared registry from several threads at once and check results that must
// hold in any interleaving. Each test builds a list of jobs and hands it to RunAll, which returns
// when all of them have ended, so the assertions after it see final counts. The jobs share the
// registry, the counting tool and atomic counters by reference. Where the outcome of a call
// depends on timing, only a total or a bound is asserted.
constexpr int kRounds = 300;

// Gives each job a thread of its own and joins them all before returning, which keeps the callers'
// locals alive for jobs that captured them by reference.
void RunAll(std::vector<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  for (auto& job : jobs) threads.emplace_back(std::move(job));
  for (auto& t : threads) t.join();
}

TEST(RegistryConcurrencyTest, TableChangesWhileCallsRun) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterDeferred("d1", "", Schema(), t.Fn(), "g");
  r->RegisterDeferred("d2", "", Schema(), t.Fn(), "g");
  r->SetToolDeferralEnabled(true);
  std::atomic<int> unknown{0}, ran{0};
  RunAll({
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          r->Register("flip", "", Schema(), t.Fn());
          r->Unregister("flip");
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          // "flip" may or may not be registered at this moment, so both outcomes are legal and are
          // only counted.
          TextResult out = r->Execute(Background(), "flip", "{}");
          (out.err ? unknown : ran).fetch_add(1);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          ToolNameSet active;
          // Activating d1 alone gives two names because d1 and d2 share the group "g"; the set is
          // new in each round, so the count does not shrink.
          EXPECT_EQ(r->ExpandDeferredActivations(&active, {"d1"}).size(), 2u);
          EXPECT_GE(r->DefinitionsForActive(&active).size(), 2u);
          r->DeferredToolCatalog(true);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          // d2 is never unregistered, so it must run whether deferral is on or off at that moment.
          EXPECT_EQ(r->Execute(Background(), "d2", "{}").text, "ok");
          r->HiddenTools(Background());
          r->SetToolDeferralEnabled(i % 2 == 0);
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) r->Subset({"d1", "flip"})->Definitions();
      },
  });
  EXPECT_EQ(unknown + ran, kRounds);
}

// Calls read the settings as one snapshot. The writer only ever moves between states in which a
// writing tool runs: ("full", no callback), ("full", approving callback), ("confirm", approving
// callback). A call that mixed two states could read "confirm" without a callback and be refused.
TEST(RegistryConcurrencyTest, SettingsAreReadAsOneSnapshot) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->Register("writer", "", Schema(), t.Fn());
  const ApprovalFunc approve = [](const Context&, std::string_view, std::string_view) {
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::function<void()>> jobs;
  jobs.push_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The order matters: the callback is in place before "confirm" is set, and "full" is back
      // before the callback is removed.
      r->SetApprovalFn(approve);
      r->SetMode("confirm");
      r->SetMode("full");
      r->SetApprovalFn(nullptr);
      r->SetWorkspaceMutationLock(nullptr);
      r->SetInAppBrowserFn(nullptr);
    }
    done = true;
  });
  for (int n = 0; n < 3; ++n) {
    jobs.push_back([&] {
      while (!done) {
        if (r->Execute(Background(), "writer", "{}").err) refused.fetch_add(1);
        r->Mode();
        r->AskUserFn();
      }
    });
  }
  RunAll(std::move(jobs));
  EXPECT_EQ(refused, 0);
}

TEST(RegistryConcurrencyTest, BackgroundTasksFromManyThreads) {
  auto r = NewTestRegistry();
  auto [events, unsubscribe] = r->SubscribeBackgroundEvents();
  std::vector<std::function<void()>> jobs;
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop has ended by the time RunAll starts the jobs.
    jobs.push_back([&, n] {
      for (int i = 0; i < 50; ++i) {
        BackgroundTaskInfo info;
        info.ID = "bg_" + std::to_string(n) + "_" + std::to_string(i);
        info.Status = "running";
        auto task = std::make_shared<backgroundTask>(info, "", nullptr, r->BackgroundTaskStore(),
                                                     r->backgroundBroadcaster());
        EXPECT_FALSE(r->addBackgroundTask(task));
        r->ListBackgroundTasks();
        r->HasBackgroundTasksForChangeSet("cs");
        task->complete("done", 0, "");
        EXPECT_FALSE(r->DeleteBackgroundTask(info.ID));
      }
    });
  }
  jobs.push_back([&] {
    for (int i = 0; i < 100; ++i) {
      auto [ch, cancel] = r->SubscribeBackgroundEvents();
      cancel();
      r->StopAllBackgroundTasks();
    }
  });
  RunAll(std::move(jobs));
  unsubscribe();
  EXPECT_TRUE(r->ListBackgroundTasks().empty());
  int received = 0;
  while (events.TryRecv()) ++received;
  // Four jobs complete 50 tasks each, so 200 events must be waiting, one for each task, even when
  // StopAllBackgroundTasks raced with complete.
  EXPECT_EQ(received, 200);
}

}  // namespace
}  // namespace quelt::tools
