/*
 * Checks the app server's error replies, the parsing of conversation requests and the session log
 * archive. The table tests write into an in-memory recorder and compare the status with the whole
 * parsed body. The archive tests serve a temporary session directory over a loopback connection,
 * fetch it with curl and examine the saved file with unzip, zipinfo and stat, so these programs
 * must be installed. Each of them picks how log files are opened, which is how a read failure is
 * brought in.
 */
#include "frontend/appserver/conversation_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "frontend/appserver/conversation_files.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "net/server.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// Parses with exceptions turned off: a malformed body gives a discarded value, which equals no
// expected body, so the comparison fails instead of the test being aborted by a throw.
json::Value BodyOf(const net::ResponseRecorder& rec) {
  return json::Value::parse(rec.body(), nullptr, false);
}

TEST(RequestErrorsTest, RemoteProxyErrorReplies) {
  // The body is compared whole, so an additional or missing key fails a row just as a wrong value
  // does. Refusals carry only code and error; the transport failures also carry source, reason,
  // retryable, transport and stage.
  struct Case {
    std::string name;
    Error err;
    int status;
    json::Value body;
  } cases[] = {
      {"mirror refusal, no source",
       mirrorScopeChangedError(),
       403,
       {{"code", "REMOTE_MIRROR_SCOPE_CHANGED"},
        {"error", std::string(kMirrorScopeChangedMessage)}}},
      {"wrapped refusal keeps its status",
       Wrap(newRemoteProxyError(404, "session_not_found", "gone"), "lookup"),
       404,
       {{"code", "session_not_found"}, {"error", "gone"}}},
      {"refusal without message shows its code",
       newRemoteProxyError(409, "busy", ""),
       409,
       {{"code", "busy"}, {"error", "busy"}}},
      {"raw failure becomes a transport error",
       NewError("connect: refused"),
       502,
       {{"code", "remote_upstream_unavailable"},
        {"error", "暂时无法连接远程设备，请重试。"},
        {"source", "remote_transport"},
        {"reason", "upstream_unavailable"},
        {"retryable", true},
        {"transport", "remote"},
        {"stage", "send_request"}}},
      {"deadline",
       Wrap(DeadlineExceeded, "proxy"),
       504,
       {{"code", "remote_upstream_timeout"},
        {"error", "远程请求超时，请稍后重试。"},
        {"source", "remote_transport"},
        {"reason", "request_timeout"},
        {"retryable", true},
        {"transport", "remote"},
        {"stage", "send_request"}}},
      {"cut-off answer",
       ErrUnexpectedEOF,
       502,
       {{"code", "remote_upstream_unavailable"},
        {"error", "远程连接在数据接收完成前中断，请重试。"},
        {"source", "remote_transport"},
        {"reason", "response_incomplete"},
        {"retryable", true},
        {"transport", "remote"},
        {"stage", "send_request"}}},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder rec;
    writeRemoteProxyError(rec, c.err);
    EXPECT_EQ(rec.status(), c.status) << c.name;
    EXPECT_EQ(BodyOf(rec), c.body) << c.name;
    // writeMirrorError sends remote proxy errors the same way.
    net::ResponseRecorder mirror;
    writeMirrorError(mirror, c.err);
    // The lookup goes through wrapping, so the "lookup" row takes this branch as well. The three
    // failures that hold no remoteProxyError (raw, deadline, cut-off) get a plain 500 with their
    // own text from writeMirrorError, not the 502 or 504 above.
    if (As<remoteProxyError>(c.err)) {
      EXPECT_EQ(mirror.body(), rec.body()) << c.name;
    } else {
      EXPECT_EQ(mirror.status(), 500) << c.name;
      EXPECT_EQ(BodyOf(mirror), (json::Value{{"error", c.err.Message()}})) << c.name;
    }
  }
  // The text of the error itself: message, else cause, else code.
  auto e = std::make_shared<remoteProxyError>();
  // Message stays empty, so the cause text has to win over the code "c".
  e->Code = "c";
  e->Cause = NewError("cause text");
  EXPECT_EQ(Error(e).Message(), "cause text");
  // The cause must also be reachable by identity through the outer error, not just by its text.
  EXPECT_TRUE(Is(Error(e), e->Cause));
}

