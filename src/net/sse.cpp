/*
 * Writes and parses event streams. SSEWriter builds each event or comment in buf_ and passes it to
 * Send, which opens the stream if needed, then writes and flushes. SSEParser::Feed cuts chunks
 * into lines, carrying an unfinished one over in line_; ProcessLine gathers fields, and a blank
 * line makes Dispatch append the event to the caller's vector.
 */
#include "net/sse.h"

#include <charconv>

namespace quelt::net {

namespace {

// Calls fn for each line of text, splitting at LF, CRLF and CR as an event-stream reader would.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // There is one more call than there are line breaks: "a\n" gives "a" and "", and empty text
  // gives one empty line. An event with empty data therefore still gets its "data" line.
  for (;;) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      fn(text);
      return;
    }
    fn(text.substr(0, end));
    size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    text.remove_prefix(next);
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Error SSEWriter::Start() {
  if (started_) return Error();
  // The flusher is looked up before the header is touched. On failure started_ stays false, so a
  // later call looks again.
  flusher_ = FindFlusher(w_);
  if (!flusher_) return ErrNotSupported;
  net::Header& h = w_.Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  w_.WriteHeader(200);
  started_ = true;
  return flusher_->Flush();
}

Error SSEWriter::Send(const std::string& text) {
  QUELT_RETURN_IF_ERROR(Start());
  QUELT_RETURN_IF_ERROR(w_.Write(text));
  return flusher_->Flush();
}

Error SSEWriter::WriteEvent(const SSEEvent& ev) {
  // Both checks come before Start, so a refused event sends nothing and does not open the stream.
  if (HasLineBreak(ev.event)) return NewError("sse: event name holds a line break");
  if (HasLineBreak(ev.id)) return NewError("sse: event id holds a line break");
  buf_.clear();
  if (!ev.event.empty()) buf_ += "event: " + ev.event + "\n";
  if (!ev.id.empty()) buf_ += "id: " + ev.id + "\n";
  if (ev.retry) buf_ += "retry: " + std::to_string(*ev.retry) + "\n";
  ForEachLine(ev.data, [&](std::string_view line) {
    // The parser strips one space after the colon, so data that itself begins with a space
    // survives.
    buf_ += "data: ";
    buf_.append(line);
    buf_ += '\n';
  });
  buf_ += '\n';
  return Send(buf_);
}

Error SSEWriter::WriteComment(std::string_view text) {
  buf_.clear();
  ForEachLine(text, [&](std::string_view line) {
    buf_ += ": ";
    buf_.append(line);
    buf_ += '\n';
  });
  buf_ += '\n';
  return Send(buf_);
}

Error SSEParser::Feed(std::string_view chunk, std::vector<SSEEvent>* out) {
  if (err_) return err_;
  if (!started_) {
    // The stream may begin with a UTF-8 byte-order mark, itself possibly cut across chunks.
    static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    // At most three bytes are held back in bom_, even when they arrive one at a time.
    size_t take = std::min(chunk.size(), kBOM.size() - bom_.size());
    bom_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    // The held bytes turned out to be ordinary text and go through Feed first, ahead of the rest
    // of this chunk. started_ is already set, so the inner call skips this block.
    if (!kBOM.starts_with(bom_)) {
      started_ = true;
      std::string head = std::move(bom_);
      bom_.clear();
      QUELT_RETURN_IF_ERROR(Feed(head, out));
    } else if (bom_.size() == kBOM.size()) {
      started_ = true;
      bom_.clear();
    } else {
      return Error();
    }
  }
  while (!chunk.empty()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (chunk.front() == '\n') {
        chunk.remove_prefix(1);
        continue;
      }
    }
    size_t end = chunk.find_first_of("\r\n");
    std::string_view piece = chunk.substr(0, end);
    // The unfinished part counts too, so a line that never ends cannot grow past the limit. Events
    // completed earlier stay in *out.
    if (line_.size() + piece.size() > opts_.max_line_bytes) {
      err_ = ErrSSELineTooLong;
      return err_;
    }
    if (end == std::string_view::npos) {
      line_.append(piece);
      return Error();
    }
    // Set after each CR, whether or not the chunk ends there, so that CRLF does not yield an extra
    // blank line and dispatch an event too early.
    skip_lf_ = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    // A line lying wholly in this chunk is parsed in place, without a copy into line_.
    if (line_.empty()) {
      err_ = ProcessLine(piece, out);
    } else {
      line_.append(piece);
      err_ = ProcessLine(line_, out);
      line_.clear();
    }
    if (err_) return err_;
  }
  return Error();
}

Error SSEParser::ProcessLine(std::string_view line, std::vector<SSEEvent>* out) {
  if (line.empty()) {
    Dispatch(out);
    return Error();
  }
  if (line.front() == ':') return Error();  // a comment
  // Without a colon the whole line is the field name and the value is empty.
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The joining LF counts as well: with a limit of 10, two lines of "abcd" take exactly 10, and
    // even an empty third one fails.
    if (data_.size() + value.size() + 1 > opts_.max_event_bytes) return ErrSSEEventTooLarge;
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    // An id holding NUL is ignored, as a browser would.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars accepts a leading minus, so the digits are checked separately; its error code
    // catches overflow.
    bool digits_only =
        !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only && ec == std::errc() && end == value.data() + value.size()) {
      retry_ = ms;
      event_retry_ = ms;
    }
  }
  return Error();
}

void SSEParser::Dispatch(std::vector<SSEEvent>* out) {
  // A lone "data" line gives an event with empty data. A block without data gives none, but an id
  // it set remains in last_id_.
  if (has_data_) {
    data_.pop_back();  // the LF after the last data line
    out->push_back(SSEEvent{std::move(event_), std::move(data_), last_id_, event_retry_});
  }
  data_.clear();
  has_data_ = false;
  // Per-event state is reset even when nothing was dispatched, so an event name cannot leak into
  // the next block.
  event_.clear();
  event_retry_.reset();
}

}  // namespace quelt::net
