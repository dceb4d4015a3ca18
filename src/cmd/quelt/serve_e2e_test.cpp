// `quelt serve` end to end: the real program as a child process with a home of its own, its
// provider credential pointing at the OpenAI-compatible fake and the model gateway on loopback,
// driven with curl; socket activation through a small launcher that hands the child a listener
// on descriptor 3.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Starts the built program as a child process and judges it from outside, by its HTTP answers,
// ready file, standard error and exit status. Start launches it, WaitReady polls for the ready
// file, Curl sends requests to the address found there, and Finish collects the exit after a
// signal, a closed input or a refusal. The port is chosen by the system, so the ready file has to
// be read before the first request. The socket activation test opens its own listener and uses
// Launch, WaitFile and WaitExit instead, because the child must inherit descriptor 3.
struct Reply {
  int status = 0;
  std::string headers, body;
};

// Each test gets its own root folder holding the child's home, working folder and ready file, plus
// a fake provider. Blocks within one test share the ready path, so a record left by one run is
// visible to the next.
class ServeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    // The state/run folder is not created here: the child has to make it, and the first test
    // checks the mode it gets.
    ready_ = root_->Join("state/run/ready.json");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
  }

  // Extra entries are appended, not merged, so they should name variables that the base list does
  // not set. QUELT_PORT=0 lets the system choose the port.
  Strings Env(Strings extra = {}) const {
    Strings env = {"QUELT_HOME=" + home_, "HOME=" + root_->Path(),
                   "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                   "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                   // The maker's model gateway is a setting: loopback, where nothing listens.
                   "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                   "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                   "QUELT_READY_FILE=" + ready_};
    for (std::string& e : extra) env.push_back(std::move(e));
    return env;
  }

  std::unique_ptr<Command> Start(Strings extra = {}, Stdio in = Stdio::Null()) {
    auto cmd = std::make_unique<Command>(Strings{QUELT_BINARY, "serve"});
    cmd->SetEnv(Env(std::move(extra)));
    // The working folder matters because the console's files are looked up under it; ConsoleFolder
    // puts its dist there.
    cmd->SetDir(cwd_);
    cmd->SetStdin(std::move(in));
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  // The ready file once it is there (a guard against a start that never ends, not a timing).
  json::Value WaitReady(Command& cmd) {
    // 1200 rounds of 50 ms give the child about a minute.
    for (int i = 0; i < 1200; ++i) {
      if (Result<std::string> text = ReadFile(ready_); text.ok()) {
        // The file is renamed into place, so it is complete once visible. Parsing without
        // exceptions turns malformed text into a discarded value, which fails the caller's
        // is_object check.
        return json::Value::parse(*text, nullptr, false);
      }
      // A child that has already exited will write no ready file, so the wait ends early.
      if (cmd.Status()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no ready file";
    return json::Value();
  }

  // Waits at most two minutes and returns the exit code with the captured standard error. It sends
  // no signal itself: the caller must have caused the stop, or expect the child to exit alone.
  static std::pair<int, std::string> Finish(Command& cmd) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    // A non-zero exit arrives as an ExitError and is left for the caller to judge; any other
    // error, such as the time-out, fails the test.
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    std::optional<ExitStatus> status = cmd.Status();
    return {status ? status->code : -1, cmd.CapturedStderr()};
  }

  // One curl request: its status, head and body.
  Reply Curl(Strings args) const {
    // Every request of a test writes to the same two files, so requests must run one after
    // another.
    std::string head = root_->Join("head.txt"), body = root_->Join("body.txt");
    Strings argv = {"curl", "-s", "-D", head, "-o", body, "-w", "%{http_code}"};
    for (std::string& a : args) argv.push_back(std::move(a));
    Command curl(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    Result<std::string> out = curl.Output(ctx);
    cancel();
    Reply r;
    // Standard output holds only the status code, since head and body go to files. When curl fails
    // the status stays 0, which no test expects.
    if (out.ok()) r.status = std::atoi(out->c_str());
    r.headers = ReadFile(head).value_or("");
    r.body = ReadFile(body).value_or("");
    return r;
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, ready_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

// Finds a header without regard to case but returns its value as sent. The search runs on a
// lower-cased copy of the same length, so positions found there also fit the original.
std::string Header(const std::string& head, std::string name) {
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading newline ties the match to the start of a line, so "Allow" is not found inside a
  // longer header name.
  size_t at = lower_head.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the colon: for "Allow" that is 5 + 2 = 7 characters.
  size_t start = at + name.size() + 2;
  size_t end = head.find('\r', start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

TEST_F(ServeE2ETest, ReadyFileAndTheChainThroughTheRealBinary) {
  std::unique_ptr<Command> cmd = Start({"QUELT_API_TOKEN=tok-123"});
  json::Value ready = WaitReady(*cmd);
  ASSERT_TRUE(ready.is_object());
  std::vector<std::string> keys;
  for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
  // Without a runtime instance id or control listener, the record has just these five keys.
  EXPECT_EQ(keys, (Strings{"addr", "mode", "pid", "token", "url"}));
  const std::string addr = ready["addr"];
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  // The child was asked for port 0 and must report the port it really got.
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ(ready["url"], "http://" + addr);
  EXPECT_EQ(ready["mode"], "server");
  EXPECT_EQ(ready["token"], "tok-123");
  EXPECT_EQ(ready["pid"], cmd->Pid());
  Result<std::string> text = ReadFile(ready_);
  EXPECT_TRUE(text->starts_with("{\n  \"addr\": ")) << *text;
  EXPECT_TRUE(text->ends_with("}\n"));
  Result<FileInfo> file = Stat(ready_);
  Result<FileInfo> dir = Stat(root_->Join("state/run"));
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  Result<std::vector<DirEntry>> entries = ReadDir(root_->Join("state/run"));
  ASSERT_TRUE(entries.ok());
  for (const DirEntry& e : *entries) {
    EXPECT_FALSE(e.name.starts_with(".ready-")) << e.name;
  }

  const std::string base = "http://" + addr;
  // The session list of a fresh home.
  const std::string placeholder = "{\"sessions\":[]}\n";
  // An empty body in a case means that only the status is compared.
  struct Case {
    std::string name;
    Strings args;
    int status;
    std::string body;
  } cases[] = {
      {"no token", {base + "/api/sessions"}, 401, "{\"error\":\"unauthorized\"}\n"},
      {"bearer", {"-H", "Authorization: bearer tok-123", base + "/api/sessions"}, 200, placeholder},
      {"header", {"-H", "X-Quelt-API-Token: tok-123", base + "/api/sessions"}, 200, placeholder},
      {"query", {base + "/api/sessions?quelt_api_token=tok-123"}, 200, placeholder},
      {"query alias", {base + "/api/sessions?api_token=tok-123"}, 200, placeholder},
      {"wrong token", {"-H", "X-Quelt-API-Token: tok-124", base + "/api/sessions"}, 401, ""},
      {"health outside api", {base + "/health"}, 200, ""},
      {"health inside api", {base + "/api/health"}, 401, ""},
      {"unclean path", {"--path-as-is", "-X", "POST", base + "/x/../api/chat"}, 301, ""},
      {"explicit host",
       {"-H", "Host: attacker.example", "-H", "X-Quelt-API-Token: tok-123", base + "/api/sessions"},
       200,
       placeholder},
  };
  for (const Case& c : cases) {
    Reply r = Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }

  // The path exists but not for DELETE, so the answer is 405 and Allow names the methods that
  // would work.
  Reply del = Curl({"-X", "DELETE", "-H", "X-Quelt-API-Token: tok-123", base + "/api/chat"});
  EXPECT_EQ(del.status, 405);
  EXPECT_THAT(Header(del.headers, "Allow"), HasSubstr("POST"));
  EXPECT_THAT(Header(del.headers, "Allow"), HasSubstr("OPTIONS"));
  // No console here: an unknown API path has only OPTIONS.
  Reply unknown = Curl({"-H", "X-Quelt-API-Token: tok-123", base + "/api/unknown"});
  EXPECT_EQ(unknown.status, 405);
  EXPECT_THAT(Header(unknown.headers, "Allow"), HasSubstr("OPTIONS"));
  // HEAD reaches the GET route's handler (here: the download without its session_id).
  Reply head = Curl({"-I", "-H", "X-Quelt-API-Token: tok-123", base + "/api/workspace/download"});
  // A 400 comes from the handler itself; had HEAD not been routed to it, the status would be 405.
  EXPECT_EQ(head.status, 400);

  // A declared body past the limit is refused before authentication, without waiting for it.
  std::string big = root_->Join("big.bin");
  // 33554433 is 32 * 1024 * 1024 + 1, one byte over 32 MiB.
  ASSERT_FALSE(WriteFile(big, std::string(33554433, 'x')));
  // No token is sent, so 413 instead of 401 shows which check comes first. Expect: 100-continue
  // makes curl hold the body back while it waits for the server's answer.
  Reply large =
      Curl({"-H", "Expect: 100-continue", "--data-binary", "@" + big, base + "/api/chat"});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "{\"code\":\"request_too_large\",\"error\":\"request body too large\"}\n");

  ASSERT_FALSE(cmd->Signal(SIGTERM));
  auto [status, err] = Finish(*cmd);
  EXPECT_EQ(status, 0) << err;
  EXPECT_THAT(err, HasSubstr("msg=\"starting server\""));
  EXPECT_THAT(err, HasSubstr("shutdown requested"));
  // The token was given through the environment and must not appear in the log.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("tok-123")));
}

TEST_F(ServeE2ETest, ConsoleFolder) {
  // The folder is filled before the child starts, and it counts as a console only because it holds
  // an index.html.
  std::string dist = cwd_ + "/console/dist";
  ASSERT_FALSE(MkdirAll(dist + "/assets", 0755));
  ASSERT_FALSE(WriteFile(dist + "/index.html", "<html><head></head><body>x</body></html>"));
  ASSERT_FALSE(WriteFile(dist + "/assets/data.txt", "0123456789"));
  std::unique_ptr<Command> cmd = Start({"QUELT_API_TOKEN=t"});
  json::Value ready = WaitReady(*cmd);
  const std::string base = "http://" + std::string(ready["addr"]);

  // A path that matches no file gets index.html, so the console can do its own routing. No token
  // is needed, and the runtime mode is added to the page as a meta tag.
  Reply index = Curl({base + "/some/client/route"});
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("<meta name=\"quelt-runtime-mode\" content=\"server\" />"));
  EXPECT_EQ(Header(index.headers, "Cache-Control"), "no-store");
  // Both ends of the range count: bytes 2 to 4 of "0123456789" are "234", out of 10.
  Reply range = Curl({"-H", "Range: bytes=2-4", base + "/assets/data.txt"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");
  EXPECT_EQ(Header(range.headers, "Content-Range"), "bytes 2-4/10");
  // With a console an unknown API path is a 404, not the page and not the 405 seen without one.
  Reply api = Curl({"-H", "X-Quelt-API-Token: t", base + "/api/x"});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");

  ASSERT_FALSE(cmd->Signal(SIGINT));
  EXPECT_EQ(Finish(*cmd).first, 0);
}

TEST_F(ServeE2ETest, WithoutATokenOnlyLocalHosts) {
  std::unique_ptr<Command> cmd = Start();
  json::Value ready = WaitReady(*cmd);
  // Without a token the key is left out, not written empty.
  EXPECT_FALSE(ready.contains("token"));
  const std::string addr = ready["addr"];
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string url = "http://" + addr + "/api/health";
  EXPECT_EQ(Curl({"-H", "Host: 127.0.0.1:" + port, url}).status, 200);
  // Host names are compared without regard to case, and a trailing dot is accepted.
  EXPECT_EQ(Curl({"-H", "Host: LOCALHOST.:" + port, url}).status, 200);
  // The connection itself is on loopback; the foreign name in the Host header alone causes the
  // refusal.
  Reply refused = Curl({"-H", "Host: attacker.example:" + port, url});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "host not allowed\n");
  // A preflight is held to the same host check and is not answered ahead of it.
  Reply preflight = Curl({"-X", "OPTIONS", "-H", "Host: attacker.example:" + port, "-H",
                          "Origin: http://attacker.example", url});
  EXPECT_EQ(preflight.status, 403);
  EXPECT_EQ(preflight.body, "host not allowed\n");
  ASSERT_FALSE(cmd->Signal(SIGTERM));
  EXPECT_EQ(Finish(*cmd).first, 0);
}

TEST_F(ServeE2ETest, StartRefusals) {
  {
    // No signal is sent in this block: the child has to give up by itself.
    std::unique_ptr<Command> cmd = Start({"QUELT_HOST=0.0.0.0"});
    auto [status, err] = Finish(*cmd);
    EXPECT_EQ(status, 1);
    // The pattern lets log lines come before the message and takes any port, since the system
    // chose it.
    EXPECT_THAT(err, ::testing::MatchesRegex(
                         "(.|\n)*server error: listening on 0\\.0\\.0\\.0:[0-9]+ without an API "
                         "token: set QUELT_API_TOKEN, or listen on a loopback address\n"));
    // A refused start must not announce an address to a waiting parent.
    EXPECT_FALSE(Stat(ready_).ok());
  }
  {
    // The same open address is accepted once a token is set.
    std::unique_ptr<Command> cmd = Start({"QUELT_HOST=0.0.0.0", "QUELT_API_TOKEN=t"});
    WaitReady(*cmd);
    ASSERT_FALSE(cmd->Signal(SIGTERM));
    EXPECT_EQ(Finish(*cmd).first, 0);
  }
  {
    std::unique_ptr<Command> cmd = Start({"QUELT_MODE=web"});
    auto [status, err] = Finish(*cmd);
    EXPECT_EQ(status, 1);
    // An exact match, so the mode is refused before anything is logged.
    EXPECT_EQ(err, "server error: web mode is not available in this build yet\n");
  }
}

TEST_F(ServeE2ETest, EndOfStandardInputStops) {
  std::unique_ptr<Command> cmd = Start({"QUELT_SHUTDOWN_ON_STDIN_EOF=1"}, Stdio::Piped());
  WaitReady(*cmd);
  // Closing the parent's end of the pipe gives the child its end of file; no signal is involved,
  // yet the exit is as clean as after SIGTERM.
  cmd->Stdin()->Close().IgnoreError();
  auto [status, err] = Finish(*cmd);
  EXPECT_EQ(status, 0) << err;
  EXPECT_THAT(err, HasSubstr("shutdown requested"));
}

// --- Socket activation -------------------------------------------------------------------------

// A listening socket: TCP on host (port chosen by the system), or a Unix socket at path.
int ListenOn(const std::string& host, const std::string& unix_path, std::string* addr) {
  if (!unix_path.empty()) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array keeps the last byte of the zeroed structure as
    // the terminator.
    std::strncpy(sa.sun_path, unix_path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    *addr = unix_path;
    return fd;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = host == "0.0.0.0" ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof sa;
  // The port was left at 0 for bind, so the one assigned is read back here for the address the
  // tests compare.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *addr = host + ":" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

// Standard error goes to a file because this child is started without Command and its capture.
struct Launched {
  pid_t pid = -1;
  std::string err_path;
};

// Forks, moves the listener to descriptor 3, names the child in LISTEN_PID and execs serve.
Launched Launch(int listener, const std::string& fds, const Strings& env_in,
                const std::string& dir) {
  Launched l;
  l.err_path = dir + "/serve-stderr.txt";
  // Everything the child needs is made before the fork: it only moves descriptors and fills in
  // its own pid.
  Strings env = env_in;
  env.push_back("LISTEN_FDS=" + fds);
  // Reserves room for the pid: "LISTEN_PID=" is 11 characters and 24 zero bytes follow, which
  // makes the 35 that bound the snprintf in the child.
  env.push_back("LISTEN_PID=" + std::string(24, '\0'));
  std::vector<char*> envp;
  // The pointers are taken only after the last push_back, because a growing vector would move the
  // strings and leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // LISTEN_PID must stay the last entry added, since back() is how it is found.
  char* pid_entry = env.back().data();
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(l.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A listener already on 3 must be left alone, as closing it would lose the socket. This comes
    // after descriptors 2 and 0 are set, so a file that happened to open on 3 has already been
    // copied.
    if (listener != 3) {
      dup2(listener, 3);
      close(listener);
    }
    // The pid is known only after the fork, and it stays the same across execve, so the program
    // finds itself named.
    snprintf(pid_entry, 35, "LISTEN_PID=%d", static_cast<int>(getpid()));
    char* argv[] = {const_cast<char*>(QUELT_BINARY), const_cast<char*>("serve"), nullptr};
    execve(QUELT_BINARY, argv, envp.data());
    // Reached only when execve fails; _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  // The parent drops its copy, so the child alone holds the listening socket.
  close(listener);
  l.pid = pid;
  return l;
}

// Polls for about a minute and returns the exit code, -1 when a signal ended the child, or -2 when
// it had to be killed.
int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie is left.
  waitpid(pid, &status, 0);
  return -2;
}

// Presence is enough: the ready file is renamed into place, so it is complete as soon as it can be
// seen.
bool WaitFile(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (Stat(path).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ServeE2ETest, SocketActivation) {
  {
    // An inherited loopback listener serves; the ready file names it.
    std::string addr;
    int fd = ListenOn("127.0.0.1", "", &addr);
    Launched l = Launch(fd, "1", Env(), root_->Path());
    ASSERT_TRUE(WaitFile(ready_));
    json::Value ready = json::Value::parse(*ReadFile(ready_));
    EXPECT_EQ(ready["addr"], addr);
    EXPECT_EQ(Curl({"http://" + addr + "/api/health"}).status, 200);
    kill(l.pid, SIGTERM);
    EXPECT_EQ(WaitExit(l.pid), 0);
    // Removed so that the next block's WaitFile cannot be satisfied by this run's record.
    Remove(ready_).IgnoreError();
  }
  {
    // An inherited Unix socket is local: a tokenless server starts on it.
    std::string path = root_->Join("s.sock"), addr;
    int fd = ListenOn("", path, &addr);
    Launched l = Launch(fd, "1", Env(), root_->Path());
    ASSERT_TRUE(WaitFile(ready_));
    // curl connects through the socket file, and the URL only supplies the path and a local Host
    // name.
    EXPECT_EQ(Curl({"--unix-socket", path, "http://localhost/api/health"}).status, 200);
    kill(l.pid, SIGTERM);
    EXPECT_EQ(WaitExit(l.pid), 0);
    Remove(ready_).IgnoreError();
  }
  {
    // An inherited listener on every address is not, without a token.
    std::string addr;
    int fd = ListenOn("0.0.0.0", "", &addr);
    Launched l = Launch(fd, "1", Env(), root_->Path());
    EXPECT_EQ(WaitExit(l.pid), 1);
    EXPECT_THAT(ReadFile(l.err_path).value_or(""),
                HasSubstr("server error: listening on " + addr + " without an API token"));
  }
  {
    std::string addr;
    int fd = ListenOn("127.0.0.1", "", &addr);
    // Descriptor 3 does hold a usable listener; the count "2" alone makes the start fail.
    Launched l = Launch(fd, "2", Env(), root_->Path());
    EXPECT_EQ(WaitExit(l.pid), 1);
    EXPECT_THAT(ReadFile(l.err_path).value_or(""),
                HasSubstr("server error: socket activation must pass exactly one listening "
                          "socket, got LISTEN_FDS=\"2\""));
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
