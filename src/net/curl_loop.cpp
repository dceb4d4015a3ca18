/*
 * Runs HTTP transfers on one thread around a curl multi handle and hands their results to other
 * threads. Requests arrive as commands through Post; Run handles them, lets curl work, collects
 * finished transfers and then sleeps in poll until a socket or a wakeup needs it. Curl's callbacks
 * fill the shared Call: header lines build its head, body bytes go to buf, and upload bytes come
 * from up, which Pump fills. Each Call's mutex guards that exchange, while the loop's mutex guards
 * the command queue and replacement of the multi handle. Each transfer taken up ends in Complete,
 * which wakes the waiters.
 */
#include "net/curl_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "net/curl_lazy.h"

namespace quelt::net::http_detail {

namespace {

// s without surrounding blanks (and line ends at its end), as header lines are read.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Prefers curl's message for this transfer and falls back to the general text for the code when
// the buffer is empty. The view may point into errbuf, so ResultError copies it into a string.
std::string_view CurlText(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0]) return TrimBlanks(errbuf);
  return curl_easy_strerror(rc);
}

}  // namespace

Loop::Loop(int max_idle_conns) : max_idle_conns_(max_idle_conns) {
  multi_ = NewMulti();
  ok_ = multi_ != nullptr;
  // The thread starts last because Run uses multi_ without a null check. When no handle could be
  // made, no thread runs at all.
  if (ok_) tasks_.Go([this] { Run(); });
}

// Called from another thread, this waits until Run has worked off all queued commands and active
// transfers. On the transfer thread itself that wait would never end, as the thread would be
// joining itself, hence the separate branch.
Loop::~Loop() {
  if (tasks_.Holds(std::this_thread::get_id())) {
    // The transfer thread itself let go of the last reference: it stops where it is (Run sees
    // alive_ cleared and touches nothing more), so what it would clean up is cleaned up here.
    alive_->store(false);
    for (auto& [c, call] : active_) {
      // Each easy handle leaves the multi handle before Complete frees it, and the multi handle
      // itself goes last, the order libcurl asks for.
      curl_multi_remove_handle(multi_, c->easy);
      Complete(c, c->Fail(HTTPErrorKind::kClosed, "client closed", ErrClosed));
    }
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (multi_) curl_multi_wakeup(multi_);
  }
  tasks_.Wait();
}

void Loop::Post(Op op, std::shared_ptr<Call> call) {
  // The lock is held across the wakeup so that RenewPool or the end of Run cannot swap out and
  // free multi_ between the null check and its use.
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back({op, std::move(call)});
  if (multi_) curl_multi_wakeup(multi_);
}

CURLM* Loop::NewMulti() {
  CURLM* m = curl_multi_init();
  if (!m) return nullptr;
  curl_detail::MultiSetopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(max_idle_conns_, 1)));
  curl_detail::MultiSetopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  return m;
}

void Loop::Run() {
  // A copy on this thread's stack, since the loop and its alive_ member may be gone by the time
  // the flag is read.
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands.swap(commands_);
    }
    for (Command& cmd : commands) Handle(cmd);
    int running = 0;
    curl_multi_perform(multi_, &running);
    DrainDone();
    if (close_idle_ && active_.empty()) RenewPool();
    // The round's references to calls go last: the last of them may destroy this loop.
    std::vector<std::shared_ptr<Call>> dropped;
    // Swapped into a local first: if dropping a reference destroys the loop, the vector being
    // emptied must not be one of its members. After the clear no member may be touched until alive
    // has been checked.
    dropped.swap(released_);
    for (Command& cmd : commands) dropped.push_back(std::move(cmd.call));
    commands.clear();
    dropped.clear();
    if (!alive->load()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ && active_.empty() && commands_.empty()) break;
      // Skips the sleep when a command came in during this round. This also covers a wakeup sent
      // to a multi handle that RenewPool has since replaced. One posted after this check makes the
      // coming poll return at once.
      if (!commands_.empty()) continue;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  CURLM* m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m = multi_;
    multi_ = nullptr;
  }
  curl_multi_cleanup(m);
}

