// The transfer side of HTTPClient, shared by the client's own source files: one request in
// flight (Call) and the thread that drives every transfer of a client through one curl multi
// handle (Loop).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "net/http_client.h"
#include "net/proxy_env.h"

namespace quelt::net::http_detail {

// Unread body bytes above which the transfer pauses until the reader catches up, and below which
// it resumes. The gap keeps pause/resume from flapping on every chunk.
constexpr size_t kRecvHighWater = 256 * 1024;
constexpr size_t kRecvLowWater = 64 * 1024;
// Bytes of a body source read ahead of the connection.
constexpr size_t kSendHighWater = 64 * 1024;
constexpr size_t kPumpChunk = 16 * 1024;

struct ClientConfig {
  ClientOptions options;
  ProxyEnvironment env;                             // ProxyOptions::Mode::kEnvironment
  Result<std::string> fixed_proxy = std::string();  // ProxyOptions::Mode::kURL, normalised
  curl_slist* pinned = nullptr;
  curl_slist* connect_to = nullptr;

  ~ClientConfig() {
    curl_slist_free_all(pinned);
    curl_slist_free_all(connect_to);
  }
};

// The response head as it is being received (redirects and interim answers each start a new
// one).
struct HeadBlock {
  std::string proto;
  int status = 0;
  std::string reason;
  Header header;
  std::string last_key;
};

struct Head {
  int status = 0;
  std::string status_text, proto, url, remote_addr;
  Header header;
  int64_t content_length = -1;
  bool uncompressed = false;
};

// One request in flight. Shared by its owner (Do, then the HTTPResponse), the transfer thread while
// the curl handle is in the multi handle, and the body pump.
struct Call : std::enable_shared_from_this<Call> {
  ~Call() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // Set up before the transfer starts; read-only afterwards.
  Loop* loop = nullptr;
  std::shared_ptr<const ClientConfig> config;
  std::string method, url;
  std::string body;
  std::shared_ptr<BodySource> source;
  int64_t max_body = -1;
  int max_redirects = 0;
  bool decode = true;
  std::chrono::nanoseconds timeout{0};
  std::string dial_host;  // the name new connections are opened for (the proxy's, behind one)
  bool via_proxy = false;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Context caller_ctx;
  Context ctx;  // caller_ctx limited by the request's time-out; ends when the call ends
  CancelFunc cancel;
  AfterDoneHandle on_ctx_done;
  TaskGroup pump;

  // Transfer thread only.
  CURL* easy = nullptr;
  HeadBlock block;
  bool head_published = false;
  int64_t received = 0;
  bool limit_hit = false;
  Error refusal;  // the open-socket hook's last refusal

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool head_ready = false;
  Head head;
  std::string buf;  // received, unread body bytes from buf_off on
  size_t buf_off = 0;
  bool recv_paused = false;
  bool send_paused = false;
  bool resume_posted = false;
  std::string up;  // body source bytes not yet sent, from up_off on
  size_t up_off = 0;
  bool up_eof = false;
  Error up_err;
  bool done = false;  // the transfer ended; err is its result
  Error err;
  Error stop;  // the call was ended from outside (context, Close); wins over everything

  Error Fail(HTTPErrorKind kind, std::string detail, Error cause = Error(), int code = 0) const {
    return MakeError<HTTPError>(kind, method, url, std::move(detail), std::move(cause), code);
  }
};

// The transfer thread of a client and its multi handle. Other threads talk to it through
// commands and curl_multi_wakeup; only the transfer thread touches curl handles in flight.
class Loop {
 public:
  enum class Op { kAdd, kAbort, kResume, kCloseIdle };
  struct Command {
    Op op;
    std::shared_ptr<Call> call;
  };

  explicit Loop(int max_idle_conns);
  ~Loop();

  // False when curl could not make a multi handle (out of memory): no request can run.
  bool ok() const { return ok_; }

  void Post(Op op, std::shared_ptr<Call> call);

  // ---- curl callbacks, on the transfer thread ---------------------------------------------

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud);
  static size_t OnWrite(char* data, size_t size, size_t n, void* ud);
  static size_t OnRead(char* out, size_t size, size_t n, void* ud);
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr);

 private:
  CURLM* NewMulti();
  void Run();
  // Drops the connection pool by replacing the multi handle; only done when no transfer runs.
  void RenewPool();
  void Handle(Command& cmd);
  void Resume(Call* c);
  void DrainDone();
  // Takes a transfer out of the multi handle and reports its result.
  void Finish(Call* c, Error err);
  void Complete(Call* c, Error err);
  static Error ResultError(Call* c, CURLcode rc);
  static void PublishHead(Call* c);
  static void EndOfHeadBlock(Call* c);

  const int max_idle_conns_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;  // replaced under mu_, used by the transfer thread
  bool ok_ = false;
  std::vector<Command> commands_;
  bool stopping_ = false;
  // Transfer thread only.
  std::unordered_map<Call*, std::shared_ptr<Call>> active_;
  // References to calls the transfer thread let go of, dropped at the end of each round.
  std::vector<std::shared_ptr<Call>> released_;
  bool close_idle_ = false;
  // Cleared when the loop is destroyed by its own transfer thread: dropping the last reference
  // to a call releases its caller's context, which may hold the last reference to the client
  // that owns this loop.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  TaskGroup tasks_;
};

// Feeds a body source into the call's upload buffer, ahead of the connection.
void Pump(Call* c);
// Runs when the call's context ends: the caller's context, or the request's time-out.
void OnContextDone(Call* c);
// The owner lets go of a call: ends its transfer if it still runs and joins its pump.
void ReleaseCall(const std::shared_ptr<Call>& c, const Error& reason);
// The error of reading a response that was closed.
Error ClosedError(const Call& c);

}  // namespace quelt::net::http_detail
