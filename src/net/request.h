// Request: one HTTP request as a handler sees it.
//
// The server builds a Request for every request it reads and hands it to the handler together
// with a ResponseWriter; the request lives until the handler returns. Its Context ends when the
// client goes away (noticed while the handler runs, not only at the next write), when a read or
// write on the connection fails, when the handler returns, or when the server is forced to stop.
// Its body is read in pieces with Read and can be limited per route (SetBodyLimit).
//
// NewRequest builds one without a server, for handler tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/url.h"
#include "net/http_types.h"

namespace quelt::net {

// The source of a request body. The server provides one reading from the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes: the count read (> 0 for a non-empty buf), 0 at the end of the
  // body, or an error. Ending ctx while the read waits aborts the read (and, for a body coming
  // from a connection, the connection: the rest of the body can no longer be told apart).
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
};

// The error of reading past a body limit. The server answers requests whose declared length is
// already above the limit with 413 before the handler runs; a body of unknown length is cut
// with this error once it passes the limit.
class MaxBytesError final : public ErrorBase {
 public:
  explicit MaxBytesError(int64_t limit) : limit_(limit) {}
  int64_t limit() const { return limit_; }
  std::string Message() const override { return "http: request body too large"; }

 private:
  int64_t limit_;
};

class Request {
 public:
  Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // "GET", "POST", ... as sent.
  const std::string& Method() const { return method_; }
  // The request target as sent on the request line ("/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The target parsed as a URL (scheme and host only for an absolute target, host only for
  // CONNECT's authority form).
  const url::URL& URL() const { return url_; }
  // The path with every escape decoded ("/a b"); "*" for OPTIONS *, "" for CONNECT host:port.
  const std::string& Path() const { return url_.Path; }
  // The path as sent, escapes kept ("/a%20b"); of an absolute target, the part after its
  // authority. Routing splits this form, so "%2F" stays inside its segment.
  const std::string& RawPath() const { return raw_path_; }
  // The query as sent, without the '?'.
  const std::string& RawQuery() const { return url_.RawQuery; }
  // The query, parsed (malformed pairs dropped).
  const url::Values& Query() const { return query_; }
  // "HTTP/1.1"
  std::string Proto() const;
  int ProtoMajor() const { return proto_major_; }
  int ProtoMinor() const { return proto_minor_; }
  // The host the request is for: the host of an absolute target, else the Host field (which is
  // then not kept in Header()).
  const std::string& Host() const { return host_; }
  // The peer: "ip:port" on TCP ("[::1]:5000" for IPv6), "@" on a Unix socket.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The declared body length; -1 when unknown (chunked), 0 when there is no body.
  int64_t ContentLength() const { return content_length_; }

  const net::Header& Header() const { return header_; }
  net::Header& Header() { return header_; }

  // The request's context (see the file comment).
  const quelt::Context& Context() const { return ctx_; }
  // Replaces the context; middleware derives a context from Context() and sets it before
  // calling the next handler.
  void SetContext(quelt::Context ctx) { ctx_ = std::move(ctx); }

  // The value of the route wildcard {name}; "" when the pattern has none by that name.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The route pattern that matched ("GET /items/{id}"); "" when no router ran.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

  // Reads the next piece of the body (see BodyReader::Read). Past the limit set by SetBodyLimit
  // the read fails with a MaxBytesError; a body that is cut short fails with ErrUnexpectedEOF.
  Result<size_t> Read(const quelt::Context& ctx, std::span<char> buf);
  // Reads the rest of the body.
  Result<std::string> ReadAll(const quelt::Context& ctx);
  // Limits the body to limit bytes in all (counting what was already read), replacing an earlier
  // limit; -1 removes it.
  void SetBodyLimit(int64_t limit);
  int64_t BodyLimit() const { return body_limit_; }
  // Bytes of the body read so far.
  int64_t BodyBytesRead() const { return body_read_; }

  // Used by whoever builds the request (the server, NewRequest).
  void SetMethod(std::string method) { method_ = std::move(method); }
  // Sets the target (parsed by ParseRequestTarget for the method set before) and derives the
  // path, raw path, query and, for a target with an authority, the host. Fails, changing
  // nothing, when the target does not parse.
  Error SetTarget(std::string_view target);
  void SetProto(int major, int minor) {
    proto_major_ = major;
    proto_minor_ = minor;
  }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetContentLength(int64_t n) { content_length_ = n; }
  void SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  url::URL url_;
  std::string raw_path_ = "/";
  url::Values query_;
  int proto_major_ = 1;
  int proto_minor_ = 1;
  std::string host_;
  std::string remote_addr_;
  int64_t content_length_ = 0;
  net::Header header_;
  quelt::Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  std::unique_ptr<BodyReader> body_;
  int64_t body_limit_ = -1;
  int64_t body_read_ = 0;
};

// A request target parsed once, by the rules of HTTP/1.1 request lines: origin form
// ("/a%20b?x=1"), absolute form with an authority ("http://host:8080/a?x=1"), authority form
// ("host:443", CONNECT only) or asterisk form ("*", OPTIONS only). Anything else fails, so the
// server answers it with 400.
struct RequestTarget {
  url::URL url;          // an absolute target without a path asks for "/"
  std::string raw_path;  // the path as sent, up to the query: what routing sees
};
Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target);

// A request for target ("/path?q" or "http://host/path") with the given body, as a server would
// build it: Host from the target (else "example.com"), ContentLength the body's length,
// RemoteAddr "192.0.2.1:1234", a Background context.
Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view target,
                                            std::string body = "");

}  // namespace quelt::net
