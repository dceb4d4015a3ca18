// The server's side of event delivery without a network: origins, readability, device
// revocation and the sources' refusals, run on a server without an agent, and replays that
// reach a conversation through an agent.
#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "base/crypto.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/server.h"
#include "gtest/gtest.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

std::shared_ptr<Server> Desktop() {
  ServerOptions o;
  o.Mode = "desktop";
  o.APIToken = "tok";
  o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Result<std::shared_ptr<Server>> s = NewServer(nullptr, "", "", {std::move(o)});
  EXPECT_TRUE(s.ok()) << s.err().Message();
  return s.ok() ? *s : nullptr;
}

struct Sub {
  std::shared_ptr<eventSubscription> sub;
  Context ctx;
  static Sub Make(Server& s, eventSource source, Chan<bool> notify = Chan<bool>(1)) {
    auto [ctx, cancel] = WithCancel(Background());
    return Sub{std::make_shared<eventSubscription>(std::move(source), "id", cancel, notify,
                                                   s.deliveryManager()),
               ctx};
  }
  std::vector<eventFrame> Frames() {
    std::vector<eventFrame> out;
    for (;;) {
      eventSubscription::Popped p = sub->pop();
      if (!p.present) return out;
      out.push_back(p.frame);
    }
  }
};

TEST(EventServerTest, NativeClientOriginAndReadability) {
  std::shared_ptr<Server> s = Desktop();
  ASSERT_TRUE(s);
  struct Case {
    const char* header;
    const char* value;
    const char* target;
    std::string want;
  } cases[] = {
      {"Authorization", "Bearer tok", "/api/events/ticket", "file://"},
      {"X-Quelt-API-Token", "tok", "/api/events/ticket", "file://"},
      {"Authorization", "Bearer wrong", "/api/events/ticket", ""},
      {"", "", "/api/events/ticket?quelt_api_token=tok", ""},
      {"Origin", "http://127.0.0.1:5", "/api/events/ticket", "http://127.0.0.1:5"},
  };
  for (const Case& c : cases) {
    net::Request r;
    ASSERT_FALSE(r.SetTarget(c.target));
    if (*c.header) r.Header().Set(c.header, c.value);
    EXPECT_EQ(s->eventRequestOrigin(r), c.want) << c.header << " " << c.target;
  }

  const std::string me = eventIdentityFromAuth("tok", std::nullopt);
  EXPECT_EQ(s->eventIdentity(), me);
  EXPECT_TRUE(s->queuedEventReadable(me, nullptr, eventSource{.Kind = "local"}));
  EXPECT_FALSE(s->queuedEventReadable("other", nullptr, eventSource{.Kind = "local"}));
  EXPECT_TRUE(s->queuedEventReadable(me, nullptr, eventSource{.Kind = "remote", .DeviceID = "d"}));
  EXPECT_FALSE(
      s->queuedEventReadable(me, nullptr, eventSource{.Kind = "remote", .DeviceID = "ssh:h"}));
  EXPECT_FALSE(s->queuedEventReadable(me, nullptr, eventSource{.Kind = "submission"}));
}

TEST(EventServerTest, RevocationRejectsObserversAndLastsPerIdentity) {
  std::shared_ptr<Server> s = Desktop();
  ASSERT_TRUE(s);
  eventSource remote{.Kind = "remote", .Path = "/api/chat/events", .DeviceID = "dev-1"};
  Sub watching = Sub::Make(*s, remote);
  ASSERT_TRUE(watching.sub->enqueue(eventFrame{.Type = "chunk", .Data = "x"}));
  {
    auto m = s->deliveryManager();
    std::lock_guard<std::mutex> lock(m->mu);
    m->remoteObservers[eventObserverKey("me", "dev-1")].insert(watching.sub.get());
  }
  s->revokeEventDevice("dev-1", "me");
  std::vector<eventFrame> got = watching.Frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Code, "device_revoked");
  EXPECT_EQ(got[0].Status, 403);
  EXPECT_TRUE(watching.ctx.Done());
  EXPECT_TRUE(s->eventDeviceRevoked("dev-1", "me"));
  EXPECT_FALSE(s->eventDeviceRevoked("dev-1", "someone else"));
  EXPECT_FALSE(s->eventDeviceRevoked("dev-2", "me"));
  {
    auto m = s->deliveryManager();
    std::lock_guard<std::mutex> lock(m->mu);
    m->remoteObservers.clear();
  }

  // A source started later for the same device and identity is refused at once.
  Sub later = Sub::Make(*s, remote);
  net::Request parent;
  s->runEventSource(later.ctx, later.sub, "me", parent, remote);
  got = later.Frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Code, "device_revoked");
}

