/*
 * Drives event delivery piece by piece on a single thread, without a server: subscriptions are
 * filled and then popped until empty, and a stream writer's frames are caught in a vector. The
 * subscription tests share a byte counter through the manager, so after an ending they can check
 * that the queued bytes were given back. Other tests check which paths and ids are accepted, how
 * frames encode as JSON, when the epoch rotates, and which identity a token, login or web cookie
 * yields.
 */
#include "frontend/appserver/event_delivery.h"

#include <stdexcept>

#include "base/crypto.h"
#include "gtest/gtest.h"

namespace quelt::appserver {
namespace {

// Subscriptions made from one fixture share its manager, so queuedBytes sums over them, and
// cancels counts calls to their cancel callback. That callback captures this, so the fixture must
// outlive its subscriptions; the tests declare it first, which makes it the last to be destroyed.
struct SubFixture {
  std::shared_ptr<eventDeliveryManager> manager = std::make_shared<eventDeliveryManager>();
  Chan<bool> notify{1};
  int cancels = 0;
  std::shared_ptr<eventSubscription> make(std::string id = "s1") {
    return std::make_shared<eventSubscription>(
        eventSource{.Kind = "local"}, id, [this] { ++cancels; }, notify, manager);
  }
};

eventFrame chunk(std::string data) {
  eventFrame f;
  f.Type = "chunk";
  f.Data = std::move(data);
  return f;
}

// Stops at the first empty pop, not at the terminal frame, so a frame queued after the end would
// still show up in the result.
std::vector<eventSubscription::Popped> drain(eventSubscription& s) {
  std::vector<eventSubscription::Popped> out;
  for (;;) {
    eventSubscription::Popped p = s.pop();
    if (!p.present) return out;
    out.push_back(std::move(p));
  }
}

TEST(EventSubscriptionTest, FramesThenFinishInOrder) {
  SubFixture f;
  auto s = f.make("run-1");
  ASSERT_TRUE(s->enqueue(chunk("a")));
  ASSERT_TRUE(s->enqueue(chunk("bc")));
  // The counter holds payload bytes: 1 for "a" plus 2 for "bc".
  EXPECT_EQ(f.manager->queuedBytes.load(), 3);
  EXPECT_TRUE(f.notify.TryRecv().has_value());
  eventFrame end;
  end.Type = "end";
  // Finishing puts the end behind the two chunks already queued, whereas reject drops them.
  s->finish(end);
  EXPECT_FALSE(s->enqueue(chunk("late")));
  s->finish(errorFrame(500, "ignored"));  // a second end changes nothing
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].frame.Data, "a");
  // chunk() sets no id, so this one was stamped on the frame by the subscription.
  EXPECT_EQ(got[0].frame.SubscriptionID, "run-1");
  EXPECT_FALSE(got[1].terminal);
  EXPECT_TRUE(got[2].terminal);
  EXPECT_EQ(got[2].frame.Type, "end");
  EXPECT_EQ(got[2].frame.SubscriptionID, "run-1");
  EXPECT_EQ(f.manager->queuedBytes.load(), 0);
  // An orderly finish leaves the source's cancel callback alone.
  EXPECT_EQ(f.cancels, 0);
}

TEST(EventSubscriptionTest, RejectDropsTheQueueAndDiscardIsSilent) {
  SubFixture f;
  auto s = f.make();
  ASSERT_TRUE(s->enqueue(chunk("xyz")));
  // The three queued bytes are dropped with their frame, so the error is the only thing left to
  // pop, and the source is cancelled.
  s->reject(errorFrame(403, "device_revoked"));
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].terminal);
  EXPECT_EQ(got[0].frame.Code, "device_revoked");
  EXPECT_EQ(f.manager->queuedBytes.load(), 0);
  EXPECT_EQ(f.cancels, 1);

  auto t = f.make("t");
  ASSERT_TRUE(t->enqueue(chunk("q")));
  // Discarding leaves no terminal frame behind, yet the subscription still counts as ended and
  // refuses the next chunk.
  t->discard();
  EXPECT_TRUE(drain(*t).empty());
  EXPECT_FALSE(t->enqueue(chunk("q")));
  EXPECT_EQ(f.manager->queuedBytes.load(), 0);
}