void Loop::RenewPool() {
  close_idle_ = false;
  CURLM* fresh = NewMulti();
  // Without a replacement the old handle stays in use, idle connections included, and close_idle_
  // is already cleared.
  if (!fresh) return;
  CURLM* old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = multi_;
    multi_ = fresh;
  }
  // Freed only after the swap and outside the lock: Post can no longer reach the old handle, and
  // closing its connections does not hold up posting threads.
  curl_multi_cleanup(old);
}

void Loop::Handle(Command& cmd) {
  Call* c = cmd.call.get();
  switch (cmd.op) {
    case Op::kAdd: {
      Error stopped;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        stopped = c->stop;
      }
      // The call may have been ended while its command was still queued. It never entered active_,
      // so it goes straight to Complete; Finish needs an entry there.
      if (stopped) {
        Complete(c, stopped);
        return;
      }
      if (CURLMcode rc = curl_multi_add_handle(multi_, c->easy); rc != CURLM_OK) {
        Complete(c, c->Fail(HTTPErrorKind::kOther, curl_multi_strerror(rc)));
        return;
      }
      active_[c] = cmd.call;
      return;
    }
    case Op::kAbort: {
      // An abort can arrive after the transfer has ended, or twice, from OnContextDone and then
      // ReleaseCall. The later ones find no entry and do nothing.
      if (!active_.count(c)) return;
      Error stopped;
      {
        std::lock_guard<std::mutex> lock(c->mu);
        stopped = c->stop;
      }
      Finish(c, stopped);
      return;
    }
    case Op::kResume:
      if (active_.count(c)) Resume(c);
      return;
    case Op::kCloseIdle:
      // Requests posted after this one must not reuse the old pool.
      close_idle_ = true;
      if (active_.empty()) RenewPool();
      return;
  }
}

void Loop::Resume(Call* c) {
  int mask;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    // Cleared before the pause state is examined, so that Pump can post another resume if the
    // upload pauses again.
    c->resume_posted = false;
    if (c->recv_paused && c->buf.size() - c->buf_off <= kRecvLowWater) c->recv_paused = false;
    if (c->send_paused && (c->up_off < c->up.size() || c->up_eof || c->up_err)) {
      c->send_paused = false;
    }
    // curl_easy_pause sets both directions at once, so a side that must stay paused has to be
    // named again. With 100 KiB unread and new upload bytes ready, the mask is CURLPAUSE_RECV
    // alone, as 100 KiB is above the low-water mark.
    mask = (c->recv_paused ? CURLPAUSE_RECV : 0) | (c->send_paused ? CURLPAUSE_SEND : 0);
  }
  // May run the write and read callbacks at once; they take c->mu themselves.
  if (CURLcode rc = curl_easy_pause(c->easy, mask); rc != CURLE_OK) {
    Finish(c, ResultError(c, rc));
  }
}

void Loop::DrainDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // Copied now because the message no longer exists once Finish has removed the easy handle.
    CURLcode rc = m->data.result;
    Call* c = nullptr;
    curl_detail::EasyGetinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
    if (!c || !active_.count(c)) continue;
    // Done before Finish so that a waiter woken by a successful end finds the head in place, even
    // if no header or body callback published it.
    if (rc == CURLE_OK && !c->head_published) PublishHead(c);
    Finish(c, ResultError(c, rc));
  }
}

// The call must be in active_. Its reference moves to released_ before the entry is erased, which
// keeps c valid through Complete and until the end of the round.
void Loop::Finish(Call* c, Error err) {
  auto it = active_.find(c);
  released_.push_back(std::move(it->second));
  active_.erase(it);
  curl_multi_remove_handle(multi_, c->easy);
  Complete(c, std::move(err));
}

void Loop::Complete(Call* c, Error err) {
  curl_easy_cleanup(c->easy);
  // Keeps ~Call from freeing the handle a second time.
  c->easy = nullptr;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->done = true;
    c->err = std::move(err);
    c->cv.notify_all();
  }
  // Ends the body pump's wait on its source and the time-out timer.
  if (c->cancel) c->cancel();
}

