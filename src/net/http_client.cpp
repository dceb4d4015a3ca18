#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/url.h"

namespace quelt::net {

namespace {

// Unread body bytes above which the transfer pauses until the reader catches up, and below which
// it resumes. The gap keeps pause/resume from flapping on every chunk.
constexpr size_t kRecvHighWater = 256 * 1024;
constexpr size_t kRecvLowWater = 64 * 1024;
// Bytes of a body source read ahead of the connection.
constexpr size_t kSendHighWater = 64 * 1024;
constexpr size_t kPumpChunk = 16 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string BracketIPv6(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// ---- proxies -----------------------------------------------------------------------------------

// The parts of a request URL the proxy choice looks at.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // the scheme's default when the URL names none
};

Result<URLParts> ParseURLParts(std::string_view text) {
  QUELT_ASSIGN_OR_RETURN(url::URL u, url::Parse(text));
  URLParts out;
  out.scheme = AsciiLower(u.Scheme);
  out.host = AsciiLower(u.Hostname());
  out.port = u.Port();
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

// NO_PROXY entries: "*"; IP addresses and CIDR prefixes; domain names, which match themselves
// and their subdomains; ".domain" and "*.domain", which match subdomains only. Addresses and
// names may carry ":port".
bool NoProxyMatches(std::string_view list, const URLParts& u) {
  std::optional<IP> host_ip = ParseIP(u.host);
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = AsciiLower(TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (Result<ParsedCIDR> cidr = ParseCIDR(entry); cidr.ok()) {
      if (host_ip && cidr->net.Contains(*host_ip)) return true;
      continue;
    }
    std::string phost = entry, pport;
    if (Result<HostPort> hp = SplitHostPort(entry); hp.ok()) {
      if (hp->host.empty()) continue;
      phost = hp->host;
      pport = hp->port;
    }
    bool port_ok = pport.empty() || pport == u.port;
    if (std::optional<IP> pip = ParseIP(phost)) {
      if (host_ip && *pip == *host_ip && port_ok) return true;
      continue;
    }
    if (phost.rfind("*.", 0) == 0) phost.erase(0, 1);
    bool match_self = phost.front() != '.';
    if (match_self) phost.insert(phost.begin(), '.');
    bool suffix = u.host.size() >= phost.size() &&
                  u.host.compare(u.host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_self && u.host == phost.substr(1))) && port_ok) return true;
  }
  return false;
}

// A proxy setting as a URL curl accepts; a bare "host:port" means an http proxy.
Result<std::string> NormalizeProxy(std::string_view setting) {
  std::string proxy(TrimSpace(setting));
  Result<url::URL> u = url::Parse(proxy);
  if (!u.ok() || u->Scheme.empty() || u->Host.empty()) {
    if (Result<url::URL> retry = url::Parse("http://" + proxy); retry.ok()) {
      proxy = "http://" + proxy;
      u = std::move(retry);
    }
  }
  if (!u.ok()) return Errorf("invalid proxy address %q: %w", std::string(setting), u.err());
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  std::string scheme = AsciiLower(u->Scheme);
  bool known = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                           [&](const char* s) { return scheme == s; });
  if (!known || u->Hostname().empty()) {
    return Errorf("invalid proxy address %q: unsupported proxy", std::string(setting));
  }
  return proxy;
}

std::string EnvValue(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(TrimSpace(v)) : std::string();
}

std::string FirstEnv(std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (std::string v = EnvValue(k); !v.empty()) return v;
  }
  return "";
}

std::string_view CurlText(CURLcode rc, const char* errbuf) {
  if (errbuf && errbuf[0]) return TrimSpace(errbuf);
  return curl_easy_strerror(rc);
}

}  // namespace

namespace http_detail {

// The proxy settings of the environment, read once when a client is made.
struct ProxyEnv {
  std::string http, https, all, no_proxy;

  static ProxyEnv Read() {
    ProxyEnv e;
    e.https = FirstEnv({"HTTPS_PROXY", "https_proxy"});
    // Under CGI, HTTP_PROXY may come from the request's "Proxy:" header: only the lower-case
    // form, which no request can set, is trusted there.
    e.http = EnvValue("REQUEST_METHOD").empty() ? FirstEnv({"HTTP_PROXY", "http_proxy"})
                                                : EnvValue("http_proxy");
    e.all = FirstEnv({"ALL_PROXY", "all_proxy"});
    e.no_proxy = FirstEnv({"NO_PROXY", "no_proxy"});
    return e;
  }

