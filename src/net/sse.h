// Server-Sent Events: a writer that streams events through a ResponseWriter, and an incremental
// parser for the client side.
//
// The writer sends each event (or keep-alive comment) as soon as it is written: one Write and one
// Flush, so the client sees it at once. The parser takes the stream in chunks of any size, cut
// anywhere, and follows the event-stream rules browsers use: LF, CRLF and CR line ends, a
// byte-order mark at the start skipped, "data" lines joined with LF, "event", "id" and "retry"
// fields, comments and unknown fields ignored, an event dispatched at a blank line when it
// has data. Lines longer than a limit are an error rather than unbounded growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/response_writer.h"

namespace quelt::net {

struct SSEEvent {
  // The "event" field; empty when the event had none (a browser calls that type "message").
  std::string event;
  // The "data" lines joined with LF.
  std::string data;
  // Writing: the "id" field, omitted when empty. Parsing: the last event id in force when the
  // event was dispatched (ids persist across events, as for a reconnecting client).
  std::string id;
  // Writing: a "retry" field (milliseconds). Parsing: the retry value given in this event.
  std::optional<int64_t> retry;

  friend bool operator==(const SSEEvent&, const SSEEvent&) = default;
};

inline const Error ErrSSELineTooLong = NewError("sse: line too long");
inline const Error ErrSSEEventTooLarge = NewError("sse: event too large");

class SSEWriter {
 public:
  // w must outlive the writer.
  explicit SSEWriter(ResponseWriter& w) : w_(w) {}

  // Opens the stream: sets Content-Type "text/event-stream" and Cache-Control "no-cache" unless
  // the handler set them, sends status 200 and flushes, so the client sees the stream open.
  // ErrNotSupported when w cannot flush (nothing is written then). Later calls do nothing.
  Error Start();
  // Sends one event: "id:", "event:", "retry:" and one "data:" line per line of data (split at
  // LF, CRLF and CR, so data cannot smuggle fields in), then a blank line, and flushes. An event
  // name or id holding a line break is refused. Starts the stream first if needed.
  Error WriteEvent(const SSEEvent& ev);
  // Sends a comment line (": text") and flushes; keeps idle connections and proxies alive.
  Error WriteComment(std::string_view text);

 private:
  Error Send(const std::string& text);

  ResponseWriter& w_;
  Flusher* flusher_ = nullptr;
  bool started_ = false;
  std::string buf_;
};

class SSEParser {
 public:
  struct Options {
    // The longest line (field name and value) accepted.
    size_t max_line_bytes = 16 << 20;
    // The largest data of one event accepted.
    size_t max_event_bytes = 64 << 20;
  };

  SSEParser() : SSEParser(Options()) {}
  explicit SSEParser(Options options) : opts_(options) {}

  // Feeds the next chunk of the stream; every event it completes is appended to *out. After an
  // error (ErrSSELineTooLong, ErrSSEEventTooLarge) the parser stays failed.
  Error Feed(std::string_view chunk, std::vector<SSEEvent>* out);

  // The id a reconnecting client would send as Last-Event-ID.
  const std::string& LastEventID() const { return last_id_; }
  // The last valid retry value seen, if any.
  std::optional<int64_t> Retry() const { return retry_; }

 private:
  Error ProcessLine(std::string_view line, std::vector<SSEEvent>* out);
  void Dispatch(std::vector<SSEEvent>* out);

  Options opts_;
  Error err_;
  bool started_ = false;  // past the optional byte-order mark
  std::string bom_;       // the stream's first bytes while they may still be a BOM
  bool skip_lf_ = false;  // the last chunk ended in CR: a leading LF belongs to it
  std::string line_;      // the incomplete line carried over from earlier chunks
  std::string data_;
  bool has_data_ = false;
  std::string event_;
  std::optional<int64_t> event_retry_;
  std::string last_id_;
  std::optional<int64_t> retry_;
};

}  // namespace quelt::net