// Turns curl's code into the client's error. Causes recorded by our own side come first, since a
// callback that stops a transfer shows up in curl only as a general write, abort or connect
// failure.
Error Loop::ResultError(Call* c, CURLcode rc) {
  if (rc == CURLE_OK) return Error();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->stop) return c->stop;
    if (c->up_err) return c->Fail(HTTPErrorKind::kBodySource, c->up_err.Message(), c->up_err);
  }
  if (c->limit_hit) {
    return c->Fail(HTTPErrorKind::kBodyTooLarge,
                   Sprintf("response body larger than %d bytes", c->max_body));
  }
  std::string detail(CurlText(rc, c->errbuf));
  // The code is checked too, because curl may try another address after a refusal and connect
  // there; a later failure then has nothing to do with the hook.
  if (c->refusal && rc == CURLE_COULDNT_CONNECT) {
    return c->Fail(HTTPErrorKind::kDialRefused, c->refusal.Message(), c->refusal, rc);
  }
  long os_errno = 0;
  long connect_code = 0;
  if (c->easy) {
    curl_detail::EasyGetinfo(c->easy, CURLINFO_OS_ERRNO, &os_errno);
    curl_detail::EasyGetinfo(c->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  }
  HTTPErrorKind kind = HTTPErrorKind::kOther;
  Error cause;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HTTPErrorKind::kDNS;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = os_errno == ECONNREFUSED ? HTTPErrorKind::kConnectionRefused
             : os_errno == ETIMEDOUT  ? HTTPErrorKind::kTimeout
                                      : HTTPErrorKind::kConnect;
      break;
    case CURLE_INTERFACE_FAILED:
      kind = HTTPErrorKind::kConnect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HTTPErrorKind::kTimeout;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      kind = HTTPErrorKind::kTLSCertificate;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      kind = HTTPErrorKind::kTLS;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = HTTPErrorKind::kTooManyRedirects;
      break;
    case CURLE_PARTIAL_FILE:
      kind = HTTPErrorKind::kUnexpectedEOF;
      cause = ErrUnexpectedEOF;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Separates a proxy that turned down the tunnel from a lost connection: a CONNECT answer of
      // 407 gives kProxy, while 200, or 0 when there was no CONNECT, gives kConnectionLost.
      kind = connect_code >= 300 ? HTTPErrorKind::kProxy : HTTPErrorKind::kConnectionLost;
      break;
    case CURLE_PROXY:
      kind = HTTPErrorKind::kProxy;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = HTTPErrorKind::kInvalidRequest;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      kind = HTTPErrorKind::kProtocol;
      break;
    default:
      break;
  }
  return c->Fail(kind, std::move(detail), std::move(cause), rc);
}

// Builds the head without the lock and takes c->mu only to hand it over. Callers must therefore
// not hold c->mu. The block's header is moved out, so this runs once per call, guarded by
// head_published.
void Loop::PublishHead(Call* c) {
  c->head_published = true;
  HeadBlock& b = c->block;
  Head h;
  h.status = b.status;
  if (h.status == 0) {
    long code = 0;
    curl_detail::EasyGetinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
    h.status = static_cast<int>(code);
  }
  // HTTP/2 and later send no reason phrase, so the standard text for the status stands in.
  h.status_text = b.reason.empty() ? std::string(StatusText(h.status)) : b.reason;
  h.proto = b.proto;
  h.header = std::move(b.header);
  char* url = nullptr;
  curl_detail::EasyGetinfo(c->easy, CURLINFO_EFFECTIVE_URL, &url);
  h.url = url ? url : c->url;
  char* ip = nullptr;
  long port = 0;
  curl_detail::EasyGetinfo(c->easy, CURLINFO_PRIMARY_IP, &ip);
  curl_detail::EasyGetinfo(c->easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip && ip[0]) {
    DialAddress a;
    a.ip = ip;
    a.port = static_cast<uint16_t>(port);
    a.ipv6 = a.ip.find(':') != std::string::npos;
    h.remote_addr = a.Addr();
  }
  std::string encoding = AsciiLower(TrimBlanks(h.header.Get("Content-Encoding")));
  if (c->decode && !encoding.empty() && encoding != "identity") {
    // Once curl has decoded the body, these fields no longer describe what the reader gets: the
    // length counted the encoded bytes. content_length then stays -1.
    h.header.Del("Content-Encoding");
    h.header.Del("Content-Length");
    h.uncompressed = true;
  }
  if (std::string cl = h.header.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(cl.c_str(), &end, 10);
    // The whole value must be a number: "12, 12" stops at the comma and leaves the length at -1.
    if (end && *end == '\0' && n >= 0) h.content_length = n;
  }
  std::lock_guard<std::mutex> lock(c->mu);
  c->head = std::move(h);
  c->head_ready = true;
  c->cv.notify_all();
}

