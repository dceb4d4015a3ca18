// The event channel through the real `quelt serve`: tickets obtained with curl, the channel
// WebSocket driven by npm ws, and chat runs of the fake model followed through it and compared
// with the same route read over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The server receives this value as QUELT_API_TOKEN, and the requests send it back in the
// X-Quelt-API-Token header. One ticket case puts it in the query instead, to show that this is
// refused.
constexpr std::string_view kToken = "tok-events";

// Gives each test its own home, fake model and server process. Ticket and channel limits are
// counted by the server, so what one test uses up does not carry over to the next. Requests go
// through Curl, WebSocket sessions through Channel.
class EventsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node client imports the ws package from here. Checking first gives a clear message
    // instead of a failed client in the middle of a test.
    ASSERT_EQ(access((testutil::SourceDir() + "/tests/peers/node_modules/ws").c_str(), R_OK), 0)
        << "run scripts/setup.sh";
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    ready_ = root_->Join("ready.json");
    // MkdirAll, like Start below, returns an error that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    cmd_ = std::make_unique<Command>(Strings{QUELT_BINARY, "serve"});
    // The environment is spelled out for the server. Port 0 lets the system choose a free port,
    // which is why the address must be read from the ready file. The model, gateway and manifest
    // URLs are loopback addresses, and the model one is the fake.
    cmd_->SetEnv({"QUELT_HOME=" + home_, "HOME=" + root_->Path(),
                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_API_KEY=K",
                  "QUELT_API_BASE=" + fake_->BaseURL(),
                  "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                  "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                  "QUELT_API_TOKEN=" + std::string(kToken), "QUELT_READY_FILE=" + ready_});
    cmd_->SetDir(cwd_);
    cmd_->SetStdin(Stdio::Null());
    cmd_->SetStdout(Stdio::Null());
    cmd_->SetStderr(Stdio::Null());
    ASSERT_FALSE(cmd_->Start());
    // Waits up to 1200 times 50 ms, so about one minute, and stops as soon as an address is known.
    for (int i = 0; i < 1200 && addr_.empty(); ++i) {
      if (auto text = ReadFile(ready_); text.ok()) {
        // With exceptions turned off, a file that is not yet complete parses to a discarded value.
        // That is not an object, so the loop tries again.
        json ready = json::parse(*text, nullptr, false);
        if (ready.is_object()) addr_ = ready.value("addr", "");
      }
      if (addr_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(addr_.empty()) << "no ready file";
    // The server's own address serves as the Origin that the ticket and channel routes accept.
    origin_ = "http://" + addr_;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the command may not exist yet.
    if (cmd_) (void)cmd_->Kill();
  }

  // A status of 0 means that curl itself failed or ran out of time, so it never equals an expected
  // HTTP status.
  struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
  };
  // Runs one request and waits for it to finish. Headers and body go to files, which leaves
  // standard output with nothing but the status code printed by -w. The file names are fixed, so
  // calls must follow one another; the contents are copied into the Reply before the next call
  // overwrites them.
  Reply Curl(Strings args) {
    std::string head = root_->Join("head.txt"), body = root_->Join("body.txt");
    Strings argv = {"curl", "-s", "-N", "-D", head, "-o", body, "-w", "%{http_code}"};
    for (std::string& a : args) argv.push_back(std::move(a));
    Command curl(argv);
    // An event stream ends when the server closes it. The limit keeps a stream that stays open
    // from hanging the test.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    auto out = curl.Output(ctx);
    cancel();
    Reply r;
    if (out.ok()) r.status = std::atoi(out->c_str());
    r.headers = ReadFile(head).value_or("");
    r.body = ReadFile(body).value_or("");
    return r;
  }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  std::string TokenHeader() const { return "X-Quelt-API-Token: " + std::string(kToken); }

  // Gets a new ticket. A ticket opens one channel, so callers need one for each connection. On a
  // failed request the test is marked as failed and an empty string is returned, since a function
  // with a result cannot use ASSERT.
  std::string Ticket() {
    Reply r = Curl(
        {"-X", "POST", "-H", TokenHeader(), "-H", "Origin: " + origin_, URL("/api/events/ticket")});
    EXPECT_EQ(r.status, 200) << r.body;
    json v = json::parse(r.body, nullptr, false);
    return v.is_object() ? v.value("ticket", "") : "";
  }

  // Runs the ws client on the channel; every printed event, parsed.
  std::vector<json> Channel(const json& steps, std::string path = "/api/events/channel") {
    // The Origin is sent with the upgrade request, because the channel route refuses a connection
    // without one.
    json headers = {{"Origin", origin_}};
    Command node({"node", testutil::SourceDir() + "/tests/peers/clients/ws_script.mjs",
                  "ws://" + addr_ + path, steps.dump(), headers.dump()});
    node.SetStdout(Stdio::Capture());
    node.SetStderr(Stdio::Capture());
    EXPECT_FALSE(node.Start());
    // A client that never finishes is a failure; what it printed until then is kept.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    Error waited = node.Wait(ctx);
    cancel();
    // After a timeout the client is still running. It is killed and waited for, so that its output
    // is complete before it is read below.
    if (waited) {
      node.Kill().IgnoreError();
      node.Wait(Background()).IgnoreError();
    }
    EXPECT_FALSE(waited) << waited.Message() << "\n" << node.CapturedStdout().substr(0, 4000);
    const std::string printed = node.CapturedStdout();
    std::vector<json> events;
    // Splits the output at newlines. A last line without a newline is kept too: for "a\nb" the
    // second pass finds no newline, takes "b" and empties the rest, which ends the loop.
    std::string_view rest = printed;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      events.push_back(json::parse(rest.substr(0, nl), nullptr, false));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return events;
  }

  // The frames the channel sent, in order.
  static std::vector<json> Frames(const std::vector<json>& events) {
    std::vector<json> out;
    for (const json& e : events) {
      // A frame is JSON text inside the data string of the client's own JSON event, so it needs a
      // second parse. Here parse may throw, which fails the test on a malformed frame.
      if (e.value("event", "") == "message") out.push_back(json::parse(e.value("data", "")));
    }
    return out;
  }
  // Returns the first close event, or a null value if there was none. Looking up "code" in that
  // null gives null again, so the comparison fails instead of crashing.
  static json CloseOf(const std::vector<json>& events) {
    for (const json& e : events) {
      if (e.value("event", "") == "close") return e;
    }
    return json();
  }

  // Starts one chat run whose answer is a known series of pieces; for two pieces the text is
  // "piece 0 ✓ piece 1 ✓ ". The check mark takes several bytes in UTF-8, so the comparisons cover
  // text beyond ASCII. The run is found again later by its op_id.
  void StartRun(const std::string& session, const std::string& op, int pieces) {
    testutil::OpenAIStream s;
    for (int i = 0; i < pieces; ++i) s.Content("piece " + std::to_string(i) + " ✓ ");
    // The answer is queued before the request is posted, so that it is there when the run asks the
    // model.
    fake_->Enqueue(s.Finish("stop").Done());
    Reply ack = Curl(
        {"-X", "POST", "-H", TokenHeader(), "-H", "X-Quelt-Chat-Ack: json", "--data-binary",
         json{{"message", "hi"}, {"session_id", session}, {"op_id", op}}.dump(), URL("/api/chat")});
    ASSERT_EQ(ack.status, 200) << ack.body;
  }

  // Members are destroyed in reverse order, so the server command goes first, then the fake model
  // it talks to, then the home directory it works in.
  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, ready_, addr_, origin_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<Command> cmd_;
};

