// The base of agent test fixtures: a temporary home and an agent configuration rooted in it, with
// the workspace folder "ws" inside the home; and the helpers several agent tests share (a counting
// maintenance gate, events as JSON, the events of one operation, the run journal of a session).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/run/run_control_journal.h"
#include "agent/services/maintenance_gate.h"
#include "base/path.h"
#include "config/config.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent::testing {

class AgentHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home = std::move(*made);
    cfg.Home = home->Path();
    cfg.Workspace = home->Join("ws");
  }

  std::unique_ptr<testutil::TempHome> home;
  config::AgentConfig cfg;
};

// Refuses with `refusal` when set; counts the units it hands out and gets back.
struct CountingMaintenanceGate : MaintenanceGate {
  MaintenanceWork acquireMaintenanceWork() override {
    if (!refusal.empty()) return MaintenanceWork{nullptr, refusal};
    taken++;
    return MaintenanceWork{[this] { released++; }, ""};
  }
  std::string refusal;
  std::atomic<int> taken{0}, released{0};
};

// The event as front ends receive it, or the encoding failure in angle brackets.
inline std::string EventJSON(const EventPtr& event) {
  auto text = protocol::MarshalEvent(event.get());
  return text.ok() ? *text : "<" + text.err().Message() + ">";
}

// The events of operation id read from events, up to and including the first for which last
// holds (or all until the channel closes).
template <typename Last>
std::vector<EventPtr> CollectEvents(Chan<EventPtr>& events, const std::string& id, Last last) {
  std::vector<EventPtr> got;
  while (auto event = events.Recv(Background())) {
    if (protocol::EventID(event->get()) != id) continue;
    got.push_back(*event);
    if (last(**event)) break;
  }
  return got;
}

// The run journal of the web session "web-ui" as sessions.db holds it; the session's folder goes
// to session_dir when given.
inline runControlRecord ReadRunJournal(Agent& agent, std::string* session_dir = nullptr) {
  std::shared_ptr<session::Session> s = agent.sessions().Get(Background(), "web", "web-ui");
  if (session_dir) *session_dir = s->Dir();
  runControlRecord record;
  Result<std::string> data =
      session::ReadRecord(Background(), filepath::Join(s->Dir(), kRunControlFile));
  EXPECT_TRUE(data.ok()) << data.err().Message();
  if (data.ok()) {
    EXPECT_FALSE(decodeRunControlRecord(*data, "web-ui", &record));
  }
  return record;
}

}  // namespace quelt::agent::testing
