/*
 * Checks the event-stream parser on one fixed stream, and the writer on the exact bytes it sends.
 * StreamWith gives the stream other line ends, ParseInPieces splits it at chosen offsets, and
 * Expected holds the events that must come out either way. A parser carries state from one Feed to
 * the next, so each scenario starts with a fresh one. The writer's output is also fed back to a
 * parser, which holds the two sides to each other.
 */
#include "net/sse.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelt::net {
namespace {

// A stream exercising every field rule; written with LF line ends, the other forms derived.
const char kStream[] =
    ": a comment\n"
    "event: greeting\n"
    "id: 1\n"
    "data: hello\n"
    "data:world\n"
    "data\n"
    "data:  two spaces\n"
    "\n"
    "retry: 1500\n"
    "data: {\"n\":2}\n"
    "unknown: field\n"
    "\n"
    "event: no data, not dispatched\n"
    "id: 7\n"
    "\n"
    "id: bad\0id\n"
    "retry: 12x\n"
    "data: after\n"
    "\n"
    "data: incomplete at the end\n";

// The length comes from sizeof because the bad id line has a NUL inside; a view made from the
// pointer alone would stop there.
std::string StreamWith(std::string_view line_end) {
  std::string out;
  for (char c : std::string_view(kStream, sizeof kStream - 1)) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

// The bare data line adds an empty line to the first event, and just one space after a colon is
// dropped. The id carries over to the second event. The block without data gives no event, yet its
// id 7 reaches the third, whose own id (with a NUL) and retry (12x) are ignored.
const std::vector<SSEEvent>& Expected() {
  static const std::vector<SSEEvent> kWant = {
      {.event = "greeting", .data = "hello\nworld\n\n two spaces", .id = "1"},
      {.event = "", .data = "{\"n\":2}", .id = "1", .retry = 1500},
      {.event = "", .data = "after", .id = "7"},
  };
  return kWant;
}

// Cuts are ascending offsets from the start of the stream; out gathers the events of successive
// Feed calls.
std::vector<SSEEvent> ParseInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
  SSEParser p;
  std::vector<SSEEvent> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    EXPECT_FALSE(p.Feed(std::string_view(stream).substr(from, cut - from), &out));
    from = cut;
  }
  EXPECT_FALSE(p.Feed(std::string_view(stream).substr(from), &out));
  return out;
}

TEST(SSEParserTest, EveryLineEndAndEveryCutGiveTheSameEvents) {
  for (const char* line_end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line_end)));
    // Cuts can now fall inside the byte-order mark and, with CRLF, between CR and LF, where taking
    // the LF for a second line end would add a blank line.
    std::string stream = "\xEF\xBB\xBF" + StreamWith(line_end);
    EXPECT_EQ(ParseInPieces(stream, {}), Expected());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      ASSERT_EQ(ParseInPieces(stream, {cut}), Expected()) << "cut at " << cut;
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(ParseInPieces(stream, every_byte), Expected());
  }
}

TEST(SSEParserTest, StreamState) {
  SSEParser p;
  std::vector<SSEEvent> out;
  ASSERT_FALSE(p.Feed(StreamWith("\n"), &out));
  EXPECT_EQ(p.LastEventID(), "7");
  EXPECT_EQ(p.Retry(), 1500);
  // A byte-order mark counts only at the very start.
  SSEParser q;
  out.clear();
  // The literal is split because the hex escape would take the d and a of "data" as further
  // digits.
  ASSERT_FALSE(
      q.Feed("data: a\n\n\xEF\xBB\xBF"
             "data: b\n\n",
             &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "a");
  // A stream that merely starts like a BOM keeps its bytes.
  SSEParser r;
  out.clear();
  ASSERT_FALSE(r.Feed("\xEF", &out));
  ASSERT_FALSE(r.Feed("x\ndata: c\n\n", &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "c");
}

TEST(SSEParserTest, LongLinesAreAnErrorNotGrowth) {
  SSEParser p(SSEParser::Options{.max_line_bytes = 16, .max_event_bytes = 40});
  std::vector<SSEEvent> out;
  ASSERT_FALSE(p.Feed("data: 0123456789\n\n", &out));  // exactly 16
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(p.Feed("data: 01234", &out));
  // Eleven bytes are pending and six more make 17, so the error comes before any line end.
  EXPECT_EQ(p.Feed("56789X", &out), ErrSSELineTooLong);
  EXPECT_EQ(p.Feed("\n\n", &out), ErrSSELineTooLong);  // stays failed
  EXPECT_EQ(out.size(), 1u);

  SSEParser q(SSEParser::Options{.max_line_bytes = 16, .max_event_bytes = 20});
  // Each line fits in 16 bytes, but ten and ten data bytes plus the newline joining them make 21,
  // over the event limit.
  EXPECT_EQ(q.Feed("data: 0123456789\ndata: 0123456789\n", &out), ErrSSEEventTooLarge);
}

TEST(SSEWriterTest, WritesFlushedFramesAParserReadsBack) {
  ResponseRecorder rec;
  SSEWriter w(rec);
  ASSERT_FALSE(
      w.WriteEvent({.event = "update", .data = "line1\nline2\r\nline3\rline4", .id = "42"}));
  // Empty data still needs its data line: a block without one is not dispatched.
  ASSERT_FALSE(w.WriteEvent({.data = "", .retry = 3000}));
  ASSERT_FALSE(w.WriteComment("keepalive"));
  ASSERT_FALSE(w.WriteEvent({.data = "data: x\n\nevent: injected"}));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.sent_header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.flushes(), 5);  // the opening flush and one per frame
  EXPECT_EQ(rec.body(),
            "event: update\nid: 42\ndata: line1\ndata: line2\ndata: line3\ndata: line4\n\n"
            "retry: 3000\ndata: \n\n"
            ": keepalive\n\n"
            "data: data: x\ndata: \ndata: event: injected\n\n");
  SSEParser p;
  std::vector<SSEEvent> events;
  ASSERT_FALSE(p.Feed(rec.body(), &events));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "line1\nline2\nline3\nline4");
  EXPECT_EQ(events[1].retry, 3000);
  EXPECT_EQ(events[2].event, "");
  EXPECT_EQ(events[2].data, "data: x\n\nevent: injected");

  // A line break in a name or id would begin a new field, so the event is refused.
  EXPECT_TRUE(w.WriteEvent({.event = "a\nb", .data = "x"}));
  EXPECT_TRUE(w.WriteEvent({.data = "x", .id = "1\r2"}));
}

TEST(SSEWriterTest, KeepsTheHandlersHeadersAndNeedsAFlusher) {
  ResponseRecorder rec;
  rec.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  rec.Header().Set("Connection", "keep-alive");
  SSEWriter w(rec);
  ASSERT_FALSE(w.Start());
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(rec.sent_header().Get("Connection"), "keep-alive");

  // A writer that hides what it wraps cannot stream.
  class Opaque final : public ResponseWriter {
   public:
    net::Header& Header() override { return h_; }
    void WriteHeader(int) override {}
    Error Write(std::string_view) override { return Error(); }

   private:
    net::Header h_;
  } opaque;
  SSEWriter none(opaque);
  EXPECT_EQ(none.WriteComment("x"), ErrNotSupported);
}

}  // namespace
}  // namespace quelt::net
