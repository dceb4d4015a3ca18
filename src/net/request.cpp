/*
 * Parses the target of a request line into a URL plus its undecoded path, and hands out a request
 * body in pieces under an optional byte limit. SetTarget goes through ParseRequestTarget, which
 * picks the form by the method, so the method has to be set first; it stores the results only once
 * parsing has succeeded. ReadAll loops over Read, so both share the count of bytes read and the
 * limit. NewRequest performs the setters in the required order and backs a non-empty body with
 * memory.
 */
#include "net/request.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace quelt::net {

namespace {

// The body of a request built in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (ctx.Done()) return ctx.Err();
    // pos_ never passes data_.size(), so the subtraction cannot wrap; once all is read n is 0, the
    // end-of-body signal.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

Error BadTarget(std::string_view target, std::string_view why) {
  return Errorf("invalid request target %q: %s", target, why);
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view method, std::string_view target) {
  RequestTarget t;
  // Tested before the CONNECT branch, so "CONNECT *" is refused instead of being read as a host
  // named "*".
  if (target == "*") {
    if (method != "OPTIONS") return BadTarget(target, "asterisk form is for OPTIONS only");
    t.url.Path = "*";
    t.raw_path = "*";
    return t;
  }
  if (target.starts_with('/')) {
    QUELT_ASSIGN_OR_RETURN(t.url, url::ParseRequestURI(target));
    t.raw_path = std::string(target.substr(0, target.find('?')));
    return t;
  }
  if (method == "CONNECT") {
    // host:port and nothing else; read as the authority of a URL, as a proxy would.
    QUELT_ASSIGN_OR_RETURN(t.url, url::ParseRequestURI("http://" + std::string(target)));
    if (t.url.Host.empty() || t.url.User || !t.url.Path.empty() || !t.url.RawQuery.empty() ||
        t.url.ForceQuery) {
      return BadTarget(target, "not an authority");
    }
    // The "http" scheme was added only to make the text parse; it is not part of what the client
    // sent.
    t.url.Scheme.clear();
    return t;
  }
  // scheme "://" authority path-abempty ["?" query]: a scheme followed by anything but an
  // authority ("http:/x", "http:x") names no resource on this server.
  QUELT_ASSIGN_OR_RETURN(t.url, url::ParseRequestURI(target));
  if (t.url.Scheme.empty() || !t.url.Opaque.empty() || t.url.OmitHost || t.url.Host.empty()) {
    return BadTarget(target, "absolute form without an authority");
  }
  std::string_view after_authority = target.substr(t.url.Scheme.size() + 3);  // "scheme://"
  size_t path = after_authority.find_first_of("/?");
  std::string_view raw_path =
      path == std::string_view::npos ? std::string_view() : after_authority.substr(path);
  raw_path = raw_path.substr(0, raw_path.find('?'));
  t.raw_path = raw_path.empty() ? "/" : std::string(raw_path);
  if (t.url.Path.empty()) t.url.Path = "/";  // "http://host" asks for the root
  return t;
}

Request::Request() = default;
Request::~Request() = default;

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(proto_major_) + "." + std::to_string(proto_minor_);
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Error Request::SetTarget(std::string_view target) {
  QUELT_ASSIGN_OR_RETURN(RequestTarget t, ParseRequestTarget(method_, target));
  target_ = std::string(target);
  raw_path_ = std::move(t.raw_path);
  // Query and host are taken before t.url is moved from below. A target without a host leaves the
  // one set earlier in place.
  query_ = t.url.Query();
  if (!t.url.Host.empty()) host_ = t.url.Host;
  url_ = std::move(t.url);
  return Error();
}

Result<size_t> Request::Read(const quelt::Context& ctx, std::span<char> buf) {
  if (!body_ || buf.empty()) return size_t{0};
  if (body_limit_ >= 0) {
    // Can be negative when a limit is set below what was already read; that counts as being at the
    // limit.
    int64_t remaining = body_limit_ - body_read_;
    if (remaining <= 0) {
      // At the limit: the body may end right here; one more byte means it is too large.
      char probe;
      QUELT_ASSIGN_OR_RETURN(size_t n, body_->Read(ctx, std::span<char>(&probe, 1)));
      if (n == 0) return size_t{0};
      return MakeError<MaxBytesError>(body_limit_);
    }
    // Shrinks the buffer so one read cannot cross the limit: with limit 6 and 4 bytes read, a
    // 4-byte buffer becomes 2.
    if (static_cast<uint64_t>(remaining) < buf.size()) buf = buf.first(remaining);
  }
  QUELT_ASSIGN_OR_RETURN(size_t n, body_->Read(ctx, buf));
  body_read_ += static_cast<int64_t>(n);
  return n;
}

Result<std::string> Request::ReadAll(const quelt::Context& ctx) {
  std::string out;
  char buf[16384];
  for (;;) {
    QUELT_ASSIGN_OR_RETURN(size_t n, Read(ctx, buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// A limit of 0 is a real limit that admits only an empty body.
void Request::SetBodyLimit(int64_t limit) { body_limit_ = limit < 0 ? -1 : limit; }

Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view target,
                                            std::string body) {
  auto r = std::make_unique<Request>();
  r->SetMethod(std::string(method));
  // Set before the target, so that the host of an absolute target replaces it.
  r->SetHost("example.com");
  QUELT_RETURN_IF_ERROR(r->SetTarget(target));
  r->SetRemoteAddr("192.0.2.1:1234");
  // The size has to be taken before the body is moved away. An empty body installs no reader,
  // which Read reports as the end.
  r->SetContentLength(static_cast<int64_t>(body.size()));
  if (!body.empty()) r->SetBody(std::make_unique<StringBody>(std::move(body)));
  return r;
}

}  // namespace quelt::net