  Result<std::string> For(const URLParts& u) const {
    std::string proxy = u.scheme == "https" ? https : u.scheme == "http" ? http : "";
    if (proxy.empty()) proxy = all;
    if (proxy.empty()) return std::string();
    if (u.host == "localhost") return std::string();
    if (std::optional<IP> ip = ParseIP(u.host); ip && ip->IsLoopback()) return std::string();
    if (NoProxyMatches(no_proxy, u)) return std::string();
    return NormalizeProxy(proxy);
  }
};

struct ClientConfig {
  ClientOptions options;
  ProxyEnv env;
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

  explicit Loop(int max_idle_conns) : max_idle_conns_(max_idle_conns) {
    multi_ = NewMulti();
    ok_ = multi_ != nullptr;
    if (ok_) tasks_.Go([this] { Run(); });
  }

  // False when curl could not make a multi handle (out of memory): no request can run.
  bool ok() const { return ok_; }

  ~Loop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (multi_) curl_multi_wakeup(multi_);
    }
    tasks_.Wait();
  }

  void Post(Op op, std::shared_ptr<Call> call) {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back({op, std::move(call)});
    if (multi_) curl_multi_wakeup(multi_);
  }

 private:
  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    if (!m) return nullptr;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(max_idle_conns_, 1)));
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    return m;
  }

  void Run() {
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
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ && active_.empty() && commands_.empty()) break;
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

  // Drops the connection pool by replacing the multi handle; only done when no transfer runs.
  void RenewPool() {
    close_idle_ = false;
    CURLM* fresh = NewMulti();
    if (!fresh) return;
    CURLM* old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = multi_;
      multi_ = fresh;
    }
    curl_multi_cleanup(old);
  }

  void Handle(Command& cmd) {
    Call* c = cmd.call.get();
    switch (cmd.op) {
      case Op::kAdd: {
        Error stopped;
        {
          std::lock_guard<std::mutex> lock(c->mu);
          stopped = c->stop;
        }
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

  void Resume(Call* c) {
    int mask;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->resume_posted = false;
      if (c->recv_paused && c->buf.size() - c->buf_off <= kRecvLowWater) c->recv_paused = false;
      if (c->send_paused && (c->up_off < c->up.size() || c->up_eof || c->up_err)) {
        c->send_paused = false;
      }
      mask = (c->recv_paused ? CURLPAUSE_RECV : 0) | (c->send_paused ? CURLPAUSE_SEND : 0);
    }
    // May run the write and read callbacks at once; they take c->mu themselves.
    if (CURLcode rc = curl_easy_pause(c->easy, mask); rc != CURLE_OK) {
      Finish(c, ResultError(c, rc));
    }
  }

  void DrainDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURLcode rc = m->data.result;
      Call* c = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &c);
      if (!c || !active_.count(c)) continue;
      if (rc == CURLE_OK && !c->head_published) PublishHead(c);
      Finish(c, ResultError(c, rc));
    }
  }

  // Takes a transfer out of the multi handle and reports its result.
  void Finish(Call* c, Error err) {
    auto it = active_.find(c);
    std::shared_ptr<Call> keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, c->easy);
    Complete(c, std::move(err));
  }

  void Complete(Call* c, Error err) {
    curl_easy_cleanup(c->easy);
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

 public:
  // ---- callbacks, on the transfer thread --------------------------------------------------

  static Error ResultError(Call* c, CURLcode rc) {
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
    if (c->refusal && rc == CURLE_COULDNT_CONNECT) {
      return c->Fail(HTTPErrorKind::kDialRefused, c->refusal.Message(), c->refusal, rc);
    }
    long os_errno = 0;
    long connect_code = 0;
    if (c->easy) {
      curl_easy_getinfo(c->easy, CURLINFO_OS_ERRNO, &os_errno);
      curl_easy_getinfo(c->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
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

  static void PublishHead(Call* c) {
    c->head_published = true;
    HeadBlock& b = c->block;
    Head h;
    h.status = b.status;
    if (h.status == 0) {
      long code = 0;
      curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
      h.status = static_cast<int>(code);
    }
    h.status_text = b.reason.empty() ? std::string(StatusText(h.status)) : b.reason;
    h.proto = b.proto;
    h.header = std::move(b.header);
    char* url = nullptr;
    curl_easy_getinfo(c->easy, CURLINFO_EFFECTIVE_URL, &url);
    h.url = url ? url : c->url;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(c->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(c->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && ip[0]) {
      DialAddress a;
      a.ip = ip;
      a.port = static_cast<uint16_t>(port);
      a.ipv6 = a.ip.find(':') != std::string::npos;
      h.remote_addr = a.Addr();
    }
    std::string encoding = AsciiLower(TrimSpace(h.header.Get("Content-Encoding")));
    if (c->decode && !encoding.empty() && encoding != "identity") {
      h.header.Del("Content-Encoding");
      h.header.Del("Content-Length");
      h.uncompressed = true;
    }
    if (std::string cl = h.header.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long n = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 0) h.content_length = n;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    c->head = std::move(h);
    c->head_ready = true;
    c->cv.notify_all();
  }

  static void EndOfHeadBlock(Call* c) {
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

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
    Call* c = static_cast<Call*>(ud);
    size_t len = size * n;
    if (c->head_published) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HeadBlock& b = c->block;
    if (line.substr(0, 5) == "HTTP/") {
      b = HeadBlock{};
      size_t sp = line.find(' ');
      b.proto = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string_view rest = TrimSpace(line.substr(sp + 1));
        b.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
        if (rest.size() > 3) b.reason = std::string(TrimSpace(rest.substr(3)));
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
      values.back() += " " + std::string(TrimSpace(line));
      b.header.Del(b.last_key);
      for (std::string& v : values) b.header.Add(b.last_key, std::move(v));
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string key(TrimSpace(line.substr(0, colon)));
    b.header.Add(key, std::string(TrimSpace(line.substr(colon + 1))));
    b.last_key = key;
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
    Call* c = static_cast<Call*>(ud);
    size_t len = size * n;
    if (!c->head_published) PublishHead(c);
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->stop) return 0;
    if (c->buf.size() - c->buf_off >= kRecvHighWater) {
      c->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = len;
    if (c->max_body >= 0 && c->received + static_cast<int64_t>(len) > c->max_body) {
      take = static_cast<size_t>(c->max_body - c->received);
      c->limit_hit = true;
    }
    if (c->buf_off > 0 && c->buf_off >= c->buf.size() / 2) {
      c->buf.erase(0, c->buf_off);
      c->buf_off = 0;
    }
    c->buf.append(data, take);
    c->received += static_cast<int64_t>(take);
    c->cv.notify_all();
    return c->limit_hit ? 0 : len;
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* ud) {
    Call* c = static_cast<Call*>(ud);
    size_t cap = size * n;
    std::lock_guard<std::mutex> lock(c->mu);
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
    c->send_paused = true;
    return CURL_READFUNC_PAUSE;
  }

  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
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
        c->refusal = d.refuse;
        return CURL_SOCKET_BAD;
      }
    }
    // curl's own sockets would leak into child processes without SOCK_CLOEXEC.
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

 private:
  const int max_idle_conns_;
  std::mutex mu_;
  CURLM* multi_ = nullptr;  // replaced under mu_, used by the transfer thread
  bool ok_ = false;
  std::vector<Command> commands_;
  bool stopping_ = false;
  // Transfer thread only.
  std::unordered_map<Call*, std::shared_ptr<Call>> active_;
  bool close_idle_ = false;
  TaskGroup tasks_;
};

namespace {

// Feeds a body source into the call's upload buffer, ahead of the connection.
void Pump(Call* c) {
  std::vector<char> chunk(kPumpChunk);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock,
                 [&] { return c->done || c->stop || c->up.size() - c->up_off < kSendHighWater; });
      if (c->done || c->stop) return;
    }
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
      if (c->send_paused && !c->resume_posted) {
        c->resume_posted = true;
        post = true;
      }
    }
    if (post) c->loop->Post(Loop::Op::kResume, c->shared_from_this());
    if (last) return;
  }
}