TEST(RequestErrorsTest, ProjectWorkspaceFailureCodes) {
  // The rows pair sentinel errors, one of them wrapped, with system errors told apart by errno:
  // ENOENT counts as a missing folder, EACCES as an inaccessible one. An error that matches
  // nothing falls back to PROJECT_BINDING_UNAVAILABLE.
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {errProjectBindingMissing, "PROJECT_BINDING_MISSING"},
      {Wrap(errProjectBindingConflict, "lookup"), "PROJECT_BINDING_CONFLICT"},
      {PathErr("stat", "/gone", ENOENT), "PROJECT_FOLDER_MISSING"},
      {errProjectNotDirectory, "PROJECT_FOLDER_MISSING"},
      {PathErr("open", "/secret", EACCES), "PROJECT_FOLDER_INACCESSIBLE"},
      {errProjectBindingUnavailable, "PROJECT_BINDING_UNAVAILABLE"},
      {NewError("project bindings disagree"), "PROJECT_BINDING_UNAVAILABLE"},  // identity only
  };
  for (const Case& c : cases) {
    auto [code, message] = projectWorkspaceFailure(c.err);
    EXPECT_EQ(code, c.code) << c.err.Message();
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(projectWorkspaceFailure(errProjectBindingMissing).second,
            "原项目关联已失效，历史仍可读取。请重新绑定项目后继续对话。");
}

// Returns null after recording a failure, because the ASSERT macros cannot be used in a function
// that returns a value. Callers have to check the pointer before using it.
std::shared_ptr<Server> LocalServer() {
  ServerOptions opts;
  opts.Env = testutil::MapEnv({});
  Result<std::shared_ptr<Server>> s = NewServer(nullptr, "", "", {std::move(opts)});
  EXPECT_TRUE(s.ok()) << s.err().Message();
  return s.ok() ? *s : nullptr;
}

TEST(RequestErrorsTest, SessionMetadataResultTable) {
  std::shared_ptr<Server> srv = LocalServer();
  ASSERT_TRUE(srv);
  // The message is a fixed "m", so a reply that mixes up error and code does not match its row.
  auto error_event = [](std::string code) {
    auto e = std::make_shared<protocol::EventError>();
    e->Code = std::move(code);
    e->Message = "m";
    return agent::EventPtr(e);
  };
  auto meta = std::make_shared<protocol::EventSessionMetadata>();
  meta->MutationID = "mut-1";
  meta->CommittedRevision = 7;
  // The number lies above 2^53, where a double no longer holds each integer: converted to one,
  // 12345678901234567 would become 12345678901234568. The bytes are JSON text, yet the reply must
  // carry them as a nested object, not as a string.
  meta->Metadata.bytes = R"({"title":"T","n":12345678901234567})";
  // An answer takes one of four ways: a failed request gives 503 with commit_unknown, an error
  // event gets its status from its code, the metadata event gives 200, and an event of another
  // type gives 500 without a code.
  struct Case {
    Result<agent::EventPtr> answer;
    int status;
    json::Value body;
  } cases[] = {
      {NewError("bus closed"), 503, {{"error", "bus closed"}, {"code", "commit_unknown"}}},
      {error_event("SESSION_BUSY"), 409, {{"error", "m"}, {"code", "SESSION_BUSY"}}},
      {error_event("session_deleted"), 404, {{"error", "m"}, {"code", "session_deleted"}}},
      {error_event("session_archived"), 409, {{"error", "m"}, {"code", "session_archived"}}},
      {error_event("session_not_found"), 404, {{"error", "m"}, {"code", "session_not_found"}}},
      {error_event("invalid_session_id"), 400, {{"error", "m"}, {"code", "invalid_session_id"}}},
      {error_event("session_not_archived"),
       409,
       {{"error", "m"}, {"code", "session_not_archived"}}},
      {error_event("metadata_update_failed"),
       500,
       {{"error", "m"}, {"code", "metadata_update_failed"}}},
      {agent::EventPtr(meta),
       200,
       {{"ok", true},
        {"metadata", {{"title", "T"}, {"n", 12345678901234567}}},
        {"mutation_id", "mut-1"},
        {"committed_revision", 7}}},
      {agent::EventPtr(std::make_shared<protocol::EventSessionGoalUpdate>()),
       500,
       {{"error", "unexpected metadata response"}}},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder rec;
    srv->writeSessionMetadataResult(rec, c.answer);
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    EXPECT_EQ(BodyOf(rec), c.body) << rec.body();
  }
  // Outside web mode a request error is the body as given.
  net::ResponseRecorder rec;
  srv->writeRequestError(rec, 409, NewError("x"), json::Value{{"error", "x"}, {"code", ""}});
  EXPECT_EQ(rec.status(), 409);
  EXPECT_EQ(BodyOf(rec), (json::Value{{"error", "x"}, {"code", ""}}));
}

