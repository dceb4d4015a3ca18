// Server-Sent Events: the parser gives the same events, ids and errors however the stream is cut
// into chunks, and what the writer sends parses back to the events written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/response_writer.h"
#include "net/sse.h"

namespace quelt::fuzz {
namespace {

std::string Show(const std::vector<net::SSEEvent>& events) {
  std::string out;
  for (const net::SSEEvent& ev : events) {
    out += "event=" + ev.event + " id=" + ev.id +
           " retry=" + (ev.retry ? std::to_string(*ev.retry) : "-") + " data=" + ev.data + "\n";
  }
  return out;
}

std::string Text(const Error& err) { return err ? err.Message() : "none"; }

struct Parsed {
  std::vector<net::SSEEvent> events;
  Error err;
  std::string last_id;
  std::optional<int64_t> retry;
};

Parsed Parse(const std::vector<std::string_view>& chunks, net::SSEParser::Options options) {
  net::SSEParser parser(options);
  Parsed out;
  for (std::string_view chunk : chunks) {
    out.err = parser.Feed(chunk, &out.events);
    if (out.err) break;
  }
  out.last_id = parser.LastEventID();
  out.retry = parser.Retry();
  return out;
}

void CheckChunking(std::string_view data, uint8_t seed) {
  // Small limits, so that inputs of a few hundred bytes reach them.
  net::SSEParser::Options options{.max_line_bytes = 64u + seed, .max_event_bytes = 256u + seed};
  Parsed whole = Parse({data}, options);
  Parsed cut = Parse(Chunks(data, seed), options);
  QUELT_FUZZ_CHECK(whole.events == cut.events, Show(whole.events) + "--\n" + Show(cut.events));
  QUELT_FUZZ_CHECK(Text(whole.err) == Text(cut.err), Text(whole.err) + " vs " + Text(cut.err));
  QUELT_FUZZ_CHECK(whole.last_id == cut.last_id, whole.last_id + " vs " + cut.last_id);
  QUELT_FUZZ_CHECK(whole.retry == cut.retry, "retry");
}

std::string Lines(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Events made from the input are written, then parsed back: each comes back with its data's
// line ends as LF, the id in force, and its retry.
void CheckWriter(FuzzedDataProvider& in) {
  net::ResponseRecorder rec;
  net::SSEWriter writer(rec);
  std::vector<net::SSEEvent> want;
  std::string id;
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {
      writer.WriteComment(in.ConsumeRandomLengthString(32)).IgnoreError();
      continue;
    }
    net::SSEEvent ev;
    ev.event = in.ConsumeRandomLengthString(16);
    ev.id = in.ConsumeRandomLengthString(16);
    if (in.ConsumeBool()) ev.retry = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
    ev.data = in.ConsumeRandomLengthString(64);
    if (writer.WriteEvent(ev)) continue;  // a name or id with a line break
    // A browser keeps the last id that holds no NUL.
    if (!ev.id.empty() && ev.id.find('\0') == std::string::npos) id = ev.id;
    want.push_back(net::SSEEvent{ev.event, Lines(ev.data), id, ev.retry});
  }
  net::SSEParser parser;
  std::vector<net::SSEEvent> got;
  Error err = parser.Feed(rec.body(), &got);
  QUELT_FUZZ_CHECK(!err, err.Message());
  QUELT_FUZZ_CHECK(got == want, rec.body() + "--\n" + Show(want) + "--\n" + Show(got));
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  fuzz::CheckChunking(data, bytes[0]);
  FuzzedDataProvider in(bytes, size);
  fuzz::CheckWriter(in);
  return 0;
}