// Runs when the call's context ends: the caller's context, or the request's time-out.
void OnContextDone(Call* c) {
  Error e;
  if (c->caller_ctx.Done()) {
    Error cause = c->caller_ctx.Err();
    e = c->Fail(HTTPErrorKind::kCanceled, cause.Message(), cause);
  } else {
    e = c->Fail(HTTPErrorKind::kTimeout, Sprintf("request time-out of %v exceeded", c->timeout));
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(c->mu);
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

// The owner lets go of a call: ends its transfer if it still runs and joins its pump.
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
  if (c->cancel) c->cancel();
  c->pump.Wait();
  if (abort) c->loop->Post(Loop::Op::kAbort, c);
}

template <class T>
void SetOpt(CURL* e, CURLoption opt, T value) {
  curl_easy_setopt(e, opt, value);
}

// Prepares the curl handle of a call. Fails with kInvalidRequest.
Error SetUp(Call& c, const HTTPRequest& req) {
  const ClientConfig& cfg = *c.config;
  const ClientOptions& opt = cfg.options;
  auto invalid = [&](std::string detail) {
    return c.Fail(HTTPErrorKind::kInvalidRequest, std::move(detail));
  };
  if (!ValidHeaderFieldName(c.method)) return invalid(Sprintf("invalid method %q", c.method));
  Result<URLParts> parts = ParseURLParts(c.url);
  if (!parts.ok()) return invalid(Sprintf("parse URL: %s", parts.err().Message()));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return invalid(Sprintf("unsupported protocol scheme %q", parts->scheme));
  }
  if (parts->host.empty()) return invalid("no host in request URL");

  Result<std::string> proxy = std::string();
  switch (opt.proxy.mode) {
    case ProxyOptions::Mode::kEnvironment:
      proxy = cfg.env.For(*parts);
      break;
    case ProxyOptions::Mode::kNone:
      break;
    case ProxyOptions::Mode::kURL:
      proxy = cfg.fixed_proxy;
      break;
  }
  if (!proxy.ok()) return c.Fail(HTTPErrorKind::kProxy, proxy.err().Message(), proxy.err());
  c.via_proxy = !proxy->empty();
  c.dial_host = parts->host;
  if (c.via_proxy) {
    if (Result<URLParts> pp = ParseURLParts(*proxy); pp.ok()) c.dial_host = pp->host;
  }

  for (const auto& [key, values] : req.header) {
    if (!ValidHeaderFieldName(key)) return invalid(Sprintf("invalid header field name %q", key));
    for (const std::string& v : values) {
      if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
        return invalid(Sprintf("invalid header field value for %q", key));
      }
      // "Name;" is curl's way to send a field with an empty value.
      std::string line = v.empty() ? key + ";" : key + ": " + v;
      c.headers = curl_slist_append(c.headers, line.c_str());
    }
  }
  bool has_body =
      c.source || !c.body.empty() || c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
  // curl adds fields the caller did not ask for; an empty "Name:" suppresses one.
  if (!req.header.Has("Accept")) c.headers = curl_slist_append(c.headers, "Accept:");
  if (!req.header.Has("Expect")) c.headers = curl_slist_append(c.headers, "Expect:");
  if (has_body && !req.header.Has("Content-Type")) {
    c.headers = curl_slist_append(c.headers, "Content-Type:");
  }

  CURL* e = curl_easy_init();
  if (!e) return c.Fail(HTTPErrorKind::kOther, "cannot create a curl handle");
  c.easy = e;
  SetOpt(e, CURLOPT_URL, c.url.c_str());
  SetOpt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOpt(e, CURLOPT_PATH_AS_IS, 1L);
  SetOpt(e, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer must not wait for a name lookup in progress.
  SetOpt(e, CURLOPT_QUICK_EXIT, 1L);
  SetOpt(e, CURLOPT_PRIVATE, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_ERRORBUFFER, c.errbuf);
  SetOpt(e, CURLOPT_HEADERFUNCTION, &Loop::OnHeader);
  SetOpt(e, CURLOPT_HEADERDATA, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_WRITEFUNCTION, &Loop::OnWrite);
  SetOpt(e, CURLOPT_WRITEDATA, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpenSocket);
  SetOpt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&c));
  SetOpt(e, CURLOPT_HTTPHEADER, c.headers);

  if (c.method == "HEAD") {
    SetOpt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    SetOpt(e, CURLOPT_HTTPGET, 1L);
    if (c.method != "GET") SetOpt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  } else {
    SetOpt(e, CURLOPT_POST, 1L);
    if (c.source) {
      SetOpt(e, CURLOPT_READFUNCTION, &Loop::OnRead);
      SetOpt(e, CURLOPT_READDATA, static_cast<void*>(&c));
      SetOpt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      SetOpt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
      SetOpt(e, CURLOPT_POSTFIELDS, c.body.data());
    }
    if (c.method != "POST") SetOpt(e, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }

  if (c.max_redirects > 0) {
    SetOpt(e, CURLOPT_FOLLOWLOCATION, 1L);
    SetOpt(e, CURLOPT_MAXREDIRS, static_cast<long>(c.max_redirects));
  }
  if (c.decode) {
    SetOpt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this curl decodes
  } else {
    SetOpt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  switch (req.version.value_or(opt.version)) {
    case HTTPVersion::kAuto:
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HTTPVersion::kHTTP1_1:
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case HTTPVersion::kHTTP2PriorKnowledge:
      SetOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  if (!opt.user_agent.empty() && !req.header.Has("User-Agent")) {
    SetOpt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }

  // The proxy is decided here, NO_PROXY included: curl must not consult the environment again.
  SetOpt(e, CURLOPT_PROXY, proxy->c_str());
  SetOpt(e, CURLOPT_NOPROXY, "");
  SetOpt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (opt.connect_timeout.count() > 0) {
    SetOpt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms(opt.connect_timeout)));
  }
  if (opt.tcp_keepalive.count() > 0) {
    long secs = std::max(1L, ms(opt.tcp_keepalive) / 1000);
    SetOpt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    SetOpt(e, CURLOPT_TCP_KEEPIDLE, secs);
    SetOpt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  SetOpt(e, CURLOPT_MAXAGE_CONN, std::max(1L, ms(opt.idle_conn_timeout) / 1000));
  SetOpt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opt.ca_file.empty()) SetOpt(e, CURLOPT_CAINFO, opt.ca_file.c_str());

  if (cfg.pinned) SetOpt(e, CURLOPT_RESOLVE, cfg.pinned);
  if (cfg.connect_to) SetOpt(e, CURLOPT_CONNECT_TO, cfg.connect_to);
  if (!opt.interface.empty()) {
    std::string iface = "if!" + opt.interface;
    SetOpt(e, CURLOPT_INTERFACE, iface.c_str());  // curl copies strings
  }
  if (!opt.doh_url.empty()) SetOpt(e, CURLOPT_DOH_URL, opt.doh_url.c_str());
  return Error();
}