// The parts depend on their order: the capacity check at the end counts the tickets that the table
// issued before it. A new row that expects status 200 changes that count.
TEST_F(EventsE2ETest, Tickets) {
  struct Case {
    const char* name;
    Strings args;
    int status;
    std::string code;  // for refusals
  } cases[] = {
      {"header token and origin", {"-H", TokenHeader(), "-H", "Origin: " + origin_}, 200, ""},
      {"no origin", {"-H", TokenHeader()}, 403, "origin_not_allowed"},
      {"token only in the query", {"-H", "Origin: " + origin_}, 401, "header_auth_required"},
      {"a refused origin", {"-H", TokenHeader(), "-H", "Origin: https://evil.example"}, 403, ""},
      {"a 2 KiB body",
       {"-H", TokenHeader(), "-H", "Origin: " + origin_, "--data-binary",
        "{\"epoch_only\":true," + std::string(2048, ' ') + "}"},
       200,
       ""},
      {"not JSON",
       {"-H", TokenHeader(), "-H", "Origin: " + origin_, "--data-binary", "{x"},
       200,
       ""},
  };
  // Both carry over from one row to the next: the instance id must stay the same, the ticket must
  // change.
  std::string instance, seen_ticket;
  for (Case& c : cases) {
    Strings args = {"-X", "POST"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The row is recognised by its name, so renaming it in the table also means changing this
    // text. The token goes into the URL here, because the row's own arguments leave out the
    // header.
    std::string query = std::string(c.name) == "token only in the query"
                            ? "?quelt_api_token=" + std::string(kToken)
                            : "";
    args.push_back(URL("/api/events/ticket") + query);
    Reply r = Curl(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    json v = json::parse(r.body, nullptr, false);
    if (c.status != 200) {
      // An empty code means that just the status is checked, as for the refused origin.
      if (!c.code.empty()) {
        EXPECT_EQ(v.is_object() ? v.value("code", "") : "", c.code) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(v.is_object()) << c.name << ": " << r.body;
    // The two rows that send a body also reach this point and get a full ticket, even the one
    // whose text mentions epoch_only.
    std::string ticket = v.value("ticket", "");
    // 48 hexadecimal digits stand for 24 bytes.
    EXPECT_EQ(ticket.size(), 48u) << c.name;
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_NE(ticket, seen_ticket);
    seen_ticket = ticket;
    EXPECT_EQ(v["sidecar_instance_id"].get<std::string>().size(), 48u);
    // One server process answers all rows, so its instance id may not change. The first successful
    // row has nothing to compare with.
    if (!instance.empty()) {
      EXPECT_EQ(v["sidecar_instance_id"], instance);
    }
    instance = v["sidecar_instance_id"];
    EXPECT_EQ(v["submission_epoch"].get<std::string>().size(), 48u);
    EXPECT_GT(v["submission_epoch_expires_at"].get<int64_t>(), 0);
    EXPECT_NE(r.headers.find("Cache-Control: no-store"), std::string::npos) << r.headers;
  }
  Reply epoch = Curl({"-X", "POST", "-H", TokenHeader(), "-H", "Origin: " + origin_,
                      "--data-binary", R"({"epoch_only":true})", URL("/api/events/ticket")});
  json v = json::parse(epoch.body, nullptr, false);
  ASSERT_TRUE(v.is_object()) << epoch.body;
  // A request for the epoch alone gets an empty ticket, and it does not count towards the capacity
  // below.
  EXPECT_EQ(v["ticket"], "");
  EXPECT_EQ(v["submission_epoch"].get<std::string>().size(), 48u);
  // The 65th live ticket of one identity is refused.
  int issued = 0, refused = 0;
  // With three tickets live, 61 more fit under the limit of 64, so 5 of the 66 requests are
  // refused.
  for (int i = 0; i < 66; ++i) {
    Reply r = Curl(
        {"-X", "POST", "-H", TokenHeader(), "-H", "Origin: " + origin_, URL("/api/events/ticket")});
    if (r.status == 200) ++issued;
    if (r.status == 429 && r.body.find("ticket_capacity") != std::string::npos) ++refused;
  }
  // Three tickets of the table above are still live.
  EXPECT_EQ(issued, 64 - 3);
  // A request that failed in some other way is in neither count, so the sum would fall short of 66
  // and this would fail.
  EXPECT_EQ(refused, 66 - issued);
}

// Two chat runs followed through one channel give exactly the route's SSE text over HTTP.
TEST_F(EventsE2ETest, ChatRunsThroughTheChannel) {
  StartRun("conv-a", "op-a", 40);
  StartRun("conv-b", "op-b", 30);
  // These reads do two jobs: curl returns when the stream ends, so the run is over by then, and
  // the body is the reference for the channel's text.
  Reply http_a = Curl({"-H", TokenHeader(), URL("/api/chat/events?op_id=op-a&after_sequence=0")});
  Reply http_b = Curl({"-H", TokenHeader(), URL("/api/chat/events?op_id=op-b&after_sequence=0")});
  ASSERT_EQ(http_a.status, 200);
  // Makes sure the reference holds a finished run; otherwise two texts cut short in the same place
  // could pass as equal.
  ASSERT_NE(http_a.body.find("\"done\""), std::string::npos) << http_a.body;

  std::string ticket = Ticket();
  // The lambda is called on the spot. Its result is the message as text, because a "send" step
  // holds the literal string to put on the socket, not a nested object.
  json sub = [](std::string id, std::string path) {
    return json{{"type", "subscribe"},
                {"subscription_id", id},
                {"source", {{"kind", "local"}, {"path", path}}}}
        .dump();
  }("a", "/api/chat/events?op_id=op-a&after_sequence=0");
  // Both subscriptions share one socket, with a ping sent while they may still be streaming. The
  // client closes after two end frames, one for each subscription.
  json steps = json::array(
      {{{"send", json{{"type", "auth"}, {"ticket", ticket}}.dump()}},
       {{"wait", 1}},
       {{"send", sub}},
       {{"send",
         json{{"type", "subscribe"},
              {"subscription_id", "b"},
              {"source",
               {{"kind", "local"}, {"path", "/api/chat/events?op_id=op-b&after_sequence=0"}}}}
             .dump()}},
       {{"send", R"({"type":"ping"})"}},
       {{"untilText", "\"type\":\"end\""}, {"count", 2}},
       {{"close", 1000}}});
  std::vector<json> frames = Frames(Channel(steps));
  ASSERT_FALSE(frames.empty());
  // The answer to the auth message must come before anything else on the channel.
  EXPECT_EQ(frames[0]["type"], "hello");
  EXPECT_EQ(frames[0]["protocol"], 1);
  EXPECT_EQ(frames[0]["sidecar_instance_id"].get<std::string>().size(), 48u);
  // Frames of the two subscriptions may be mixed on the socket, so text and frame types are
  // collected separately by subscription id.
  std::map<std::string, std::string> text;
  std::map<std::string, std::vector<std::string>> types;
  bool pong = false;
  for (const json& f : frames) {
    if (f["type"] == "pong") pong = true;
    // Frames about the channel itself, such as hello and pong, carry no subscription id.
    if (!f.contains("subscription_id")) continue;
    std::string id = f["subscription_id"];
    types[id].push_back(f["type"]);
    if (f["type"] == "chunk") text[id] += f["data"].get<std::string>();
    if (f["type"] == "subscribed") {
      // The subscribed frame repeats the status and headers that the route would give over HTTP.
      EXPECT_EQ(f["status"], 200);
      EXPECT_EQ(f["headers"]["Content-Type"], "text/event-stream");
    }
  }
  EXPECT_TRUE(pong);
  EXPECT_EQ(text["a"], http_a.body);
  EXPECT_EQ(text["b"], http_b.body);
  for (const char* id : {"a", "b"}) {
    ASSERT_FALSE(types[id].empty()) << id;
    // The chunks must lie between these two frames. A frame that arrived after the end would
    // become the last entry and fail the check.
    EXPECT_EQ(types[id].front(), "subscribed") << id;
    EXPECT_EQ(types[id].back(), "end") << id;
  }

  // From a sequence on: only the lines after it.
  size_t second = http_a.body.find("\n\n");
  ASSERT_NE(second, std::string::npos);
  // The first event with its closing blank line, hence the 2 added for the two newlines.
  std::string first_line = http_a.body.substr(0, second + 2);
  // Parsing starts at the first brace, which skips the SSE field name in front of the JSON.
  json first = json::parse(first_line.substr(first_line.find('{')), nullptr, false);
  ASSERT_TRUE(first.contains("sequence")) << first_line;
  std::string after = std::to_string(first["sequence"].get<int64_t>());
  // This is a second connection, so it takes a new ticket; the first one is used up.
  frames = Frames(Channel(json::array(
      {{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
       {{"wait", 1}},
       {{"send", json{{"type", "subscribe"},
                      {"subscription_id", "a2"},
                      {"source",
                       {{"kind", "local"},
                        {"path", "/api/chat/events?op_id=op-a&after_sequence=" + after}}}}
                     .dump()}},
       {{"untilText", "\"type\":\"end\""}},
       {{"close", 1000}}})));
  std::string rest;
  for (const json& f : frames) {
    if (f["type"] == "chunk") rest += f["data"].get<std::string>();
  }
  // The sequence given is exclusive. If the first event has sequence 1, then after_sequence=1 must
  // give exactly the bytes behind that event, with nothing repeated.
  EXPECT_EQ(rest, http_a.body.substr(second + 2));
}

// A client that stops reading while two long runs stream: each subscription ends with the whole
// run or with one gap frame, and after a gap a new subscription from the last whole line
// received gives the rest. Whether a gap happens depends on the machine; both ends are checked.
TEST_F(EventsE2ETest, AClientThatStopsReadingResynchronises) {
  // 400 pieces of 2000 bytes make about 800 KB of text in each run, enough to fall behind while
  // the client is not reading. The index in front of a piece makes it unique, so a lost or
  // repeated piece shows up in the comparison.
  const std::string piece(2000, 'x');
  for (const char* run : {"a", "b"}) {
    testutil::OpenAIStream s;
    // Paced like a fast model: the journal's recorder keeps up with a model, not with a burst of
    // hundreds of deltas at once.
    for (int i = 0; i < 400; ++i) {
      s.Content(std::to_string(i) + piece, std::chrono::milliseconds(2));
    }
    fake_->Enqueue(s.Finish("stop").Done());
    Reply ack =
        Curl({"-X", "POST", "-H", TokenHeader(), "-H", "X-Quelt-Chat-Ack: json", "--data-binary",
              json{{"message", "hi"},
                   {"session_id", std::string("conv-") + run},
                   {"op_id", std::string("op-") + run}}
                  .dump(),
              URL("/api/chat")});
    ASSERT_EQ(ack.status, 200) << ack.body;
  }
  // The position is a parameter, because the same message is used both for the first read from 0
  // and for resuming after a gap.
  auto subscribe = [](const std::string& id, const std::string& op, const std::string& after) {
    return json{{"type", "subscribe"},
                {"subscription_id", id},
                {"source",
                 {{"kind", "local"},
                  {"path", "/api/chat/events?op_id=" + op + "&after_sequence=" + after}}}}
        .dump();
  };
  // The client subscribes first and then stops reading for three seconds, so the frames pile up on
  // the server's side. After that it reads on until both subscriptions are over, whichever way
  // each of them ends.
  json steps =
      json::array({{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
                   {{"wait", 1}},
                   {{"send", subscribe("a", "op-a", "0")}},
                   {{"send", subscribe("b", "op-b", "0")}},
                   {{"pause", true}},
                   {{"sleep", 3000}},
                   {{"resume", true}},
                   {{"untilTextAny", {"\"type\":\"end\"", "\"type\":\"gap\""}}, {"count", 2}},
                   {{"close", 1000}}});
  std::vector<json> frames = Frames(Channel(steps));
  std::map<std::string, std::string> text;
  // The last frame of a subscription tells how it ended: "end" for a complete run, "gap" for one
  // that was cut off.
  std::map<std::string, json> last;
  for (const json& f : frames) {
    if (!f.contains("subscription_id")) continue;
    const std::string id = f["subscription_id"];
    if (f["type"] == "chunk") text[id] += f["data"].get<std::string>();
    last[id] = f;
  }
  for (const char* id : {"a", "b"}) {
    const std::string op = std::string("op-") + id;
    // Read after the channel session, as the reference for either outcome.
    Reply http =
        Curl({"-H", TokenHeader(), URL("/api/chat/events?op_id=" + op + "&after_sequence=0")});
    ASSERT_EQ(http.status, 200);
    ASSERT_NE(http.body.find("\"done\""), std::string::npos) << id << http.body.substr(0, 500);
    const json& end = last[id];
    ASSERT_TRUE(end.is_object()) << id;
    if (end["type"] == "end") {
      // No gap: the chunks alone must make up the whole run, in spite of the pause.
      EXPECT_EQ(text[id], http.body) << id;
      continue;
    }
    ASSERT_EQ(end["type"], "gap") << end.dump();
    EXPECT_EQ(end["status"], 409);
    EXPECT_EQ(end["code"], "delivery_backpressure");
    EXPECT_EQ(end["message"], "Event delivery fell behind; resynchronize this subscription");
    // The whole lines received, and the sequence of the last of them.
    std::string whole = text[id].substr(0, text[id].rfind("\n\n") + 2);
    // Stays 0, the start of the run, when no whole event arrived before the gap.
    std::string after = "0";
    // If the text had no blank line, rfind gave npos, and npos + 2 wraps round to 1. The prefix
    // then has at most one character, so this condition sends it to the else branch.
    if (whole.size() > 2) {
      // Finds the separator before the last event by starting the search left of the final one. In
      // "data: 1\n\ndata: 2\n\n", 18 characters long, the search starts at 15 and finds 7, so the
      // last event begins at 9. With a single event nothing is found and the line begins at 0.
      const size_t start = whole.rfind("\n\n", whole.size() - 3);
      const std::string line = whole.substr(start == std::string::npos ? 0 : start + 2);
      json event = json::parse(line.substr(line.find('{')), nullptr, false);
      ASSERT_TRUE(event.contains("sequence")) << line.substr(0, 200);
      after = std::to_string(event["sequence"].get<int64_t>());
    } else {
      // Drops a leftover single character, since the new subscription sends the run from its
      // beginning.
      whole.clear();
    }
    std::vector<json> more =
        Frames(Channel(json::array({{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
                                    {{"wait", 1}},
                                    {{"send", subscribe("again", op, after)}},
                                    {{"untilText", "\"type\":\"end\""}},
                                    {{"close", 1000}}})));
    std::string rest;
    for (const json& f : more) {
      if (f["type"] == "chunk") rest += f["data"].get<std::string>();
    }
    // The part of an event that was cut off by the gap is not in whole. The new subscription sends
    // that event again in full, so the two texts join without a hole or a repeat.
    EXPECT_EQ(whole + rest, http.body) << id;
  }
}

// Goes through the refusals in the order in which a connection meets them: the HTTP request, the
// first message, the ticket and then single subscriptions. The first three end the connection,
// while a refused subscription does not.
TEST_F(EventsE2ETest, RefusalsAndCloses) {
  // Before the upgrade.
  Reply query = Curl({"-H", "Origin: " + origin_, URL("/api/events/channel?x=1")});
  // The Origin is the accepted one here, so the query string alone causes the refusal.
  EXPECT_EQ(query.status, 400);
  EXPECT_NE(query.body.find("query_not_allowed"), std::string::npos) << query.body;
  Reply no_origin = Curl({URL("/api/events/channel")});
  EXPECT_EQ(no_origin.status, 403);

  // A first message other than "auth".
  std::vector<json> events = Channel(json::array({{{"send", R"({"type":"ping"})"}}}));
  // There must be no hello before the close. Code 1008 is the WebSocket status for a policy
  // violation.
  EXPECT_TRUE(Frames(events).empty());
  EXPECT_EQ(CloseOf(events)["code"], 1008);
  EXPECT_EQ(CloseOf(events)["reason"], "authentication required");

  // A ticket presented twice.
  std::string ticket = Ticket();
  // The same steps run twice with the same ticket. The first run has to succeed, or the second
  // would not show that the ticket was used up.
  json auth = json::array({{{"send", json{{"type", "auth"}, {"ticket", ticket}}.dump()}},
                           {{"wait", 1}},
                           {{"close", 1000}}});
  EXPECT_EQ(Frames(Channel(auth)).at(0)["type"], "hello");
  events = Channel(auth);
  EXPECT_EQ(CloseOf(events)["code"], 1008);
  EXPECT_EQ(CloseOf(events)["reason"], "invalid ticket");

  // Subscription refusals leave the channel open.
  auto subscribe = [](std::string id, json source) {
    // Returns a whole step for the client script, unlike the lambdas of the same name that return
    // the message text.
    return json{
        {"send", json{{"type", "subscribe"}, {"subscription_id", id}, {"source", source}}.dump()}};
  };
  // This source is valid, so the first two subscriptions below can fail only because of their ids:
  // one contains a slash, the other is 161 characters long.
  json local = {{"kind", "local"}, {"path", "/api/background/events"}};
  json steps = json::array(
      {{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
       {{"wait", 1}},
       subscribe("a/b", local),
       subscribe(std::string(161, 'a'), local),
       subscribe("q", {{"kind", "local"}, {"path", "/api/chat/events?op_id=a&x=1"}}),
       subscribe("dots", {{"kind", "local"}, {"path", "/api/chat/../chat/events"}}),
       subscribe("nodev", {{"kind", "remote"}, {"path", "/api/chat/events"}}),
       subscribe("relay", {{"kind", "remote"}, {"path", "/api/chat/events"}, {"device_id", "d1"}}),
       subscribe("ssh", {{"kind", "remote"}, {"path", "/api/chat/events"}, {"device_id", "ssh:h"}}),
       subscribe("odd", {{"kind", "other"}, {"path", "/api/chat/events"}}),
       {{"untilText", "\"subscription_id\":\"odd\""}},
       // Sources end in their own tasks, in any order: wait for each one's last frame.
       {{"untilText", R"("subscription_id":"q","status":400)"}},
       {{"untilText", R"("subscription_id":"dots","status":400)"}},
       {{"untilText", R"("subscription_id":"nodev","status":400)"}},
       {{"untilText", R"({"type":"end","subscription_id":"relay"})"}},
       {{"untilText", R"("subscription_id":"ssh","status":403)"}},
       {{"send", R"({"type":"ping"})"}},
       {{"untilText", "pong"}},
       {{"close", 1000}}});
  std::vector<json> frames = Frames(Channel(steps));
  // Keeps the last frame of each id. For a refusal that is the error frame; for "relay", which is
  // accepted, it is the end frame.
  std::map<std::string, json> last;
  std::map<std::string, std::string> body;
  bool pong = false;
  for (const json& f : frames) {
    if (f["type"] == "pong") pong = true;
    if (!f.contains("subscription_id")) continue;
    last[f["subscription_id"]] = f;
    if (f["type"] == "chunk") body[f["subscription_id"]] += f["data"].get<std::string>();
  }
  // The ping was sent after the refusals had arrived, so its answer shows that the channel
  // outlived them.
  EXPECT_TRUE(pong);
  // An empty code and a status of 0 mean that the frame has no such field, because the lookups
  // below fall back to these values. That is how the end frame of "relay" is matched.
  struct Want {
    std::string id, type, code;
    int status;
  } wants[] = {
      {"a/b", "error", "invalid_subscription", 400},
      {std::string(161, 'a'), "error", "invalid_subscription", 400},
      {"q", "error", "source_not_allowed", 400},
      {"dots", "error", "source_not_allowed", 400},
      {"nodev", "error", "device_required", 400},
      {"relay", "end", "", 0},
      {"ssh", "error", "submission_scope_changed", 403},
      {"odd", "error", "source_not_allowed", 400},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(last.contains(w.id)) << w.id;
    EXPECT_EQ(last[w.id]["type"], w.type) << w.id;
    EXPECT_EQ(last[w.id].value("code", ""), w.code) << w.id;
    EXPECT_EQ(last[w.id].value("status", 0), w.status) << w.id;
  }
  // Without an account login the relay's stream says so.
  EXPECT_NE(body["relay"].find("event: error"), std::string::npos) << body["relay"];
}

// Eight open channels are the most: a ninth is refused before the upgrade, and a channel holds at
// most 32 subscriptions.
TEST_F(EventsE2ETest, ChannelAndSubscriptionCapacity) {
  // Holds the clients, and with them their channels, until the ninth connection has been tried.
  std::vector<std::unique_ptr<Command>> open;
  for (int i = 0; i < 8; ++i) {
    // The text "never sent" does not arrive, so the client keeps waiting and its channel stays
    // open.
    json steps = json::array({{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
                              {{"untilText", "never sent"}}});
    if (i == 0) {
      // The first channel also fills its subscriptions with background event streams, which
      // stay open.
      for (int k = 0; k < 33; ++k) {
        steps.insert(
            steps.end() - 1,
            json{{"send", json{{"type", "subscribe"},
                               {"subscription_id", "bg" + std::to_string(k)},
                               {"source", {{"kind", "local"}, {"path", "/api/background/events"}}}}
                              .dump()}});
      }
      // The refusal has to arrive before bg0 is given up, so that the later success can be put
      // down to the freed place.
      steps.insert(steps.end() - 1, json{{"untilText", "subscription_capacity"}});
      steps.insert(steps.end() - 1,
                   json{{"send", R"({"type":"unsubscribe","subscription_id":"bg0"})"}});
      steps.insert(
          steps.end() - 1,
          json{{"send", json{{"type", "subscribe"},
                             {"subscription_id", "again"},
                             {"source", {{"kind", "local"}, {"path", "/api/background/events"}}}}
                            .dump()}});
      steps.insert(steps.end() - 1, json{{"untilText", "\"subscription_id\":\"again\""}});
    }
    json headers = {{"Origin", origin_}};
    auto node = std::make_unique<Command>(
        Strings{"node", testutil::SourceDir() + "/tests/peers/clients/ws_script.mjs",
                "ws://" + addr_ + "/api/events/channel", steps.dump(), headers.dump()});
    // Channel cannot be used here, because it waits for the client to exit. A pipe lets the test
    // read while the client goes on running.
    node->SetStdout(Stdio::Piped());
    node->SetStderr(Stdio::Null());
    ASSERT_FALSE(node->Start());
    std::string text;
    // A frame is printed as a string inside another JSON object, so its quotes come out with a
    // backslash in front. The first client has to get through its subscription steps; for the
    // others the greeting is enough.
    std::string want = i == 0 ? "\\\"subscription_id\\\":\\\"again\\\"" : "hello";
    char buf[4096];
    // Searches all the text read so far, because the marker may be split between two reads. A read
    // of 0 bytes means that the client has ended.
    while (text.find(want) == std::string::npos) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
      auto n = node->Stdout()->Read(ctx, buf);
      cancel();
      ASSERT_TRUE(n.ok() && *n > 0) << text;
      text.append(buf, *n);
    }
    if (i == 0) {
      // The 33rd is refused; after an unsubscribe a new one is accepted.
      EXPECT_NE(text.find("subscription_capacity"), std::string::npos);
      EXPECT_NE(text.find("\\\"status\\\":429"), std::string::npos);
      // Goes back from the id to the type in front of it in the same frame. The 20 characters are
      // enough to show an error: the escaped key with its colon takes 9, and the value up to the
      // end of "error" takes 7 more.
      size_t again = text.find("\\\"subscription_id\\\":\\\"again\\\"");
      EXPECT_EQ(text.substr(text.rfind("\\\"type\\\":", again), 20).find("error"),
                std::string::npos)
          << text;
    }
    // The client is kept once its greeting or its last subscription was seen, so its channel is
    // open before the next one connects.
    open.push_back(std::move(node));
  }
  // No steps are needed: the refusal is an ordinary HTTP response with status 429, which the
  // client reports as "unexpected" instead of opening a socket.
  std::vector<json> ninth = Channel(json::array());
  ASSERT_FALSE(ninth.empty());
  EXPECT_EQ(ninth[0]["event"], "unexpected");
  EXPECT_EQ(ninth[0]["status"], 429);
  EXPECT_NE(ninth[0].value("body", "").find("channel_capacity"), std::string::npos);
  // The clients would wait for their text for ever, so they have to be killed.
  for (auto& node : open) (void)node->Kill();
}

// Signing in to an account in the same home changes the identity: the open channel is closed.
TEST_F(EventsE2ETest, AccountLoginClosesTheChannel) {
  // As in the capacity test, the client waits for a text that does not come, so the close has to
  // be the server's doing.
  json steps = json::array({{{"send", json{{"type", "auth"}, {"ticket", Ticket()}}.dump()}},
                            {{"untilText", "never sent"}}});
  json headers = {{"Origin", origin_}};
  Command node({"node", testutil::SourceDir() + "/tests/peers/clients/ws_script.mjs",
                "ws://" + addr_ + "/api/events/channel", steps.dump(), headers.dump()});
  node.SetStdout(Stdio::Piped());
  node.SetStderr(Stdio::Null());
  ASSERT_FALSE(node.Start());
  std::string text;
  // Reads until the text appears anywhere in the output collected so far, including what an
  // earlier call read. Gives false on an error, at the end of the output or after a minute without
  // data.
  auto read_until = [&](std::string_view want) {
    char buf[4096];
    while (text.find(want) == std::string::npos) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
      auto n = node.Stdout()->Read(ctx, buf);
      cancel();
      if (!n.ok() || *n == 0) return false;
      text.append(buf, *n);
    }
    return true;
  };
  // The channel must be open before the login starts, or there would be no identity change for it
  // to see.
  ASSERT_TRUE(read_until("hello")) << text;

  Command login(Strings{QUELT_BINARY, "login"});
  // The login has the same QUELT_HOME as the server, and this shared directory is what links the
  // two processes. The API token is not passed on.
  login.SetEnv({"QUELT_HOME=" + home_, "HOME=" + root_->Path(), "PATH=/usr/local/bin:/usr/bin:/bin",
                "LANG=en_US.UTF-8"});
  login.SetStdin(Stdio::Piped());
  login.SetStdout(Stdio::Null());
  login.SetStderr(Stdio::Null());
  ASSERT_FALSE(login.Start());
  // One limit of a minute covers writing the credentials and waiting for the exit.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  // The credentials are one line of JSON. The newline has its own literal, because \n would not be
  // an escape inside a raw string.
  EXPECT_FALSE(login.Stdin()->Write(
      ctx, R"({"version":1,"username":"alice","token":"tok-alice","source":"t"})"
           "\n"));
  EXPECT_FALSE(login.Stdin()->Close());
  EXPECT_FALSE(login.Wait(ctx));
  cancel();
  // A login that failed would leave the identity as it was, so success is required before waiting
  // for the close.
  ASSERT_TRUE(login.Status() && login.Status()->code == 0);

  // The server is another process and notices the change in its own time, so the test waits for
  // the event instead of looking once.
  ASSERT_TRUE(read_until("\"close\"")) << text;
  // The quotes have no backslashes here, because the close is an event of the client itself and
  // not a frame inside a string.
  EXPECT_NE(text.find(R"({"event":"close","code":1008,"reason":"identity changed"})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace quelt::cmdquelt
