// ResponseWriter: how a handler answers a request, and the helpers every handler shares.
//
// The interface is small so middleware can wrap it (a status recorder, a compressor). Optional
// capabilities (Flusher for streaming, Hijacker for taking the connection over) are separate
// interfaces found through the Unwrap() chain: a wrapper that does not implement a capability
// itself passes it through just by returning the writer it wraps from Unwrap(). Handlers use the
// free functions Flush(w), Hijack(w) and FindFlusher(w), never a cast.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_types.h"
#include "net/request.h"

namespace quelt::net {

// Errors with the texts handlers written for Go's net/http expect.
inline const Error ErrNotSupported = NewError("feature not supported");
inline const Error ErrBodyNotAllowed =
    NewError("http: request method or response status code does not allow body");
inline const Error ErrHijacked = NewError("http: connection has been hijacked");
inline const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");
inline const Error ErrAbortResponse = NewError("http: response aborted");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send. Changes after WriteHeader (or the first Write) are not sent.
  virtual net::Header& Header() = 0;
  // Sets the status; only the first call counts. 1xx codes other than 101 are sent at once as
  // interim responses and leave the final status open.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; the first Write sends status 200 when WriteHeader was not called. Writes
  // are buffered: a response that ends without Flush and fits the buffer goes out in one piece
  // with a Content-Length; otherwise the body is sent chunked (HTTP/1.1) as it comes.
  virtual Error Write(std::string_view data) = 0;
  // The writer this one wraps, or nullptr for the innermost writer.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// Streaming: sends everything written so far to the client now (headers first if needed).
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error Flush() = 0;
};

// A connection taken over by a handler (a WebSocket upgrade). It owns the socket and closes it
// when destroyed. Close() only shuts it down, so any thread may call it to end a Read or Write
// blocked in another. While the handler that took it runs, the server can also shut the socket
// down when it is forced to stop.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  // Reads what the client sends: first the bytes the server had already read past the request
  // head, then the socket. 0 at end of stream. Ending ctx while the read waits shuts the
  // connection down.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  // Writes all of data; ending ctx while the write waits shuts the connection down.
  virtual Error Write(const Context& ctx, std::string_view data) = 0;
  // Shuts the sending side down (the peer sees end of stream).
  virtual void CloseWrite() = 0;
  // Shuts the connection down; Read and Write fail with ErrClosed afterwards.
  virtual void Close() = 0;
  // The socket, non-blocking, for code that drives it itself; valid until destruction. Bytes
  // already read by the server are not in the socket: take them with TakeBuffered() first.
  virtual int fd() const = 0;
  virtual std::string TakeBuffered() = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Hands the connection over. Anything written and not yet sent is sent first. Afterwards the
  // writer fails with ErrHijacked and the server leaves the connection alone.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

// Ending a response as failed after it may have begun (see AbortResponse).
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual void Abort() = 0;
};

// The first writer in w's Unwrap() chain that can flush, or nullptr.
Flusher* FindFlusher(ResponseWriter& w);
// Flushes through the first Flusher in the chain; ErrNotSupported when there is none.
Error Flush(ResponseWriter& w);
// Hijacks through the first Hijacker in the chain; ErrNotSupported when there is none.
Result<std::unique_ptr<HijackedConn>> Hijack(ResponseWriter& w);
// Ends the response as failed, for a handler whose failure comes after the status and part of
// the body may have gone out: nothing more is sent (what is buffered is dropped), a chunked body
// gets no final chunk, and the connection is closed when the handler returns, so that the
// client sees an incomplete transfer rather than a complete answer. A response whose head has
// not been sent is answered 500 instead. Later writes fail with ErrAbortResponse. False when no
// writer of the chain can abort.
bool AbortResponse(ResponseWriter& w);

// The Content-Disposition of a download saved as name: attachment; filename="<name>", with '"'
// and '\\' escaped by a backslash so that the quoted name cannot end early.
std::string AttachmentDisposition(std::string_view name);

// A request handler: runs on the connection's thread and may block.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The content type of data from its first 512 bytes: HTML, XML, PDF, PostScript, common image
// and archive formats, text with a byte-order mark, else "text/plain; charset=utf-8" for text
// and "application/octet-stream" for binary data.
std::string DetectContentType(std::string_view data);

// Replies with status and the plain-text body message + "\n" (no sniffing, no caching).
void WriteError(ResponseWriter& w, std::string_view message, int status);
// 404 with "404 page not found\n".
void NotFound(ResponseWriter& w, Request& r);
// Replies with a redirect to url (made absolute-path relative to the request path when it is
// relative) and, for GET and HEAD, a short HTML body. The Location is always written from the
// parsed URL, so it never says more than the URL does: a url that does not parse is a fault of
// the handler and gets 500 instead of a redirect.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);
void Redirect(ResponseWriter& w, Request& r, const url::URL& url, int status);

// A ResponseWriter that keeps the response in memory: for handler tests, and for code that
// builds a reply before deciding to send it. It can flush (counting flushes) but not hijack.
class ResponseRecorder final : public ResponseWriter, public Flusher, public Aborter {
 public:
  net::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  void Abort() override { aborted_ = true; }
  // Whether the handler aborted the response (the body holds what was written before).
  bool aborted() const { return aborted_; }

  // The status sent (200 once something was written without WriteHeader; 0 before).
  int status() const { return status_; }
  // The header as it was when the status was set (the live header before that).
  const net::Header& sent_header() const { return status_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  net::Header header_;
  net::Header sent_header_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool aborted_ = false;
};

}  // namespace quelt::net