Error ClosedError(const Call& c) {
  return c.Fail(HTTPErrorKind::kClosed, "response body closed", ErrClosed);
}

}  // namespace
}  // namespace http_detail

using http_detail::Call;
using http_detail::Loop;

// ---- HTTPError ---------------------------------------------------------------------------------

std::string_view HTTPErrorKindName(HTTPErrorKind kind) {
  switch (kind) {
    case HTTPErrorKind::kCanceled:
      return "canceled";
    case HTTPErrorKind::kTimeout:
      return "timeout";
    case HTTPErrorKind::kDNS:
      return "dns";
    case HTTPErrorKind::kConnectionRefused:
      return "connection refused";
    case HTTPErrorKind::kConnect:
      return "connect";
    case HTTPErrorKind::kDialRefused:
      return "dial refused";
    case HTTPErrorKind::kTLSCertificate:
      return "tls certificate";
    case HTTPErrorKind::kTLS:
      return "tls";
    case HTTPErrorKind::kProxy:
      return "proxy";
    case HTTPErrorKind::kTooManyRedirects:
      return "too many redirects";
    case HTTPErrorKind::kUnexpectedEOF:
      return "unexpected eof";
    case HTTPErrorKind::kConnectionLost:
      return "connection lost";
    case HTTPErrorKind::kProtocol:
      return "protocol";
    case HTTPErrorKind::kBodyTooLarge:
      return "body too large";
    case HTTPErrorKind::kBodySource:
      return "body source";
    case HTTPErrorKind::kInvalidRequest:
      return "invalid request";
    case HTTPErrorKind::kClosed:
      return "closed";
    case HTTPErrorKind::kOther:
      return "other";
  }
  return "other";
}

