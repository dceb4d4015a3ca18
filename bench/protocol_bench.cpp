// The event envelope as streamed deltas are written: MarshalEvent, which writes the sorted members
// straight from the record, against the plain route it must match byte for byte (encode the
// record, read it back as a table of raw members, add "type", write the table sorted). The event
// is the assistant's streamed text delta with an operation id and a 20-byte piece.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "protocol/protocol.h"
#include "protocol/turn_events.h"

namespace quelt::protocol {
namespace {

EventAgentMessageDelta Sample() {
  EventAgentMessageDelta e;
  e.ID = "op-7f3c2a91-5d1e-4b8a";
  e.Delta = "The answer, in short";  // 20 bytes
  return e;
}

void BM_MarshalEvent(benchmark::State& state) {
  EventAgentMessageDelta e = Sample();
  const Event* event = &e;
  for (auto _ : state) {
    Result<std::string> out = MarshalEvent(event);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalEvent);

void BM_MarshalEventPlainRoute(benchmark::State& state) {
  EventAgentMessageDelta e = Sample();
  const Event* event = &e;
  for (auto _ : state) {
    Result<std::string> out = internal::MarshalTaggedByTable(
        EventType(event), static_cast<const EventAgentMessageDelta&>(*event));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalEventPlainRoute);

// The two routes must agree, under the catalogue's tag, before their speeds mean anything.
const bool kSameBytes = [] {
  EventAgentMessageDelta e = Sample();
  Result<std::string> fast = MarshalEvent(&e);
  Result<std::string> plain = internal::MarshalTaggedByTable(EventType(&e), e);
  if (EventType(&e) != "agent_message_delta" || !fast.ok() || !plain.ok() || *fast != *plain) {
    std::abort();
  }
  return true;
}();

}  // namespace
}  // namespace quelt::protocol

BENCHMARK_MAIN();
