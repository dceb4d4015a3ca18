// Terminals through the real `quelt serve`: the terminal WebSocket driven by npm ws, and the
// terminal session HTTP API driven by curl, each with a real bash in a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The server gets this token in its environment, and the WebSocket, curl and stream helpers all
// send it back in a request header.
constexpr std::string_view kToken = "tok-term";

// Each test runs against its own server process, with a private temporary root and a fake model
// API. The server picks its port, so helpers can build their addresses only after SetUp has read
// addr_ from the ready file.
class TerminalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The WebSocket tests run a node script that needs this package, so a machine without it fails
    // here with a hint and not later with a script error.
    ASSERT_EQ(access((testutil::SourceDir() + "/tests/peers/node_modules/ws").c_str(), R_OK), 0)
        << "run scripts/setup.sh";
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    ready_ = root_->Join("ready.json");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    // A path that exists but is a regular file, for the cases where the working directory is
    // refused.
    ASSERT_FALSE(WriteFile(root_->Join("file.txt"), "x"));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    cmd_ = std::make_unique<Command>(Strings{QUELT_BINARY, "serve"});
    // TERM and COLORTERM start with values the terminal must replace; the WebSocket test checks
    // that the shell sees the new ones. Port 0 lets the system choose a free port, so servers
    // don't collide. The gateway and manifest addresses stay on the loopback interface.
    cmd_->SetEnv({"QUELT_HOME=" + home_, "HOME=" + root_->Path(), "SHELL=/bin/bash",
                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "TERM=dumb",
                  "COLORTERM=old", "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                  "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                  "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                  "QUELT_API_TOKEN=" + std::string(kToken), "QUELT_READY_FILE=" + ready_});
    cmd_->SetDir(cwd_);
    cmd_->SetStdout(Stdio::Null());
    cmd_->SetStderr(Stdio::Null());
    ASSERT_FALSE(cmd_->Start());
    // Waits at most 1200 times 50 ms, one minute. A file that is missing, or caught half written,
    // leaves addr_ empty and is simply read again.
    for (int i = 0; i < 1200 && addr_.empty(); ++i) {
      if (auto text = ReadFile(ready_); text.ok()) {
        // With exceptions off, bad JSON yields a discarded value, which is not an object and so
        // fails the next test.
        json ready = json::parse(*text, nullptr, false);
        if (ready.is_object()) addr_ = ready.value("addr", "");
      }
      if (addr_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(addr_.empty()) << "no ready file";
  }
  // Runs even when SetUp stopped early, when cmd_ may still be null or the process not started;
  // hence the check and the ignored result.
  void TearDown() override {
    if (cmd_) (void)cmd_->Kill();
  }

  // Runs one scripted WebSocket conversation to its end and returns what the client saw, in order.
  // The node script takes the address, the steps and the headers as arguments and prints one JSON
  // event per line. An empty origin sends no Origin header.
  std::vector<json> WS(const std::string& query, const json& steps, std::string origin = "") {
    json headers = {{"X-Quelt-API-Token", kToken}};
    if (!origin.empty()) headers["Origin"] = origin;
    Command node({"node", testutil::SourceDir() + "/tests/peers/clients/ws_script.mjs",
                  "ws://" + addr_ + "/api/terminal/ws" + query, steps.dump(), headers.dump()});
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    auto out = node.Output(ctx);
    cancel();
    EXPECT_TRUE(out.ok()) << out.err().Message();
    std::vector<json> events;
    if (!out.ok()) return events;
    std::string_view rest = *out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      events.push_back(json::parse(rest.substr(0, nl), nullptr, false));
      // A last line without a line feed is taken whole, and removing all that is left then ends
      // the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return events;
  }

  // The status stays 0 when curl itself fails, which no expected HTTP status equals.
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Sends one request and waits for the reply. curl writes the body to a file and only the status
  // code to its standard output, so the two can't mix. Every call reuses the same body file, so
  // the body is read before returning.
  Reply Curl(Strings args, bool remote = true) {
    std::string body = root_->Join("body.txt");
    Strings argv = {"curl", "-s",           "-o", body,
                    "-w",   "%{http_code}", "-H", "X-Quelt-API-Token: " + std::string(kToken)};
    // Leaving this header out is how the tests reach the 403 refusals. It is upper case here and
    // lower case in OpenStream, so both spellings are exercised.
    if (remote) argv.insert(argv.end(), {"-H", "X-Quelt-Remote-Control: TRUE"});
    for (std::string& a : args) argv.push_back(std::move(a));
    Command curl(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    auto out = curl.Output(ctx);
    cancel();
    Reply r;
    if (out.ok()) r.status = std::atoi(out->c_str());
    r.body = ReadFile(body).value_or("");
    return r;
  }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }

  // A stream of a session read as it comes, through curl.
  struct Stream {
    std::unique_ptr<Command> curl;
    std::string text;
    // Reads until the events so far contain want; false at the end of the stream.
    bool ReadUntil(std::string_view want) {
      char buf[4096];
      // The search covers everything received so far, so a marker split over two reads is still
      // found, and one that came earlier returns at once without reading.
      while (text.find(want) == std::string::npos) {
        // The minute applies to each read, not to the whole wait, so a stream that keeps sending
        // is not cut off.
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
        auto n = curl->Stdout()->Read(ctx, buf);
        cancel();
        if (!n.ok() || *n == 0) return false;
        text.append(buf, *n);
      }
      return true;
    }
    // Reads until the terminal output so far contains want; false at the end of the stream.
    bool ReadOutputUntil(std::string_view want) {
      char buf[4096];
      // The raw text holds base64, in which the wanted words can't be searched for, so each round
      // compares the decoded output.
      while (Output().find(want) == std::string::npos) {
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
        auto n = curl->Stdout()->Read(ctx, buf);
        cancel();
        if (!n.ok() || *n == 0) return false;
        text.append(buf, *n);
      }
      return true;
    }
    // The terminal output the "output" events carried.
    std::string Output() const {
      // Decodes all events again from the start on each call. For example "event: output\ndata:
      // aGk=\n" adds "hi". Each event is decoded on its own, since padding may end any of them.
      std::string out;
      const std::string_view mark = "event: output\ndata: ";
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        at += mark.size();
        size_t nl = text.find('\n', at);
        // The last event has only partly arrived; it is left out now and picked up by a later call
        // once its line is complete.
        if (nl == std::string::npos) break;
        out += base64::StdEncoding.DecodeString(text.substr(at, nl - at)).value_or("");
      }
      return out;
    }
  };
  // Starts curl and returns while it is still running; the Stream owns the process. The -N option
  // stops curl from buffering its output, without which ReadUntil could wait for events that have
  // already arrived.
  Stream OpenStream(const std::string& id) {
    Stream s;
    s.curl = std::make_unique<Command>(
        Strings{"curl", "-s", "-N", "-H", "X-Quelt-API-Token: " + std::string(kToken), "-H",
                "X-Quelt-Remote-Control: true", URL("/api/terminal/sessions/" + id + "/stream")});
    s.curl->SetStdout(Stdio::Piped());
    s.curl->SetStderr(Stdio::Null());
    EXPECT_FALSE(s.curl->Start());
    return s;
  }
  // Opens a session in cwd_ and returns its id, or an empty string if the reply object has none.
  // It returns a value, so it can't use the ASSERT macros.
  std::string Create() {
    Reply r = Curl({"-d", json{{"cwd", cwd_}}.dump(), URL("/api/terminal/sessions")});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // Types data into the session's shell. A line feed at the end acts as the Enter key; without it
  // bash only holds the text.
  Reply Input(const std::string& id, const std::string& data) {
    return Curl(
        {"-d", json{{"data", data}}.dump(), URL("/api/terminal/sessions/" + id + "/input")});
  }

  // Members are destroyed in reverse order, so the server's handle goes before the fake API and
  // the temporary directory the server uses.
  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, ready_, addr_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<Command> cmd_;
};

// Joins the payloads of one kind of frame: binary ones carry terminal bytes, which the script
// reports as base64, and text ones carry control messages. Joining matters because shell output
// may be split between frames at any point.
std::string Messages(const std::vector<json>& events, bool binary) {
  std::string out;
  for (const json& e : events) {
    if (e.value("event", "") != "message" || e.value("binary", false) != binary) continue;
    std::string data = e["data"];
    out += binary ? base64::StdEncoding.DecodeString(data).value_or("") : data + "\n";
  }
  return out;
}

TEST_F(TerminalE2ETest, WebSocketRunsBashAndClosesNormallyOnExit) {
  // The terminal echoes what is typed, so each command prints something its own text lacks:
  // "hi-42" appears only once bash has worked out 40+2. The raw strings keep \n as a JSON escape.
  // The bad message and the resize to zero rows must change nothing, so "stty size", which prints
  // rows first, still gives "24 80". T=111 means one TERM entry in all, and the expected TERM and
  // COLORTERM values once each.
  auto events = WS("?cwd=" + cwd_ + "&terminal_protocol=1&cols=100&rows=40",
                   json::array({{{"wait", 1}},
                                {{"send", R"({"type":"input","data":"echo hi-$((40+2))\n"})"}},
                                {{"until", "hi-42"}},
                                {{"send", "not json"}},
                                {{"send", R"({"type":"resize","cols":80,"rows":24})"}},
                                {{"send", R"({"type":"resize","cols":50,"rows":0})"}},
                                {{"send", R"({"type":"input","data":"stty size\n"})"}},
                                {{"until", "24 80"}},
                                {{"send", R"({"type":"input","data":"echo T=$(env | grep -c )"
                                          R"('^TERM=')$(env | grep -c '^TERM=xterm-256color$'))"
                                          R"($(env | grep -c '^COLORTERM=truecolor$')\n"})"}},
                                {{"until", "T=111"}},
                                {{"send", R"({"type":"input","data":"exit\n"})"}}}));
  // Guards the indexing below, which needs a second event and a separate last one.
  ASSERT_GE(events.size(), 3u);
  ASSERT_EQ(events[1].value("event", ""), "message");
  // The ready notice is a text frame, which keeps it apart from shell output in binary frames.
  EXPECT_EQ(events[1]["binary"], false);
  EXPECT_EQ(events[1]["data"], R"({"type":"terminal_ready"})");
  std::string out = Messages(events, true);
  EXPECT_THAT(out, HasSubstr("hi-42"));
  EXPECT_THAT(out, HasSubstr("24 80"));
  EXPECT_THAT(out, HasSubstr("T=111"));
  EXPECT_EQ(events.back().value("event", ""), "close");
  // 1000 is the WebSocket code for a normal closure; the default 0 makes a close without a code
  // fail.
  EXPECT_EQ(events.back().value("code", 0), 1000);
}

TEST_F(TerminalE2ETest, WebSocketRefusalsAndAnOversizedMessage) {
  // The first case has both a foreign origin and a missing directory and expects 403, so the
  // origin must be checked first. "%20" decodes to a space, and a blank path counts as none given.
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string origin = "";
  } cases[] = {
      {"?cwd=" + root_->Join("missing"), 403, "origin not allowed\n", "http://evil.example"},
      {"", 400, "cwd is required\n"},
      {"?cwd=%20", 400, "cwd is required\n"},
      {"?cwd=" + root_->Join("file.txt"), 400, "cwd is not a directory\n"},
      {"?cwd=" + root_->Join("missing"), 400, "cwd is not a directory\n"},
  };
  for (const Case& c : cases) {
    auto events = WS(c.query, json::array(), c.origin);
    // A refused handshake gives a plain HTTP answer, so one "unexpected" event is all the client
    // may see, with no open or close.
    ASSERT_EQ(events.size(), 1u) << c.query;
    EXPECT_EQ(events[0]["event"], "unexpected");
    EXPECT_EQ(events[0]["status"], c.status);
    EXPECT_EQ(events[0]["body"], c.body);
  }
  // One message over 32,768 bytes ends the terminal.
  auto events =
      WS("?cwd=" + cwd_, json::array({{{"send", R"({"type":"input","data":"echo ok-$((1+1))\n"})"}},
                                      {{"until", "ok-2"}},
                                      {{"send", std::string(40000, 'x')}}}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "close");
  // 1009 is the WebSocket code for a message that is too big; 40,000 characters are sent. The
  // earlier wait for "ok-2" shows the terminal was working until then.
  EXPECT_EQ(events.back().value("code", 0), 1009);
}

TEST_F(TerminalE2ETest, SessionAPIStreamsAShellAndRefusesWhatItCannotDo) {
  // The gate and the refusals.
  EXPECT_EQ(Curl({"-d", "{}", URL("/api/terminal/sessions")}, false).status, 403);
  // Deleting an unknown session otherwise answers 200, as checked below, so 403 here shows that
  // the gate comes before the lookup.
  EXPECT_EQ(Curl({"-X", "DELETE", URL("/api/terminal/sessions/x")}, false).status, 403);
  Reply empty =
      Curl({"-H", "Content-Type: application/json", "-d", "", URL("/api/terminal/sessions")});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"invalid request body\"}\n");
  Reply managed =
      Curl({"-d", R"({"cwd":"/nonexistent","mode":"attach_v1"})", URL("/api/terminal/sessions")});
  // The directory doesn't exist either, so 409 and not 400 shows that the mode is judged first.
  EXPECT_EQ(managed.status, 409);
  EXPECT_EQ(managed.body, "{\"error\":\"managed terminal mode unavailable\"}\n");
  Reply file =
      Curl({"-d", json{{"cwd", root_->Join("file.txt")}}.dump(), URL("/api/terminal/sessions")});
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, "{\"error\":\"cwd is not a directory\"}\n");
  EXPECT_EQ(Input("terminal_000000000000", "x").status, 404);
  Reply del = Curl({"-X", "DELETE", URL("/api/terminal/sessions/terminal_000000000000")});
  // Deleting is idempotent: an unknown id is a success, while input to the same id is a 404.
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  Stream unknown = OpenStream("terminal_000000000000");
  // For an unknown session the stream reports the failure as an error event and then ends with
  // "done".
  ASSERT_TRUE(unknown.ReadUntil("event: done"));
  EXPECT_THAT(unknown.text, HasSubstr("event: error\ndata: terminal session not found\n"));

  // A shell: output, resize, input, and the end.
  std::string id = Create();
  // "terminal_" is 9 characters and 12 lower-case hex digits follow, 21 in all; the digit search
  // therefore starts at index 9.
  EXPECT_TRUE(id.size() == 21 && id.starts_with("terminal_") &&
              id.find_first_not_of("0123456789abcdef", 9) == std::string::npos)
      << id;
  Stream s = OpenStream(id);
  ASSERT_TRUE(s.ReadUntil("event: terminal_ready\n\n"));
  Reply resize =
      Curl({"-d", R"({"cols":90,"rows":33})", URL("/api/terminal/sessions/" + id + "/resize")});
  EXPECT_EQ(resize.status, 200);
  EXPECT_EQ(resize.body, "{\"ok\":true}\n");
  EXPECT_EQ(Input(id, "stty size; echo out-$((6*7))\n").body, "{\"ok\":true}\n");
  // "out-42" can't come from the echoed command, which holds 6*7. Since "stty size" runs before
  // it, the size is in the output by now.
  ASSERT_TRUE(s.ReadOutputUntil("out-42")) << s.text;
  EXPECT_THAT(s.Output(), HasSubstr("33 90"));
  EXPECT_EQ(Input(id, "exit\n").status, 200);
  ASSERT_TRUE(s.ReadUntil("event: done\n\n"));
  Reply after = Input(id, "echo late\n");
  // The test accepts either answer once the shell has ended, as it does not fix which one a late
  // input meets.
  EXPECT_TRUE(after.status == 404 || after.status == 502) << after.status << after.body;
}

TEST_F(TerminalE2ETest, ASecondStreamTakesTheSessionOver) {
  std::string id = Create();
  Stream first = OpenStream(id);
  ASSERT_TRUE(first.ReadUntil("event: terminal_ready\n\n"));
  Stream second = OpenStream(id);
  ASSERT_TRUE(second.ReadUntil("event: terminal_ready\n\n"));
  // The older stream must be told why it ended, not merely cut off.
  ASSERT_TRUE(first.ReadUntil("event: done\ndata: terminal stream taken over\n\n"));
  // The session stays, and what it prints now reaches the second stream only.
  EXPECT_EQ(Input(id, "echo after-$((2+3))\n").status, 200);
  ASSERT_TRUE(second.ReadOutputUntil("after-5")) << second.text;
  EXPECT_THAT(first.Output(), ::testing::Not(HasSubstr("after-5")));
  // The second stream's end closes the session.
  (void)second.curl->Kill();
  (void)second.curl->Wait(Background());
  // The server needs time to notice that the client is gone, so input is retried for about a
  // minute until the session is unknown.
  for (int i = 0; i < 1200 && Input(id, "x").status != 404; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Input(id, "x").status, 404);
}

}  // namespace
}  // namespace quelt::cmdquelt