TEST(ConversationRoutesTest, SessionIDAndWindowOfTheRequest) {
  // An empty path_value stands for a request without one, so the id has to come from the target.
  // In "/api/sessions" nothing follows the segment, which gives an empty id.
  struct Case {
    std::string target, path_value, id;
  } ids[] = {
      {"/api/sessions/s1/messages", "s1", "s1"},
      {"/api/sessions/s2/messages", "", "s2"},
      {"/x/sessions/s3", "", "s3"},
      {"/api/sessions", "", ""},
  };
  for (const Case& c : ids) {
    auto req = net::NewRequest("GET", c.target);
    ASSERT_TRUE(req.ok());
    if (!c.path_value.empty()) (*req)->SetPathValue("sessionId", c.path_value);
    EXPECT_EQ(sessionIDFromPath(**req), c.id) << c.target;
  }
  // An absent or unreadable offset must stay distinguishable from 0, hence the optional. A limit
  // of 1000 is cut to 500, while the offset -2 comes through unchanged.
  struct Window {
    std::string query;
    std::optional<int64_t> offset;
    int64_t limit;
  } windows[] = {
      {"", std::nullopt, 0},
      {"?offset=7&limit=3", 7, 3},
      {"?offset=x&limit=y", std::nullopt, 0},
      {"?limit=1000", std::nullopt, 500},
      {"?offset=-2", -2, 0},
  };
  for (const Window& c : windows) {
    auto req = net::NewRequest("GET", "/api/sessions/s/messages" + c.query);
    ASSERT_TRUE(req.ok());
    protocol::MessageWindowRequest got = parseMessageWindowRequest(**req);
    EXPECT_EQ(got.Offset, c.offset) << c.query;
    EXPECT_EQ(got.Limit, c.limit) << c.query;
  }
}

