// The fixture of the background wake and continuation tests: a real agent over a real sessions.db
// in a temporary home, a turn loop that records each turn, and a fake clock for the watcher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "startup/controller.h"
#include "tools/context_values.h"
#include "tools/exec_artifacts.h"

namespace quelt::agent::testing {

// A turn loop that records what each turn was asked and answers at once.
class RecordingLoop : public TurnLoop {
 public:
  struct Turn {
    std::string text;
    bool wake = false;
    std::string mode;
  };
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    std::lock_guard lock(mu);
    turns.push_back({cfg.Messages.empty() ? "" : cfg.Messages.back().Content, cfg.IsBackgroundWake,
                     tools::PermissionModeFromContext(ctx, "")});
    if (block) ctx.Wait();
    LoopResult result;
    result.Content = "ok";
    return {result, Error()};
  }
  std::vector<Turn> Turns() {
    std::lock_guard lock(mu);
    return turns;
  }

  // Set before the turn starts: the turn runs until it is cancelled.
  std::atomic<bool> block{false};
  std::mutex mu;
  std::vector<Turn> turns;
};

inline constexpr std::string_view kSession = "wake-s1";

class WakeTest : public AgentHomeTest {
 protected:
  // deferred: the agent's own watcher never starts, so a test drives the watcher's steps itself.
  void Build(bool deferred) {
    Options options;
    options.Loop = loop;
    options.WakeClock = &clock;
    options.Services.Goals = goals;
    startup::Controller controller = startup::New();
    options.Startup = controller;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    // All work is refused until start-up completes, so it always completes; a deferred test keeps
    // the agent's own watcher from starting and drives one of its own.
    if (deferred) agent->bgWakeWatcherStarted_.store(true);
    ASSERT_FALSE(controller.Release([] { return Error(); }));
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  void TearDown() override {
    if (agent) agent->ToolsRegistry()->StopAllBackgroundTasks();
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // Starts a local background task of the session in the home folder; gives its id.
  std::string StartTask(std::string_view command) {
    Result<std::string> reply = agent->ToolsRegistry()->startBackgroundTaskChecked(
        tools::WithSessionID(Background(), std::string(kSession)), command, home->Path(), nullptr,
        {}, {});
    EXPECT_TRUE(reply.ok()) << reply.err().Message();
    if (!reply.ok()) return "";
    const size_t at = reply->find("Task ID: ") + 9;
    return reply->substr(at, reply->find('\n', at) - at);
  }
  tools::BackgroundTaskInfo Finish(const std::string& id) {
    agent->ToolsRegistry()->backgroundTask(id)->waitForCompletion();
    return *agent->ToolsRegistry()->GetBackgroundTask(id);
  }
  // Waits for the end of the first wake turn that ends from now on; gives its id.
  std::string WaitWakeEnd(std::string_view prefix = "bgwake_") {
    while (auto event = events.Recv(Background())) {
      const auto* run = dynamic_cast<const protocol::EventRunState*>(event->get());
      if (run != nullptr && run->Disposition.empty() && run->Run.RunID.starts_with(prefix)) {
        return run->Run.RunID;
      }
    }
    return "";
  }
  BackgroundContinuationState State() {
    Result<BackgroundContinuationState> state =
        agent->BackgroundContinuationState(Background(), kSession);
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : BackgroundContinuationState{};
  }

  FakeClock clock;
  std::shared_ptr<GoalContinuations> goals;
  std::shared_ptr<RecordingLoop> loop = std::make_shared<RecordingLoop>();
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
};

// A sandbox task of the session, as the sandbox manager reports it.
inline tools::SandboxBackgroundTask SandboxTask(std::string id, std::string status,
                                                std::string error, std::string mode) {
  tools::SandboxBackgroundTask task;
  task.ID = std::move(id);
  task.UserID = "u1";
  task.SessionID = std::string(kSession);
  task.Command = "train.sh";
  task.Status = std::move(status);
  task.Error = std::move(error);
  task.PermissionMode = std::move(mode);
  return task;
}

struct HookCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

}  // namespace quelt::agent::testing