TEST(EventServerTest, SourceOutcomes) {
  std::shared_ptr<Server> s = Desktop();
  ASSERT_TRUE(s);
  struct Case {
    eventSource source;
    std::vector<std::string> types;  // the frames in order
    int last_status;
    std::string last_code;
  } cases[] = {
      {{.Kind = "local", .Path = "/api/chat/events?op_id=a&x=1"},
       {"error"},
       400,
       "source_not_allowed"},
      {{.Kind = "local", .Path = "http://h/api/chat/events"}, {"error"}, 400, "source_not_allowed"},
      {{.Kind = "nothing", .Path = "/api/chat/events"}, {"error"}, 400, "source_not_allowed"},
      {{.Kind = "remote", .Path = "/api/chat/events"}, {"error"}, 400, "device_required"},
      {{.Kind = "submission", .SubmissionID = "x"}, {"error"}, 404, "submission_unknown"},
      // The route's HTTP error arrives as a head, its body, then the end.
      {{.Kind = "local", .Path = "/api/ssh/state/events"}, {"subscribed", "chunk", "end"}, 0, ""},
      // Without an account login the relay binding fails; its error is the stream's body.
      {{.Kind = "remote", .Path = "/api/chat/events", .DeviceID = "d"},
       {"subscribed", "chunk", "end"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    Sub sub = Sub::Make(*s, c.source);
    net::Request parent;
    s->runEventSource(sub.ctx, sub.sub, s->eventIdentity(), parent, c.source);
    std::vector<eventFrame> got = sub.Frames();
    std::vector<std::string> types;
    for (const eventFrame& f : got) types.push_back(f.Type);
    EXPECT_EQ(types, c.types) << c.source.Kind << " " << c.source.Path;
    if (got.empty()) continue;
    EXPECT_EQ(got.back().Status, c.last_status) << c.source.Path;
    EXPECT_EQ(got.back().Code, c.last_code) << c.source.Path;
    if (c.types.size() == 3) {
      EXPECT_EQ(got[0].Status, c.source.Kind == "local" ? 501 : 200) << c.source.Path;
    }
  }
}

// A chat run's journal with count text lines, ended by "done" when finished.
void Journal(Server& s, const std::string& op, int count, bool finished) {
  activeChatRun run;
  run.OpID = op;
  run.SessionID = "session_1";
  run.Origin = "detached";
  ASSERT_FALSE(s.chatRuns().journals().reserve(run));
  for (int i = 0; i < count; ++i) {
    UIEvent line;
    line.Event = "text_delta";
    line.Data =
        json::RawMessage("{\"text\":\"" + std::to_string(i) + std::string(100, 'x') + "\"}");
    ASSERT_TRUE(s.chatRuns().journals().append(op, line, false));
  }
  if (finished) {
    UIEvent done;
    done.Event = "done";
    ASSERT_TRUE(s.chatRuns().journals().append(op, done, true));
  }
}

// The route's answer over plain HTTP.
std::string OverHTTP(Server& s, const std::string& target) {
  net::ResponseRecorder rec;
  net::Request r;
  EXPECT_FALSE(r.SetTarget(target));
  s.chatRunHandler("handleChatEvents")(rec, r);
  return rec.body();
}

// Runs a chat events source in a task of its own and reads its subscription as a channel does,
// one frame at a time, starting only once the source has stopped or waits for room (a client
// that was slow to begin reading). before_reading runs at that point.
std::vector<eventFrame> Follow(Server& s, const std::string& path,
                               std::function<void()> before_reading = nullptr) {
  Chan<bool> notify(1);
  Sub sub = Sub::Make(s, eventSource{.Kind = "local", .Path = path}, notify);
  std::atomic<bool> over{false};
  std::thread source([&] {
    net::Request parent;
    s.runEventSource(sub.ctx, sub.sub, s.eventIdentity(), parent, sub.sub->source());
    over = true;
    notify.TrySend(true);
  });
  // A guard against a hang, not a measured time.
  auto [guard, stop] = WithTimeout(Background(), std::chrono::minutes(1));
  while (!over && !sub.sub->sourceWaiting() && notify.Recv(guard)) {
  }
  if (before_reading) before_reading();
  std::vector<eventFrame> got;
  while (!guard.Done()) {
    eventSubscription::Popped p = sub.sub->pop();
    if (!p.present) {
      if (!notify.Recv(guard)) break;
      continue;
    }
    got.push_back(p.frame);
    if (p.terminal) break;
  }
  stop();
  sub.sub->discard();
  source.join();
  return got;
}

// A desktop server with an agent whose conversation "session_1" exists: the exact replay checks
// the conversation's scope through the agent.
struct WithConversation {
  std::unique_ptr<testutil::TempHome> home;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<Server> server;

  WithConversation() {
    home = std::move(testutil::NewTempHome().value());
    config::AgentConfig cfg;
    cfg.Home = home->Path();
    cfg.Workspace = home->Join("ws");
    agent = agent::NewAgent(cfg, nullptr, {}, {}, {});
    auto made = agent->sessions().Get(Background(), "web", "session_1");
    session::MetadataResult saved =
        made->UpdateMetadata(Background(), "", [](session::SessionMetadata*) { return Error(); });
    EXPECT_FALSE(saved.Err) << saved.Err.Message();
    ServerOptions o;
    o.Mode = "desktop";
    o.APIToken = "tok";
    o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    Result<std::shared_ptr<Server>> s =
        NewServer(agent, cfg.Workspace, home->Join("sessions"), {std::move(o)});
    EXPECT_TRUE(s.ok()) << s.err().Message();
    if (s.ok()) server = *s;
  }
  ~WithConversation() {
    server.reset();
    agent->Shutdown();
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
};

TEST(EventServerTest, AResubscriptionTakesALongReplayWhole) {
  WithConversation c;
  std::shared_ptr<Server> s = c.server;
  ASSERT_TRUE(s);
  // Far more lines than a subscription queues: the source must go at its reader's pace.
  Journal(*s, "run-1", 600, true);
  for (const char* after : {"0", "250"}) {
    const std::string path = std::string("/api/chat/events?op_id=run-1&after_sequence=") + after;
    std::vector<eventFrame> got = Follow(*s, path);
    ASSERT_GE(got.size(), 2u) << after;
    EXPECT_EQ(got.front().Type, "subscribed");
    EXPECT_EQ(got.front().Status, 200);
    EXPECT_EQ(got.back().Type, "end") << got.back().Code;
    std::string body;
    for (const eventFrame& f : got) body += f.Data;
    EXPECT_EQ(body, OverHTTP(*s, path)) << after;
  }
  EXPECT_EQ(s->deliveryManager()->queuedBytes.load(), 0);
}

TEST(EventServerTest, AFollowerTheJournalDroppedEndsWithAGap) {
  WithConversation c;
  std::shared_ptr<Server> s = c.server;
  ASSERT_TRUE(s);
  Journal(*s, "run-2", 300, false);
  // While the source waits for room in its replay, the run goes on past what the journal keeps
  // for a follower; the journal drops it, and the stream must not end as if it were whole.
  std::vector<eventFrame> got = Follow(*s, "/api/chat/events?op_id=run-2&after_sequence=0", [&] {
    for (int i = 0; i < 300; ++i) {
      UIEvent line;
      line.Event = "text_delta";
      line.Data = json::RawMessage("{\"text\":\"more\"}");
      ASSERT_TRUE(s->chatRuns().journals().append("run-2", line, false));
    }
    UIEvent done;
    done.Event = "done";
    ASSERT_TRUE(s->chatRuns().journals().append("run-2", done, true));
  });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Type, "gap");
  EXPECT_EQ(got.back().Code, "delivery_backpressure");
  EXPECT_EQ(s->deliveryManager()->queuedBytes.load(), 0);
}

}  // namespace
}  // namespace quelt::appserver