// Every limit ends the subscription with one gap frame and gives its bytes back.
TEST(EventSubscriptionTest, BackpressureLimits) {
  // preloaded_global stands for bytes that other subscriptions hold; frames is how many enqueues
  // succeed before the first refusal. A second 600 KiB frame would make 1,200 KiB, over 1,024.
  // With 10 bytes left globally, two 5-byte frames fill the limit exactly and are taken, and the
  // third is refused.
  struct Case {
    const char* name;
    int64_t preloaded_global;
    size_t frames;
    size_t frame_bytes;
  } cases[] = {
      {"129th frame", 0, 128, 1},
      {"over 1 MiB", 0, 1, 600 * 1024},
      {"8 MiB exactly is still in", kMaxQueuedBytesGlobal - 10, 2, 5},
  };
  for (const Case& c : cases) {
    SubFixture f;
    f.manager->queuedBytes = c.preloaded_global;
    auto s = f.make("bp");
    size_t accepted = 0;
    while (s->enqueue(chunk(std::string(c.frame_bytes, 'x')))) ++accepted;
    EXPECT_EQ(accepted, c.frames) << c.name;
    EXPECT_EQ(f.cancels, 1) << c.name;
    // Read before draining: the refusal itself must return the bytes, down to the preloaded amount
    // and not to zero.
    EXPECT_EQ(f.manager->queuedBytes.load(), c.preloaded_global) << c.name;
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_TRUE(got[0].terminal);
    // Compared as text, so the key order and the omitted keys are checked along with the values.
    EXPECT_EQ(json::Marshal(got[0].frame).value(),
              R"({"type":"gap","subscription_id":"bp","status":409,)"
              R"("code":"delivery_backpressure",)"
              R"("message":"Event delivery fell behind; resynchronize this subscription"})")
        << c.name;
  }
}

TEST(EventFrameTest, EncodingOmitsEmptyKeys) {
  eventFrame hello;
  hello.Type = "hello";
  hello.SidecarInstanceID = "abc";
  hello.Protocol = 1;
  EXPECT_EQ(json::Marshal(hello).value(),
            R"({"type":"hello","sidecar_instance_id":"abc","protocol":1})");
  eventFrame sub;
  sub.Type = "subscribed";
  sub.SubscriptionID = "a";
  sub.Status = 200;
  // Only an empty header map is left out; an entry with an empty value stays in the output.
  sub.Headers["Content-Type"] = "";
  EXPECT_EQ(json::Marshal(sub).value(),
            R"({"type":"subscribed","subscription_id":"a","status":200,)"
            R"("headers":{"Content-Type":""}})");
  eventCommand cmd;
  ASSERT_FALSE(json::Unmarshal(
      R"({"type":"subscribe","subscription_id":"x","source":{"kind":"local","path":"/p"}})", &cmd));
  EXPECT_EQ(cmd.Source.Kind, "local");
  EXPECT_EQ(cmd.Source.Path, "/p");
}

TEST(EventSourcesTest, AllowedEventPath) {
  // The refused paths cover a query key outside the list, spellings that path cleaning would
  // change, a fragment, and task ids that are empty, too long or hold a character outside the id
  // set.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/api/chat/events?op_id=a&after_sequence=3", true},
      {"/api/chat/events?session_id=s&after_sequence=3", true},
      {"/api/chat/events?op_id=a&catalog_only=1", false},
      {"/api/chat/../chat/events", false},
      {"/api/chat//events", false},
      {"/api/chat/events/", false},
      {"/api/chat/events#x", false},
      {"/api/background/events", true},
      {"/api/ssh/state/events", true},
      {"/api/background/tasks/bg-1.a:b_c/stream", true},
      {"/api/background/tasks/bg%201/stream", false},
      {"/api/background/tasks/" + std::string(161, 'a') + "/stream", false},
      {"/api/background/tasks//stream", false},
      {"/api/background/tasks/a/b/stream", false},
      {"/api/background/tasks/a%2Fb/stream", false},
      {"/api/chat/runs", false},
  };
  for (const Case& c : cases) {
    Result<url::URL> u = url::Parse(c.path);
    // Parsing has to succeed first, so that a false below is the verdict of allowedEventPath
    // itself.
    ASSERT_TRUE(u.ok()) << c.path;
    EXPECT_EQ(allowedEventPath(*u), c.want) << c.path;
  }
}