HTTPError::HTTPError(HTTPErrorKind kind, std::string method, std::string url, std::string detail,
                     Error cause, int curl_code)
    : kind_(kind),
      method_(std::move(method)),
      url_(std::move(url)),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      curl_code_(curl_code) {}

bool HTTPError::Timeout() const {
  return kind_ == HTTPErrorKind::kTimeout ||
         (kind_ == HTTPErrorKind::kCanceled && Is(cause_, DeadlineExceeded));
}

std::string HTTPError::Message() const {
  // "Get", "Post": the method as the operation of a URL error is written.
  std::string op = AsciiLower(method_);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return Sprintf("%s %q: %s", op, url_, detail_);
}

std::vector<Error> HTTPError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

std::optional<HTTPErrorKind> HTTPErrorKindOf(const Error& err) {
  if (const HTTPError* e = As<HTTPError>(err)) return e->kind();
  return std::nullopt;
}

std::string DialAddress::Addr() const {
  return (ipv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// ---- HTTPResponse
// ----------------------------------------------------------------------------------

HTTPResponse::HTTPResponse(std::shared_ptr<Loop> loop, std::shared_ptr<Call> call)
    : loop_(std::move(loop)), call_(std::move(call)) {}

HTTPResponse::~HTTPResponse() { Close(); }

std::string HTTPResponse::Status() const { return std::to_string(status) + " " + status_text; }

void HTTPResponse::Close() {
  {
    std::lock_guard<std::mutex> lock(call_->mu);
    if (released_) return;
    released_ = true;
  }
  http_detail::ReleaseCall(call_, http_detail::ClosedError(*call_));
}

Result<size_t> HTTPResponse::Read(const Context& ctx, std::span<char> buf) {
  Call* c = call_.get();
  AfterDoneHandle wake;  // declared before the lock: stopped only after the lock is released
  std::unique_lock<std::mutex> lock(c->mu);
  bool watching = false;
  for (;;) {
    if (c->stop) return c->stop;
    size_t avail = c->buf.size() - c->buf_off;
    if (avail > 0 || buf.empty()) {
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), c->buf.data() + c->buf_off, n);
      c->buf_off += n;
      if (c->buf_off == c->buf.size()) {
        c->buf.clear();
        c->buf_off = 0;
      }
      bool post =
          c->recv_paused && !c->resume_posted && c->buf.size() - c->buf_off <= kRecvLowWater;
      if (post) c->resume_posted = true;
      lock.unlock();
      if (post) loop_->Post(Loop::Op::kResume, call_);
      return n;
    }
    if (c->done) {
      if (c->err) return c->err;
      return ErrEOF;
    }
    if (ctx.Done()) return ctx.Err();
    if (!watching) {
      watching = true;
      lock.unlock();
      wake = ctx.AfterDone([c] {
        std::lock_guard<std::mutex> g(c->mu);
        c->cv.notify_all();
      });
      lock.lock();
      continue;
    }
    c->cv.wait(lock);
  }
}

