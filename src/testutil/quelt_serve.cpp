/*
 * Runs a program as a child process in a folder of its own and talks to it over HTTP with curl.
 * Start prepares folders, arguments and environment, launches the child and polls for a ready
 * file, which supplies the base URL and possibly a token. Curl and Stream build their requests
 * from those two values, so they need a successful Start first. Stop, Kill and the destructor
 * share one flag, so the child is signalled by just one of them.
 */
#include "testutil/quelt_serve.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"

namespace quelt::testutil {
namespace {
// Same text as the initial value of token_ in the header; the two must agree, because token_ keeps
// that value when the ready file names no token.
constexpr const char* kToken = "conv-token";
}

// Lower-casing keeps every offset, so a position found in the lowered copy is valid in headers
// too. The leading newline ties the name to the start of a line and passes over the status line.
// With "HTTP/1.1 200 OK\r\nETag: x\r\n" and "etag", at is 16 and start is 22, just past the colon.
// Of repeated headers the first one wins.
std::string CurlReply::Header(std::string name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string head = lower(headers);
  name = lower(name);
  size_t at = head.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  size_t end = headers.find('\r', start);
  std::string v = headers.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

Result<std::unique_ptr<QueltServe>> QueltServe::Start(Options opts) {
  std::unique_ptr<QueltServe> s(new QueltServe());
  s->root_ = opts.root;
  s->home_ = opts.root + "/home";
  const std::string cwd = opts.root + "/cwd";
  const std::string ready = opts.root + "/state/run/ready.json";
  // A ready file left by an earlier start in the same root would be read as this one's.
  RemoveAll(ready).IgnoreError();
  if (Error err = MkdirAll(s->home_, 0755)) return err;
  if (Error err = MkdirAll(cwd, 0755)) return err;
  std::vector<std::string> argv = {opts.binary, opts.mode};
  if (opts.mode == "desktop") {
    argv.push_back("--home");
    argv.push_back(s->home_);
    // The desktop takes its ready file as a flag, and may choose its own API token.
    argv.push_back("--ready-file");
    argv.push_back(ready);
  }
  std::vector<std::string> env = {
      "QUELT_HOME=" + s->home_, "HOME=" + opts.root, "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US", "QUELT_API_KEY=K",
      "QUELT_API_BASE=" + opts.api_base,
      // The model gateway is a setting: loopback, where nothing listens.
      "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
      "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
      "QUELT_READY_FILE=" + ready, std::string("QUELT_API_TOKEN=") + kToken};
  // A further entry replaces the default of the same name (a program reads the first one).
  for (std::string& e : opts.env) {
    // The key keeps its "=", so "QUELT_PORT=1" replaces "QUELT_PORT=0" but would leave a longer
    // name with the same beginning alone.
    const std::string key = e.substr(0, e.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(),
                             [&key](const std::string& d) { return d.starts_with(key); });
    if (same != env.end()) {
      *same = std::move(e);
    } else {
      env.push_back(std::move(e));
    }
  }
  s->cmd_ = std::make_unique<Command>(std::move(argv));
  s->cmd_->SetEnv(std::move(env));
  s->cmd_->SetDir(cwd);
  s->cmd_->SetStdin(Stdio::Null());
  s->cmd_->SetStdout(Stdio::Capture());
  s->cmd_->SetStderr(Stdio::Capture());
  if (Error err = s->cmd_->Start()) return err;
  // A guard against a start that never ends, not a timing.
  for (int i = 0; i < 1200; ++i) {
    if (Result<std::string> text = ReadFile(ready); text.ok()) {
      // Parsing without exceptions turns a half-written file into a value that is no object, so
      // the loop simply tries again.
      json::Value v = json::Value::parse(*text, nullptr, false);
      if (v.is_object() && v["url"].is_string()) {
        s->base_ = v["url"].get<std::string>();
        if (v["token"].is_string()) s->token_ = v["token"].get<std::string>();
        return s;
      }
    }
    if (s->cmd_->Status()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The captured stderr is copied into the error before s is destroyed, and that destruction stops
  // a child that is still running.
  return NewError("quelt " + opts.mode + " did not get ready: " + s->cmd_->CapturedStderr());
}

// A repeated call, or one after Kill, sends no signal and only reports the exit status.
int QueltServe::Stop() {
  if (!stopped_) {
    stopped_ = true;
    cmd_->Signal(SIGTERM).IgnoreError();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    cmd_->Wait(ctx).IgnoreError();
    cancel();
  }
  std::optional<ExitStatus> status = cmd_->Status();
  return status ? status->code : -1;
}

void QueltServe::Kill() {
  if (stopped_) return;
  stopped_ = true;
  cmd_->Signal(SIGKILL).IgnoreError();
  // No deadline is needed, since a process can't catch or ignore SIGKILL.
  cmd_->Wait(Background()).IgnoreError();
}

QueltServe::~QueltServe() {
  // cmd_ is still null when Start failed while making the folders.
  if (cmd_ && !stopped_) Stop();
}

// Returns null when curl can't be started. -N turns off curl's output buffering, so events reach
// the file as they come.
std::unique_ptr<Command> QueltServe::Stream(const std::string& path, const std::string& out) const {
  auto curl = std::make_unique<Command>(std::vector<std::string>{
      "curl", "-s", "-N", "-o", out, "-H", "X-Quelt-API-Token: " + token_, base_ + path});
  curl->SetStdin(Stdio::Null());
  if (Error err = curl->Start()) return nullptr;
  return curl;
}

CurlReply QueltServe::Curl(const std::string& method, const std::string& path,
                           const std::string& body, std::vector<std::string> extra) const {
  // These names are the same for every call, so calls on one object must not overlap.
  const std::string head = root_ + "/curl-head.txt", out = root_ + "/curl-body.txt";
  std::vector<std::string> argv = {"curl", "-s",           "-X", method,
                                   "-D",   head,           "-o", out,
                                   "-w",   "%{http_code}", "-H", "X-Quelt-API-Token: " + token_};
  if (!body.empty()) {
    // Through a file: an argument is limited to 128 KiB, and one beginning with "@" would be
    // taken for a file name.
    const std::string request = root_ + "/curl-request.txt";
    // Here the reply has status 0, exit code -1 and the error text as its body.
    if (Error err = WriteFile(request, body)) return CurlReply{0, -1, "", err.Message()};
    argv.push_back("--data-binary");
    argv.push_back("@" + request);
    argv.push_back("-H");
    argv.push_back("Content-Type: application/json");
  }
  for (std::string& e : extra) argv.push_back(std::move(e));
  argv.push_back(base_ + path);
  // Without this, a request that fails early would return the head and body of the one before.
  RemoveAll(head).IgnoreError();
  RemoveAll(out).IgnoreError();
  Command curl(std::move(argv));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  Result<std::string> code = curl.Output(ctx);
  cancel();
  CurlReply r;
  std::optional<ExitStatus> st = curl.Status();
  r.exit_code = st ? st->code : -1;
  r.headers = ReadFile(head).value_or("");
  // A failed transfer still has the status it got, in the head.
  if (code.ok()) {
    r.status = std::atoi(code->c_str());
  } else if (r.headers.size() > 12) {
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code is at
    // offsets 9 to 11.
    r.status = std::atoi(r.headers.substr(9, 3).c_str());
  }
  r.body = ReadFile(out).value_or("");
  return r;
}

}  // namespace quelt::testutil
