/*
 * Turns a handler's calls into HTTP/1.x response bytes on one connection. WriteHeader fixes the
 * status and a copy of the header, Write gathers body bytes in buf_, and Send moves them through
 * out_ to the socket. The first Send calls AppendHead, which picks how the body's end is marked,
 * so that choice depends on how much was known by then. Finish makes the last Send. The first
 * failure stays in err_, which Write, Flush, Hijack and Finish return from then on.
 */
#include "net/server_writer.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "net/server_socket.h"

namespace quelt::net::server_detail {

namespace {

// Bytes of a response kept back before the head goes out, so small answers get a length.
constexpr size_t kBufferBeforeHead = 64 << 10;
// Once the head is out, body bytes are sent in pieces of about this size.
constexpr size_t kStreamBuffer = 32 << 10;

// "Mon, 02 Jan 2006 15:04:05 GMT", computed once a second per thread.
const std::string& HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Being thread-local, the cache needs no lock. The returned reference points into it, so a later
  // call on the same thread may change the text.
  thread_local time_t cached_sec = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cached_sec) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = buf;
    cached_sec = now;
  }
  return cached;
}

// Whether a comma-separated header value holds token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (AsciiEqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    // strchr also matches the terminating NUL of its string, so c != 0 must be tested first.
    ok = ok || (c >= '0' && c <= '9') || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

