#include "net/request.h"

#include <algorithm>
#include <cstring>

namespace quelt::net {

namespace {

// The body of a request built in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (ctx.Done()) return ctx.Err();
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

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
  QUELT_ASSIGN_OR_RETURN(url::URL u, url::ParseRequestURI(target));
  if (u.Path.empty()) u.Path = "/";  // "http://host" asks for the root
  std::string_view raw_path = target;
  if (!u.Scheme.empty()) {
    size_t authority = raw_path.find("//");
    size_t path = authority == std::string_view::npos ? std::string_view::npos
                                                      : raw_path.find_first_of("/?", authority + 2);
    raw_path = path == std::string_view::npos ? std::string_view() : raw_path.substr(path);
  }
  raw_path = raw_path.substr(0, raw_path.find('?'));
  if (raw_path.empty()) raw_path = "/";
  target_ = std::string(target);
  raw_path_ = std::string(raw_path);
  query_ = u.Query();
  if (!u.Host.empty()) host_ = u.Host;
  url_ = std::move(u);
  return Error();
}

Result<size_t> Request::Read(const quelt::Context& ctx, std::span<char> buf) {
  if (!body_ || buf.empty()) return size_t{0};
  if (body_limit_ >= 0) {
    int64_t remaining = body_limit_ - body_read_;
    if (remaining <= 0) {
      // At the limit: the body may end right here; one more byte means it is too large.
      char probe;
      QUELT_ASSIGN_OR_RETURN(size_t n, body_->Read(ctx, std::span<char>(&probe, 1)));
      if (n == 0) return size_t{0};
      return MakeError<MaxBytesError>(body_limit_);
    }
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

void Request::SetBodyLimit(int64_t limit) { body_limit_ = limit < 0 ? -1 : limit; }

Result<std::unique_ptr<Request>> NewRequest(std::string_view method, std::string_view target,
                                            std::string body) {
  auto r = std::make_unique<Request>();
  r->SetMethod(std::string(method));
  r->SetHost("example.com");
  QUELT_RETURN_IF_ERROR(r->SetTarget(target));
  r->SetRemoteAddr("192.0.2.1:1234");
  r->SetContentLength(static_cast<int64_t>(body.size()));
  if (!body.empty()) r->SetBody(std::make_unique<StringBody>(std::move(body)));
  return r;
}

}  // namespace quelt::net