TEST(EventSourcesTest, ValidEventID) {
  EXPECT_TRUE(validEventID("a-Z_0:9."));
  EXPECT_TRUE(validEventID(std::string(160, 'a')));
  EXPECT_FALSE(validEventID(std::string(161, 'a')));
  EXPECT_FALSE(validEventID(""));
  EXPECT_FALSE(validEventID("a/b"));
  EXPECT_FALSE(validEventID("a b"));
}

// Records a frame before answering with accept, so refused frames are in the vector too. The
// returned callback points at the fixture, which must outlive the writer.
struct WriterFixture {
  std::vector<eventFrame> frames;
  bool accept = true;
  eventStreamWriter::Emit emit() {
    return [this](eventFrame f) {
      frames.push_back(std::move(f));
      return accept;
    };
  }
};

TEST(EventStreamWriterTest, ChunksNeverSplitACharacter) {
  WriterFixture f;
  eventStreamWriter w(Background(), f.emit());
  // Set before the first write, because that write sends the head with the content type as it is
  // then.
  w.Header().Set("Content-Type", "text/event-stream");
  const std::string euro = "\xE2\x82\xAC";
  // Ends two bytes into a three-byte character: "a" goes out and the two bytes are held until the
  // next write completes them.
  ASSERT_FALSE(w.Write("a" + euro.substr(0, 2)));
  ASSERT_FALSE(w.Write(euro.substr(2) + "b"));
  // A long write is cut at 32,768 bytes, moved back to the character boundary.
  std::string long_text = std::string(32767, 'x') + euro + "tail";
  ASSERT_FALSE(w.Write(long_text));
  // One head, one chunk for each of the two short writes, and two for the long one.
  ASSERT_EQ(f.frames.size(), 5u);
  EXPECT_EQ(f.frames[0].Type, "subscribed");
  EXPECT_EQ(f.frames[0].Status, 200);
  EXPECT_EQ(f.frames[0].Headers["Content-Type"], "text/event-stream");
  EXPECT_EQ(f.frames[1].Data, "a");
  EXPECT_EQ(f.frames[2].Data, euro + "b");
  EXPECT_EQ(f.frames[3].Data, std::string(32767, 'x'));
  EXPECT_EQ(f.frames[4].Data, euro + "tail");
}

TEST(EventStreamWriterTest, FailuresAndHead) {
  {
    WriterFixture f;
    eventStreamWriter w(Background(), f.emit());
    EXPECT_FALSE(w.Write("\xFF\xFF\xFF\xFF"));  // four bad bytes wait for more
    // The held bytes and this one make five, more than the longest UTF-8 character, so waiting
    // longer cannot help.
    Error err = w.Write("\xFF");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid UTF-8 event stream");
  }
  {
    WriterFixture f;
    f.accept = false;
    eventStreamWriter w(Background(), f.emit());
    w.WriteHeader(404);
    // Ignored, since the first status stands.
    w.WriteHeader(200);
    // The refused head went unreported by WriteHeader; the refused chunk is what makes the write
    // fail.
    EXPECT_TRUE(w.Write("x"));
    EXPECT_EQ(w.status(), 404);
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[0].Status, 404);
  }
  {
    WriterFixture f;
    auto [ctx, cancel] = WithCancel(Background());
    // Cancelled before the first write, which therefore fails without even sending a head.
    cancel();
    eventStreamWriter w(ctx, f.emit());
    EXPECT_TRUE(w.Write("x"));
    EXPECT_TRUE(f.frames.empty());
  }
}

// The call sits inside the catch block because it rethrows the exception being handled to learn
// its type. An abort maps to 502, and anything else to 500, whether or not it derives from
// std::exception.
TEST(EventSubscriptionTest, RecoverSourcePanic) {
  struct Case {
    std::function<void()> fail;
    int status;
    const char* code;
  } cases[] = {
      {[] { throw handlerAbort(); }, 502, "source_interrupted"},
      {[] { throw std::runtime_error("boom"); }, 500, "source_failed"},
      {[] { throw 7; }, 500, "source_failed"},
  };
  for (const Case& c : cases) {
    SubFixture f;
    auto s = f.make();
    ASSERT_TRUE(s->enqueue(chunk("before")));
    try {
      c.fail();
    } catch (...) {
      s->recoverSourcePanic();
    }
    auto got = drain(*s);
    // The chunk queued before the failure is still delivered ahead of the error, and the source is
    // cancelled as well.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame.Data, "before");
    EXPECT_EQ(got[1].frame.Status, c.status);
    EXPECT_EQ(got[1].frame.Code, c.code);
    EXPECT_EQ(got[1].frame.Message, "Event source interrupted; reconnect this subscription");
    EXPECT_EQ(f.cancels, 1);
  }
}