// The log archive over a real connection: whole when every file reads, and an incomplete
// transfer that unzip refuses when a file fails halfway.
class LogArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    dir_ = home_->Join("s1");
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means success.
    ASSERT_FALSE(MkdirAll(dir_, 0755));
    // Bytes that deflate barely shrinks, so that a failure halfway comes after bytes went out.
    std::string log(400000, '\0');
    // The start value must not be zero, since the shifts and xors below would then yield zeros
    // forever. Being fixed, it gives the same file content on each run.
    uint32_t x = 2463534242u;
    for (char& c : log) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    ASSERT_FALSE(WriteFile(dir_ + "/chat.log", log));
    ASSERT_FALSE(WriteFile(dir_ + "/usage.log", "usage\n"));
    ASSERT_FALSE(WriteFile(dir_ + "/metadata.json", R"({"title":"t"})"));
  }
  void TearDown() override {
    // Null when a test stopped before Serve. The shutdown runs here, ahead of the fixture's
    // destruction, so the session directory still exists while running requests finish, for up to
    // ten seconds.
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
      server_->Shutdown(ctx).IgnoreError();
      cancel();
    }
  }
  // Serves the archive with files opened by open; returns the URL.
  std::string Serve(LogFileOpener open) {
    net::ServerOptions opts;
    // Copied so that the handler, which runs on the server's side, holds its own paths and does
    // not reach into the fixture.
    std::string dir = dir_, root = home_->Path();
    opts.handler = [dir, root, open](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Content-Type", "application/zip");
      // The status is sent before the archive is built. A later read failure can therefore no
      // longer change it and shows only as a broken transfer.
      w.WriteHeader(200);
      streamSessionLogArchive(r.Context(), w, dir, root, "s1", open);
    };
    auto s = net::NewServer(std::move(opts));
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The address must
    // be read before the listener is moved into Serve.
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    std::string addr = (*l)->Addr();
    EXPECT_FALSE(server_->Serve(std::move(*l)));
    return "http://" + addr + "/";
  }
  // curl's exit code and the archive it saved.
  std::pair<std::string, std::string> Fetch(const std::string& url) {
    const std::string out = home_->Join("got.zip");
    // The argument after the script fills $0, which makes the output path $1 and the URL $2.
    // Because echo comes last, the shell succeeds even when curl fails, and curl's exit code
    // arrives as text.
    Command curl({"sh", "-c", "curl -s -o \"$1\" \"$2\"; echo $?", "sh", out, url});
    Result<std::string> rc = curl.Output(Background());
    EXPECT_TRUE(rc.ok());
    return {rc.ok() ? std::string(TrimSpace(*rc)) : "", out};
  }
  // Runs the program without a shell. Callers count on a non-zero exit status coming back as an
  // error: that is how a damaged archive is recognised. The output includes stderr, which helps in
  // failure messages.
  static Result<std::string> Tool(std::vector<std::string> argv) {
    Command cmd(std::move(argv));
    return cmd.CombinedOutput(Background());
  }
  std::unique_ptr<testutil::TempHome> home_;
  std::string dir_;
  // Declared last and so destroyed first, before the temporary home whose files it serves.
  std::unique_ptr<net::Server> server_;
};

// Passes on real file content until at least 200000 bytes have been handed out, then fails each
// further read.
class FailingSource : public archive::ByteSource {
 public:
  explicit FailingSource(File f) : file_(std::move(f)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Checked before reading, so a file shorter than the threshold ends normally. With full reads
    // of 20000 bytes, chat.log (400000 bytes) fails on the eleventh read, while the few bytes of
    // usage.log and metadata.json never get there.
    if (served_ >= 200000) return NewError("input/output error");
    // The cap keeps one large buffer from swallowing the whole file before the threshold is looked
    // at.
    Result<size_t> n = file_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 20000)));
    if (n.ok()) served_ += *n;
    return n;
  }

 private:
  File file_;
  size_t served_ = 0;
};

// An open failure is returned as it is; otherwise the file moves into the source, which owns it
// from then on.
Result<std::unique_ptr<archive::ByteSource>> OpenFile(const std::string& path, bool failing) {
  Result<File> f = File::Open(path);
  if (!f.ok()) return f.err();
  if (failing) return std::unique_ptr<archive::ByteSource>(new FailingSource(std::move(*f)));
  struct Plain : archive::ByteSource {
    explicit Plain(File f) : file(std::move(f)) {}
    Result<size_t> Read(std::span<char> buf) override { return file.Read(buf); }
    File file;
  };
  return std::unique_ptr<archive::ByteSource>(new Plain(std::move(*f)));
}