std::optional<int64_t> ParseContentLength(std::string_view v) {
  int64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be used up: "12a" stops at the 'a' and is refused, as are a negative
  // number and one too large for int64_t.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Field values may not carry line breaks into the response head.
void AppendFieldValue(std::string* out, std::string_view v) {
  for (char c : v) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendHeader(std::string* out, const Header& h) {
  for (const auto& [key, values] : h) {
    // A header with a malformed name is left out whole, while the rest still go out.
    if (!ValidFieldName(key)) continue;
    for (const std::string& v : values) {
      out->append(key);
      out->append(": ");
      AppendFieldValue(out, v);
      out->append("\r\n");
    }
  }
}

}  // namespace

std::string StatusLine(int code) {
  std::string_view text = StatusText(code);
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  line += text.empty() ? "status code " + std::to_string(code) : std::string(text);
  line += "\r\n";
  return line;
}

void ConnWriter::WriteHeader(int status) {
  // The first final status wins; later calls change nothing.
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) {
    c_->Log("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  // An interim status leaves status_ at 0, so several may go out and the final WriteHeader still
  // counts. 101 is treated as final.
  if (status < 200 && status != 101) {
    SendInterim(status);
    return;
  }
  status_ = status;
  // From here on, changes the handler makes to header_ no longer reach the head.
  sent_ = header_;
  body_allowed_ = status != 204 && status != 304 && status != 101;
  // After switching protocols the connection no longer speaks HTTP.
  if (status == 101) close_after_ = true;
  if (body_allowed_ && sent_.Has("Content-Length")) {
    std::optional<int64_t> n = ParseContentLength(sent_.Get("Content-Length"));
    if (n) {
      declared_ = *n;
    } else {
      // With the bad value gone, declared_ stays -1 and AppendHead treats the length as unknown.
      sent_.Del("Content-Length");
    }
  }
}

Error ConnWriter::Write(std::string_view data) {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  if (!body_allowed_) return ErrBodyNotAllowed;
  // A write that would pass the declared length is refused whole and not counted. With 10 declared
  // and 8 written, 3 more bytes fail, yet a later write of 2 still fits.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return ErrContentLength;
  }
  written_ += static_cast<int64_t>(data.size());
  // The bytes of a HEAD answer are counted but not kept, so AppendHead can still state their
  // length.
  if (head_request_) return Error();
  buf_.append(data);
  // Exactly 65536 bytes still wait here; one more sends the head and everything held.
  if (!head_sent_ && buf_.size() > kBufferBeforeHead) return Send(false);
  if (head_sent_ && buf_.size() >= kStreamBuffer) return Send(false);
  return Error();
}

Error ConnWriter::Flush() {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  return Send(false);
}

Result<std::unique_ptr<HijackedConn>> ConnWriter::Hijack() {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  // A response already begun must leave before the socket changes hands, since nothing is sent
  // from here afterwards.
  if (status_ != 0) QUELT_RETURN_IF_ERROR(Send(false));
  hijacked_ = true;
  return c_->TakeOver();
}

void ConnWriter::Abort() {
  if (hijacked_) return;
  aborted_ = true;
  buf_.clear();
  if (!err_) err_ = ErrAbortResponse;
}

Error ConnWriter::Finish() {
  if (hijacked_) return Error();
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  QUELT_RETURN_IF_ERROR(Send(true));
  if (declared_ >= 0 && written_ < declared_ && body_allowed_ && !head_request_) {
    close_after_ = true;  // the client sees a short body; the connection cannot go on
  }
  return Error();
}

void ConnWriter::SendInterim(int status) {
  // Interim responses do not exist in HTTP/1.0, so such a client gets none.
  if (head_sent_ || c_->ProtoMinor() == 0) return;
  std::string out = StatusLine(status);
  AppendHeader(&out, header_);
  out += "\r\n";
  Fail(SendAll(c_->fd(), out, c_->WriteTimeout()));
}

void ConnWriter::AppendHead(bool final) {
  // Moving sent_ away is fine because the head is built once: head_sent_ keeps Send from coming
  // back here.
  net::Header h = std::move(sent_);
  if (!body_allowed_) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
  } else if (declared_ >= 0) {
    h.Del("Transfer-Encoding");
  } else if (final) {
    h.Del("Transfer-Encoding");
    // On the final Send with no head out yet, buf_ holds the entire body, so its size is the
    // length. For HEAD the count stands in, and a count of 0 is left unstated because the handler
    // may simply have skipped the body.
    int64_t n = head_request_ ? written_ : static_cast<int64_t>(buf_.size());
    if (!head_request_ || n > 0) h.Set("Content-Length", std::to_string(n));
  } else if (head_request_) {
    h.Del("Transfer-Encoding");
  } else if (c_->ProtoMinor() >= 1) {
    chunked_ = true;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    close_after_ = true;  // an HTTP/1.0 client reads a body of unknown length to the end
    h.Del("Transfer-Encoding");
  }
  if (!c_->MayKeepAlive() || HasToken(h.Get("Connection"), "close")) close_after_ = true;
  if (close_after_) {
    h.Set("Connection", "close");
  } else if (c_->ProtoMinor() == 0) {
    // HTTP/1.0 closes by default, so keeping the connection has to be announced.
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", HTTPDate());
  if (body_allowed_ && !h.Has("Content-Type") && !buf_.empty()) {
    h.Set("Content-Type", DetectContentType(buf_));
  }
  out_ += StatusLine(status_);
  AppendHeader(&out_, h);
  out_ += "\r\n";
  head_sent_ = true;
}

Error ConnWriter::Send(bool final) {
  if (err_) return err_;
  out_.clear();
  if (!head_sent_) AppendHead(final);
  // An empty buffer must not become a chunk, because a chunk of size 0 ends the body. Otherwise
  // the size goes first in hex: 70000 bytes are headed by "11170".
  if (!buf_.empty()) {
    if (chunked_) {
      char hex[20];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, buf_.size(), 16);
      out_.append(hex, end);
      out_ += "\r\n";
      out_ += buf_;
      out_ += "\r\n";
    } else {
      out_ += buf_;
    }
    buf_.clear();
  }
  if (final && chunked_) out_ += "0\r\n\r\n";
  if (out_.empty()) return Error();
  Fail(SendAll(c_->fd(), out_, c_->WriteTimeout()));
  // clear() keeps the capacity, so after an unusually large send (over 128 KiB) the memory is
  // given back.
  if (out_.capacity() > 2 * kBufferBeforeHead) out_ = std::string();
  return err_;
}

// Does nothing on success, so the result of SendAll can be passed straight in.
void ConnWriter::Fail(Error err) {
  if (!err) return;
  err_ = std::move(err);
  close_after_ = true;
  c_->MarkBroken();
}

}  // namespace quelt::net::server_detail