void Loop::EndOfHeadBlock(Call* c) {
  int code = c->block.status;
  // Interim answers (100 Continue, 103 Early Hints) are followed by the real one.
  if (code >= 100 && code < 200 && code != 101) return;
  // A redirect curl follows is not the answer either; one it would not follow (the limit is
  // reached) ends the transfer with an error instead.
  if (code >= 300 && code < 400 && c->max_redirects > 0 && c->block.header.Has("Location")) {
    return;
  }
  PublishHead(c);
}

size_t Loop::OnHeader(char* data, size_t size, size_t n, void* ud) {
  Call* c = static_cast<Call*>(ud);
  // Curl treats a return value other than this length as a failure, so lines that are skipped
  // still report it in full.
  size_t len = size * n;
  if (c->head_published) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadBlock& b = c->block;
  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts afresh, so fields of a redirect or interim answer do not leak into
    // the next head.
    b = HeadBlock{};
    size_t sp = line.find(' ');
    b.proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; "HTTP/2 200 " is trimmed
      // to "200" and leaves the reason empty.
      std::string_view rest = TrimBlanks(line.substr(sp + 1));
      b.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 3) b.reason = std::string(TrimBlanks(rest.substr(3)));
    }
    return len;
  }
  if (line.empty()) {
    EndOfHeadBlock(c);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !b.last_key.empty()) {
    // An obsolete folded continuation of the previous field.
    std::vector<std::string> values = b.header.Values(b.last_key);
    if (values.empty()) return len;
    // Only the last value of a repeated field is extended: "one" followed by a line "  two"
    // becomes "one two". The field is then removed and added again with all its values in order.
    values.back() += " " + std::string(TrimBlanks(line));
    b.header.Del(b.last_key);
    for (std::string& v : values) b.header.Add(b.last_key, std::move(v));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string key(TrimBlanks(line.substr(0, colon)));
  b.header.Add(key, std::string(TrimBlanks(line.substr(colon + 1))));
  b.last_key = key;
  return len;
}

size_t Loop::OnWrite(char* data, size_t size, size_t n, void* ud) {
  Call* c = static_cast<Call*>(ud);
  size_t len = size * n;
  // Must come before the lock, as PublishHead takes c->mu itself. It also ensures that the head is
  // ready before any body byte is.
  if (!c->head_published) PublishHead(c);
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->stop) return 0;
  if (c->buf.size() - c->buf_off >= kRecvHighWater) {
    c->recv_paused = true;
    // Curl keeps the refused bytes and delivers them again after the resume, so nothing is stored
    // or counted here.
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t take = len;
  if (c->max_body >= 0 && c->received + static_cast<int64_t>(len) > c->max_body) {
    // With max_body 10, 8 bytes received and 5 arriving, 2 are kept and the return value 0 ends
    // the transfer; ResultError then reports kBodyTooLarge. A body of exactly 10 bytes passes, and
    // a negative max_body means no limit.
    take = static_cast<size_t>(c->max_body - c->received);
    c->limit_hit = true;
  }
  // Drops the consumed front only once it is at least half the buffer, so an erase never moves
  // more bytes than have been read since the last one.
  if (c->buf_off > 0 && c->buf_off >= c->buf.size() / 2) {
    c->buf.erase(0, c->buf_off);
    c->buf_off = 0;
  }
  c->buf.append(data, take);
  c->received += static_cast<int64_t>(take);
  c->cv.notify_all();
  return c->limit_hit ? 0 : len;
}

size_t Loop::OnRead(char* out, size_t size, size_t n, void* ud) {
  Call* c = static_cast<Call*>(ud);
  size_t cap = size * n;
  std::lock_guard<std::mutex> lock(c->mu);
  // Buffered bytes go out before an error or the end is reported, so all that the source delivered
  // earlier is sent first.
  if (c->up_off < c->up.size()) {
    size_t k = std::min(cap, c->up.size() - c->up_off);
    std::memcpy(out, c->up.data() + c->up_off, k);
    c->up_off += k;
    if (c->up_off == c->up.size()) {
      c->up.clear();
      c->up_off = 0;
    }
    c->cv.notify_all();
    return k;
  }
  if (c->up_err) return CURL_READFUNC_ABORT;
  if (c->up_eof) return 0;
  // Set under the same lock Pump holds when it adds bytes, so either this callback sees the bytes
  // or Pump sees the pause and posts a resume.
  c->send_paused = true;
  return CURL_READFUNC_PAUSE;
}