TEST_F(LogArchiveTest, WholeArchiveHasTheFilesDeflated) {
  auto [rc, path] = Fetch(Serve([](const std::string& p) { return OpenFile(p, false); }));
  EXPECT_EQ(rc, "0");
  Result<std::string> tested = Tool({"unzip", "-t", path});
  ASSERT_TRUE(tested.ok()) << tested.err().Message();
  Result<std::string> info = Tool({"zipinfo", path});
  ASSERT_TRUE(info.ok()) << info.err().Message();
  std::vector<std::string> names;
  for (std::string_view name : {"chat.log", "metadata.json", "usage.log"}) {
    // The space before and the newline after the name make the match cover the whole last column,
    // so a longer path ending in the same name is not taken for it.
    size_t at = info->find(std::string(" ") + std::string(name) + "\n");
    ASSERT_NE(at, std::string::npos) << *info;
    size_t start = info->rfind('\n', at);
    // The text from the previous newline up to the name is this entry's own row; "defN" is how
    // zipinfo marks normal deflate compression.
    EXPECT_NE(info->substr(start, at - start).find("defN"), std::string::npos) << *info;
  }
  // Not a conversation with a trajectory: no training entries.
  EXPECT_EQ(info->find("llamafactory/"), std::string::npos) << *info;
  Result<std::string> meta = Tool({"unzip", "-p", path, "metadata.json"});
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, R"({"title":"t"})");
}

// A conversation with a complete assistant trajectory also carries its training data set.
TEST_F(LogArchiveTest, TrainingEntriesForACompleteTrajectory) {
  // One user message and one assistant reply are enough to count as complete. The file has to
  // exist before Serve and Fetch run.
  ASSERT_FALSE(WriteFile(dir_ + "/messages.jsonl",
                         "{\"role\":\"user\",\"content\":\"hi\"}\n"
                         "{\"role\":\"assistant\",\"content\":\"hello\"}\n"));
  auto [rc, path] = Fetch(Serve([](const std::string& p) { return OpenFile(p, false); }));
  EXPECT_EQ(rc, "0");
  ASSERT_TRUE(Tool({"unzip", "-t", path}).ok());
  Result<std::string> info = Tool({"zipinfo", path});
  ASSERT_TRUE(info.ok());
  for (std::string_view name :
       {"llamafactory/quelt-agent.jsonl", "llamafactory/dataset_info.json"}) {
    size_t at = info->find(std::string(" ") + std::string(name) + "\n");
    ASSERT_NE(at, std::string::npos) << *info;
    size_t start = info->rfind('\n', at);
    EXPECT_NE(info->substr(start, at - start).find("defN"), std::string::npos) << *info;
  }
  Result<std::string> dataset = Tool({"unzip", "-p", path, "llamafactory/dataset_info.json"});
  ASSERT_TRUE(dataset.ok());
  // Compared as text, so key order, indentation and the final newline are fixed too.
  EXPECT_EQ(*dataset, R"({
  "quelt_agent": {
    "columns": {
      "messages": "messages",
      "system": "system",
      "tools": "tools"
    },
    "file_name": "quelt-agent.jsonl",
    "formatting": "openai",
    "tags": {
      "assistant_tag": "assistant",
      "content_tag": "content",
      "function_tag": "function_call",
      "observation_tag": "tool",
      "role_tag": "role",
      "system_tag": "system",
      "user_tag": "user"
    }
  }
}
)");
  Result<std::string> sample = Tool({"unzip", "-p", path, "llamafactory/quelt-agent.jsonl"});
  ASSERT_TRUE(sample.ok());
  // The whole entry is parsed as one value, so a second sample line would make it invalid and fail
  // the check below.
  json::Value line = json::Value::parse(*sample, nullptr, false);
  ASSERT_TRUE(line.is_object()) << *sample;
  EXPECT_EQ(line["messages"].size(), 2u) << *sample;
}

TEST_F(LogArchiveTest, CopyFailureHalfwayIsAnIncompleteTransfer) {
  auto [rc, path] = Fetch(Serve([](const std::string& p) { return OpenFile(p, true); }));
  EXPECT_EQ(rc, "18") << "curl: partial file (the body ended without its last chunk)";
  // curl leaves the partial file in place, so its size shows that bytes arrived before the
  // failure.
  Result<std::string> size = Tool({"stat", "-c", "%s", path});
  ASSERT_TRUE(size.ok());
  EXPECT_GT(std::stoll(*size), 0) << "the head and the first bytes did go out";
  // A zip file's directory of entries stands at its end, which a cut-off transfer never delivers.
  EXPECT_FALSE(Tool({"unzip", "-t", path}).ok());
}

}  // namespace
}  // namespace quelt::appserver