TEST(EventIdentityTest, FromAuthAndEpoch) {
  EXPECT_EQ(eventIdentityFromAuth("tok", std::nullopt), Sha256Hex("tok"));
  config::HalvikAIAuthConfig login{.Token = "t", .Username = "u"};
  // The explicit length of 7 keeps the embedded NULs; without it the string would stop after
  // "tok".
  EXPECT_EQ(eventIdentityFromAuth("tok", login), Sha256Hex(std::string("tok\0t\0u", 7)));
  config::HalvikAIAuthConfig other{.Token = "t", .Username = "v"};
  EXPECT_NE(eventIdentityFromAuth("tok", login), eventIdentityFromAuth("tok", other));

  std::string id = randomDeliveryID();
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  eventDeliveryManager m;
  // With a 30-minute expiry, the same identity at minute 29 keeps the epoch, while another
  // identity at that same minute replaces it.
  Time t0 = Time::UnixMilli(1'000'000);
  m.epoch = "e0";
  m.epochIdentity = "a";
  m.epochExpires = t0.Add(std::chrono::minutes(30));
  rotateEpochLocked(m, "a", t0.Add(std::chrono::minutes(29)));
  EXPECT_EQ(m.epoch, "e0");
  rotateEpochLocked(m, "b", t0.Add(std::chrono::minutes(29)));
  EXPECT_NE(m.epoch, "e0");
  EXPECT_EQ(m.epochIdentity, "b");
  std::string e1 = m.epoch;
  Time expired = m.epochExpires;
  // The expiry instant already counts as expired, and the new period of 30 minutes runs from the
  // time passed in.
  rotateEpochLocked(m, "b", expired);
  EXPECT_NE(m.epoch, e1);
  EXPECT_EQ(m.epochExpires, expired.Add(std::chrono::minutes(30)));
}

// Keyed by token hash, as the lookup is, so the plain token is never a key.
class FakeWebStore final : public eventWebSessionStore {
 public:
  std::map<std::string, webSessionRecord> sessions;
  Result<webSessionRecord> GetWebSessionByTokenHash(std::string_view hash) override {
    auto it = sessions.find(std::string(hash));
    if (it == sessions.end()) return NewError("not found");
    return it->second;
  }
};

TEST(EventIdentityTest, WebSessionCookie) {
  FakeWebStore store;
  store.sessions[hashCloudSessionToken("good")] = {"user-1"};
  store.sessions[hashCloudSessionToken("nouser")] = {""};
  // The separator is built as a one-character string because a "\0" literal would append nothing.
  std::string want =
      "web:" + Sha256Hex("user-1" + std::string(1, '\0') + hashCloudSessionToken("good"));
  // An empty or invalid cookie name falls back to quelt_session, while a valid custom name is the
  // only one looked up. Quotes around a value are removed, an empty value is passed over for a
  // later cookie, and a session without a user gives no identity.
  struct Case {
    std::vector<std::string> cookies;
    std::string cookie_name;
    std::string want;
  } cases[] = {
      {{"quelt_session=good"}, "", want},
      {{"a=1; quelt_session=\"good\""}, "bad name;", want},
      {{"quelt_session=; other=x", "quelt_session=good"}, "", want},
      {{"my=good"}, "my", want},
      {{"quelt_session=good"}, "my", ""},
      {{"quelt_session=nouser"}, "", ""},
      {{"quelt_session=unknown"}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    net::Request r;
    for (const std::string& line : c.cookies) r.Header().Add("Cookie", line);
    EXPECT_EQ(webEventRequestIdentity(&r, &store, c.cookie_name), c.want)
        << (c.cookies.empty() ? "" : c.cookies[0]);
  }
  net::Request r;
  r.Header().Add("Cookie", "quelt_session=good");
  EXPECT_EQ(webEventRequestIdentity(&r, nullptr, ""), "");
  EXPECT_EQ(webEventRequestIdentity(nullptr, &store, ""), "");
}

}  // namespace
}  // namespace quelt::appserver