curl_socket_t Loop::OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  Call* c = static_cast<Call*>(ud);
  const OpenSocketHook& hook = c->config->options.open_socket;
  if (hook && purpose == CURLSOCKTYPE_IPCXN) {
    DialAddress a;
    a.host = c->dial_host;
    a.via_proxy = c->via_proxy;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      a.port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      a.port = ntohs(sin6->sin6_port);
      a.ipv6 = true;
    }
    a.ip = text;
    DialDecision d = hook(c->ctx, a);
    if (d.refuse) {
      // Kept for ResultError, since curl itself reports a refused socket just as a failed
      // connection.
      c->refusal = d.refuse;
      return CURL_SOCKET_BAD;
    }
  }
  // curl's own sockets would leak into child processes without SOCK_CLOEXEC.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void Pump(Call* c) {
  std::vector<char> chunk(kPumpChunk);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(c->mu);
      // Space is checked before a read, so unsent bytes can pass the mark by up to one chunk:
      // 65,535 waiting plus 16,384 read makes 81,919.
      c->cv.wait(lock,
                 [&] { return c->done || c->stop || c->up.size() - c->up_off < kSendHighWater; });
      if (c->done || c->stop) return;
    }
    // Read without holding c->mu, because a slow source would otherwise block curl's callbacks and
    // with them every transfer on the loop.
    Result<size_t> r = c->source->Read(c->ctx, chunk);
    bool post = false;
    bool last = !r.ok() || *r == 0;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (!r.ok()) {
        c->up_err = r.err();
      } else if (*r == 0) {
        c->up_eof = true;
      } else {
        c->up.append(chunk.data(), std::min(*r, chunk.size()));
      }
      // The end and an error also need a resume, or a paused upload would never learn of them.
      // resume_posted limits this to one queued command per pause.
      if (c->send_paused && !c->resume_posted) {
        c->resume_posted = true;
        post = true;
      }
    }
    if (post) c->loop->Post(Loop::Op::kResume, c->shared_from_this());
    if (last) return;
  }
}

void OnContextDone(Call* c) {
  Error e;
  // The call's own context also ends when Complete or ReleaseCall cancels it. The time-out error
  // built in that case is discarded below, as done or stop is already set.
  if (c->caller_ctx.Done()) {
    Error cause = c->caller_ctx.Err();
    e = c->Fail(HTTPErrorKind::kCanceled, cause.Message(), cause);
  } else {
    e = c->Fail(HTTPErrorKind::kTimeout, Sprintf("request time-out of %v exceeded", c->timeout));
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    // The first reason to stop is kept, and a finished call keeps its result. Only a newly set
    // stop posts an abort.
    if (!c->done && !c->stop) {
      c->stop = e;
      c->buf.clear();
      c->buf_off = 0;
      c->cv.notify_all();
      post = true;
    }
  }
  if (post) c->loop->Post(Loop::Op::kAbort, c->shared_from_this());
}

void ReleaseCall(const std::shared_ptr<Call>& c, const Error& reason) {
  c->on_ctx_done.Stop();
  bool abort = false;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    abort = !c->done;
    if (!c->stop) c->stop = reason;
    c->buf.clear();
    c->buf_off = 0;
    c->cv.notify_all();
  }
  // Has to precede the wait: the pump may be blocked in its source's Read, which only the end of
  // the context can interrupt. The notify above wakes it if it is waiting for buffer space
  // instead.
  if (c->cancel) c->cancel();
  c->pump.Wait();
  // The transfer may have ended since abort was decided; Handle then finds no active entry and
  // ignores the command.
  if (abort) c->loop->Post(Loop::Op::kAbort, c);
}

Error ClosedError(const Call& c) {
  return c.Fail(HTTPErrorKind::kClosed, "response body closed", ErrClosed);
}

}  // namespace quelt::net::http_detail
