// The optimised `quelt serve` as a benchmark's peer: a child process with a home of its own (under
// TMPDIR), its model on the loopback fake, an optional seeding step that fills its sessions folder
// before it starts, and an in-process HTTP client with pooled connections for the timings (a curl
// process per request would cost more than most routes measured).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "net/http_client.h"
#include "session/sqlite_store.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::benchserve {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Reply {
  int status = 0;
  std::string body;
  double ms = 0;
  std::string error;
};

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
inline int64_t ProcStatusKiB(int pid, const char* field) {
  Result<std::string> text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  const std::string key = std::string("\n") + field + ":";
  size_t at = text->find(key);
  if (at == std::string::npos) return 0;
  return std::atoll(text->c_str() + at + key.size());
}

class Served {
 public:
  // seed receives the sessions folder the program will use, before the program starts. mode is
  // "serve" or "desktop"; env holds further KEY=value entries for the program.
  static std::unique_ptr<Served> Start(const std::function<Error(const std::string&)>& seed,
                                       std::string* error, const std::string& mode = "serve",
                                       std::vector<std::string> env = {}) {
    std::unique_ptr<Served> s(new Served());
    auto root = testutil::NewTempHome();
    auto fake = testutil::NewFakeOpenAI();
    if (!root.ok() || !fake.ok()) {
      *error = "fixture";
      return nullptr;
    }
    s->root_ = std::move(*root);
    s->fake_ = std::move(*fake);
    const std::string sessions = s->root_->Join("home/sessions");
    if (seed) {
      if (Error err = MkdirAll(sessions, 0755)) {
        *error = err.Message();
        return nullptr;
      }
      if (Error err = seed(sessions)) {
        *error = err.Message();
        return nullptr;
      }
      session::CloseDatabase(sessions).IgnoreError();
    }
    s->mode_ = mode;
    s->env_ = std::move(env);
    if (Error err = s->Launch()) {
      *error = err.Message();
      return nullptr;
    }
    return s;
  }
  // SIGKILL of the program, as a crash would end it.
  void Kill() {
    client_.reset();
    if (serve_) serve_->Kill();
    serve_.reset();
  }
  // A start on the same home (after Kill, or killing it first): a new address (and in desktop
  // mode a new token), new client connections.
  Error Restart() {
    Kill();
    return Launch();
  }
  ~Served() {
    client_.reset();
    if (serve_) serve_->Stop();
  }

  net::HTTPRequest Request(const std::string& method, const std::string& path,
                           const std::string& body = "") const {
    net::HTTPRequest req;
    req.method = method;
    req.url = serve_->BaseURL() + path;
    req.header.Set("X-Quelt-API-Token", serve_->Token());
    if (!body.empty()) {
      req.body = body;
      req.header.Set("Content-Type", "application/json");
    }
    return req;
  }
  // One whole request, timed from before it is sent to the last byte of the body.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply r;
    const Clock::time_point t0 = Clock::now();
    auto resp = client_->Do(Background(), Request(method, path, body));
    if (!resp.ok()) {
      r.error = resp.err().Message();
      return r;
    }
    r.status = (*resp)->status;
    Result<std::string> all = (*resp)->ReadAll(Background());
    r.ms = Ms(Clock::now() - t0);
    if (!all.ok()) r.error = all.err().Message();
    if (all.ok()) r.body = std::move(*all);
    return r;
  }
  // A response whose body the caller streams.
  Result<std::unique_ptr<net::HTTPResponse>> Open(net::HTTPRequest req) {
    return client_->Do(Background(), std::move(req));
  }

  testutil::FakeOpenAI& fake() { return *fake_; }
  testutil::QueltServe& serve() { return *serve_; }
  std::string SessionsDir() const { return root_->Join("home/sessions"); }
  std::string Join(const std::string& rel) const { return root_->Join(rel); }
  int64_t ServerKiB(const char* field) const { return ProcStatusKiB(serve_->Pid(), field); }

 private:
  Served() = default;
  Error Launch() {
    auto serve =
        testutil::QueltServe::Start({QUELT_BINARY, mode_, root_->Path(), fake_->BaseURL(), env_});
    if (!serve.ok()) return serve.err();
    serve_ = std::move(*serve);
    net::ClientOptions o;
    o.proxy.mode = net::ProxyOptions::Mode::kNone;
    client_ = net::NewHTTPClient(o);
    return {};
  }
  std::string mode_;
  std::vector<std::string> env_;
  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> serve_;
  std::shared_ptr<net::HTTPClient> client_;
};

}  // namespace quelt::benchserve