Result<std::string> HTTPResponse::ReadSome(const Context& ctx, size_t max) {
  std::string out(std::max<size_t>(max, 1), '\0');
  QUELT_ASSIGN_OR_RETURN(size_t n, Read(ctx, out));
  out.resize(n);
  return out;
}

Result<std::string> HTTPResponse::ReadAll(const Context& ctx) {
  std::string out;
  for (;;) {
    Result<std::string> part = ReadSome(ctx);
    if (!part.ok()) {
      if (Is(part.err(), ErrEOF)) return out;
      return part.err();
    }
    out += *part;
  }
}

// ---- HTTPClient --------------------------------------------------------------------------------

HTTPClient::HTTPClient(ClientOptions options) {
  GlobalInit();
  auto cfg = std::make_shared<http_detail::ClientConfig>();
  cfg->env = http_detail::ProxyEnv::Read();
  if (options.proxy.mode == ProxyOptions::Mode::kURL) {
    cfg->fixed_proxy = NormalizeProxy(options.proxy.url);
  }
  for (const PinnedAddress& p : options.pinned) {
    std::string entry = p.host + ":" + std::to_string(p.port) + ":";
    for (size_t i = 0; i < p.ips.size(); ++i) {
      entry += (i ? "," : "") + BracketIPv6(p.ips[i]);
    }
    cfg->pinned = curl_slist_append(cfg->pinned, entry.c_str());
  }
  for (const ConnectTo& t : options.connect_to) {
    std::string entry = BracketIPv6(t.host) + ":" + (t.port ? std::to_string(t.port) : "") + ":" +
                        BracketIPv6(t.to_host) + ":" + (t.to_port ? std::to_string(t.to_port) : "");
    cfg->connect_to = curl_slist_append(cfg->connect_to, entry.c_str());
  }
  cfg->options = std::move(options);
  loop_ = std::make_shared<Loop>(cfg->options.max_idle_conns);
  config_ = std::move(cfg);
}

