// The response writer of a server connection, and the text of response heads.
//
// ConnWriter keeps a small answer back until the handler returns so it gets a Content-Length;
// a longer or flushed one goes out with its head and then in pieces, chunked on HTTP/1.1. It
// reaches its connection only through WriterConn, so it needs none of the request parsing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/http_types.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::net::server_detail {

// What a response writer needs of the connection it writes to.
class WriterConn {
 public:
  virtual ~WriterConn() = default;
  virtual int fd() const = 0;
  // The minor version of the request's HTTP/1.x.
  virtual int ProtoMinor() const = 0;
  // Bounds each wait for room to write (zero: none).
  virtual std::chrono::nanoseconds WriteTimeout() const = 0;
  virtual void Log(std::string_view msg) const = 0;
  // Whether the connection may carry another request after this one: the client asked to keep
  // it, the server is not stopping, and a body left unread can be read away.
  virtual bool MayKeepAlive() const = 0;
  // A write failed: the connection cannot go on and its request ends.
  virtual void MarkBroken() = 0;
  // Hands the socket, with what was read past the request head, to the caller.
  virtual std::unique_ptr<HijackedConn> TakeOver() = 0;
};

// "HTTP/1.1 404 Not Found\r\n".
std::string StatusLine(int code);

class ConnWriter final : public ResponseWriter, public Flusher, public Hijacker, public Aborter {
 public:
  ConnWriter(WriterConn* c, const Request& r) : c_(c), head_request_(r.Method() == "HEAD") {}

  net::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  Result<std::unique_ptr<HijackedConn>> Hijack() override;
  // Drops what is buffered and fails every later write; the connection ends the response.
  void Abort() override;
  // Completes the response once the handler returned.
  Error Finish();

  bool head_sent() const { return head_sent_; }
  bool hijacked() const { return hijacked_; }
  bool close_after() const { return close_after_; }
  bool aborted() const { return aborted_; }

 private:
  void SendInterim(int status);
  void AppendHead(bool final);
  Error Send(bool final);
  void Fail(Error err);

  WriterConn* c_;
  bool head_request_;
  net::Header header_;
  net::Header sent_;  // the header as it was at WriteHeader
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool hijacked_ = false;
  bool close_after_ = false;
  bool aborted_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string out_;
  Error err_;
};

}  // namespace quelt::net::server_detail
