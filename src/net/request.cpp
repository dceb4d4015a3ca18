#include "net/request.h"

#include <algorithm>
#include <cstring>

#include "base/strconv.h"

namespace quelt::net {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return NewError("invalid URL escape " +
                        Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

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

std::string_view QueryValues::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& QueryValues::Values(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

bool QueryValues::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void QueryValues::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

QueryValues ParseQuery(std::string_view raw, Error* err) {
  QueryValues out;
  auto fail = [&](Error e) {
    if (err && !*err) *err = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail(NewError("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> k = QueryUnescape(key);
    if (!k.ok()) {
      fail(k.err());
      continue;
    }
    Result<std::string> v = QueryUnescape(value);
    if (!v.ok()) {
      fail(v.err());
      continue;
    }
    out.Add(std::move(k).value(), std::move(v).value());
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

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
  std::string_view rest = target;
  std::string host;
  if (target == "*") {
    target_ = path_ = raw_path_ = "*";
    raw_query_.clear();
    query_ = QueryValues();
    return Error();
  }
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return NewError("invalid request target " + Quote(target));
    }
    rest = target.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    host = std::string(rest.substr(0, path_start));
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  Result<std::string> path = PathUnescape(raw_path);
  if (!path.ok()) return path.err();
  target_ = std::string(target);
  raw_path_ = std::string(raw_path);
  path_ = std::move(path).value();
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  query_ = ParseQuery(raw_query_);
  if (!host.empty()) host_ = std::move(host);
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