HTTPClient::~HTTPClient() = default;

const ClientOptions& HTTPClient::options() const { return config_->options; }

void HTTPClient::CloseIdleConnections() { loop_->Post(Loop::Op::kCloseIdle, nullptr); }

Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const Context& ctx, HTTPRequest req) {
  auto c = std::make_shared<Call>();
  const ClientOptions& opt = config_->options;
  c->loop = loop_.get();
  c->config = config_;
  c->method = req.method.empty() ? "GET" : req.method;
  c->url = req.url;
  if (!loop_->ok()) return c->Fail(HTTPErrorKind::kOther, "cannot create a curl multi handle");
  if (ctx.Done()) {
    Error cause = ctx.Err();
    return c->Fail(HTTPErrorKind::kCanceled, cause.Message(), cause);
  }
  c->body = std::move(req.body);
  c->source = std::move(req.body_source);
  c->max_body = req.max_body_bytes.value_or(opt.max_body_bytes);
  c->max_redirects = std::max(0, req.max_redirects.value_or(opt.max_redirects));
  c->decode = req.decompress.value_or(opt.decompress) && !req.header.Has("Accept-Encoding");
  QUELT_RETURN_IF_ERROR(http_detail::SetUp(*c, req));

  c->timeout = req.timeout.count() > 0 ? req.timeout : opt.timeout;
  c->caller_ctx = ctx;
  std::tie(c->ctx, c->cancel) =
      c->timeout.count() > 0 ? WithTimeout(ctx, c->timeout) : WithCancel(ctx);
  if (c->source) c->pump.Go([p = c.get()] { http_detail::Pump(p); });
  c->on_ctx_done = c->ctx.AfterDone([p = c.get()] { http_detail::OnContextDone(p); });
  loop_->Post(Loop::Op::kAdd, c);

  Error err;
  http_detail::Head head;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    c->cv.wait(lock, [&] { return c->head_ready || c->done || c->stop; });
    if (c->stop) {
      err = c->stop;
    } else if (c->head_ready) {
      head = std::move(c->head);
    } else {
      err = c->err ? c->err : c->Fail(HTTPErrorKind::kOther, "transfer ended without a response");
    }
  }
  if (err) {
    http_detail::ReleaseCall(c, err);
    return err;
  }
  auto resp = std::make_unique<HTTPResponse>(loop_, c);
  resp->status = head.status;
  resp->status_text = std::move(head.status_text);
  resp->proto = std::move(head.proto);
  resp->header = std::move(head.header);
  resp->url = std::move(head.url);
  resp->remote_addr = std::move(head.remote_addr);
  resp->content_length = head.content_length;
  resp->uncompressed = head.uncompressed;
  return resp;
}

std::shared_ptr<HTTPClient> NewHTTPClient(ClientOptions options) {
  return std::make_shared<HTTPClient>(std::move(options));
}

Result<std::string> ProxyFromEnvironment(std::string_view url) {
  QUELT_ASSIGN_OR_RETURN(URLParts parts, ParseURLParts(url));
  return http_detail::ProxyEnv::Read().For(parts);
}

}  // namespace quelt::net
