/*
 * Checks the stream reader against a real producer task and the per-call values against plain
 * contexts. The stream tests run Produce beside a reading loop over a queue of capacity 1, so the
 * two sides have to take turns and a reader that stops would stall the producer. The context tests
 * store values, read them back and check which inputs leave a context unchanged.
 */
#include "provider/provider.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace quelt::provider {
namespace {

// A producer as the providers run one: sends until its context ends, then records its error and
// closes the queue.
void Produce(const Context& ctx, Chan<StreamChunk> queue, StreamReader* reader, int chunks,
             Error final_err) {
  for (int i = 0; i < chunks; ++i) {
    // A failed send replaces the error passed in, so a cancelled stream ends with the context's
    // error even if the test asked for success.
    if (Error err = queue.Send(ctx, StreamChunk{.Content = std::to_string(i)})) {
      final_err = err;
      break;
    }
  }
  // The error has to be recorded before the close: a reader that sees the end may call Err at
  // once.
  reader->SetErr(final_err);
  queue.Close();
}

TEST(StreamReader, DeliversChunksInOrderThenTheFinalError) {
  const Error failure = NewError("upstream reset");
  // Runs once with a successful end and once with a failure; the chunks must arrive the same way
  // in both.
  for (Error final_err : {Error(), failure}) {
    Chan<StreamChunk> queue(1);
    std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
    TaskGroup tasks;
    tasks.Go([&] { Produce(Background(), queue, reader.get(), 50, final_err); });
    std::string got;
    while (std::optional<StreamChunk> chunk = reader->Next()) got += chunk->Content + ",";
    // Read before tasks.Wait, so this relies on the producer's order of SetErr and then Close, not
    // on the task having ended.
    EXPECT_EQ(reader->Err(), final_err);
    // The end is repeatable: another call after it gives nullopt again.
    EXPECT_FALSE(reader->Next().has_value());
    tasks.Wait();
    std::string want;
    for (int i = 0; i < 50; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(got, want);
  }
}

// Err may be read at any time, also while the producer is still recording it.
TEST(StreamReader, ErrIsSafeToReadWhileTheProducerRecordsIt) {
  const Error failure = NewError("upstream reset");
  Chan<StreamChunk> queue(1);
  std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
  TaskGroup tasks;
  tasks.Go([&] {
    // Polls from the start, so its reads overlap the producer's write.
    while (true) {
      Error seen = reader->Err();
      // Success converts to false, so the loop spins until the failure is visible. A producer that
      // recorded no error would keep this task running forever.
      if (!seen) continue;
      EXPECT_EQ(seen, failure);
      return;
    }
  });
  tasks.Go([&] { Produce(Background(), queue, reader.get(), 200, failure); });
  int chunks = 0;
  while (reader->Next()) ++chunks;
  EXPECT_EQ(chunks, 200);
  EXPECT_EQ(reader->Err(), failure);
  tasks.Wait();
}

TEST(StreamReader, ReaderThatStopsEarlyCancelsAndTheProducerEnds) {
  Chan<StreamChunk> queue(1);
  std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
  auto [ctx, cancel] = WithCancel(Background());
  TaskGroup tasks;
  // A million chunks cannot fit in the queue, so the producer is still sending when the single
  // read returns. The init-capture gives the task its own Context object.
  tasks.Go([&, ctx = ctx] { Produce(ctx, queue, reader.get(), 1000000, Error()); });
  ASSERT_TRUE(reader->Next().has_value());
  cancel();
  tasks.Wait();  // the producer, blocked on a full queue, saw the cancellation
  // Chunks sent before the cancellation may still be queued, so the reader drains them until it
  // meets the close.
  while (reader->Next()) {
  }
  EXPECT_TRUE(Is(reader->Err(), Canceled));
}

TEST(CallContext, ReasoningEffort) {
  struct Case {
    std::string effort;
    std::string want;
  };
  // Trimming and lower-casing come before the comparison: " Default " becomes "default" and is
  // ignored, while "\tLow\n" is stored as "low".
  const Case cases[] = {
      {" Default ", ""}, {"", ""}, {"  ", ""}, {"HIGH", "high"}, {"\tLow\n", "low"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReasoningEffortFromContext(WithReasoningEffort(Background(), c.effort)), c.want)
        << c.effort;
  }
  // An ignored effort leaves an earlier one in place.
  Context ctx = WithReasoningEffort(WithReasoningEffort(Background(), "max"), "default");
  EXPECT_EQ(ReasoningEffortFromContext(ctx), "max");
}

TEST(CallContext, OtherValues) {
  Context ctx = Background();
  EXPECT_EQ(PromptCacheKeyFromContext(ctx), "");
  EXPECT_EQ(HTTPLogPathFromContext(ctx), "");
  EXPECT_EQ(CustomModelReasoningFromContext(ctx), nullptr);

  ctx = WithPromptCacheKey(ctx, "");
  ctx = WithHTTPLogPath(ctx, "");
  // Absent settings must store nothing, otherwise the lookup below would return a pointer instead
  // of nullptr.
  ctx = WithCustomModelReasoning(ctx, "m", std::nullopt);
  EXPECT_EQ(PromptCacheKeyFromContext(ctx), "");
  EXPECT_EQ(HTTPLogPathFromContext(ctx), "");
  EXPECT_EQ(CustomModelReasoningFromContext(ctx), nullptr);

  config::CustomModelReasoning reasoning{.Default = "high",
                                         .Levels = {{"high", {.Omit = {"/thinking"}}}}};
  ctx = WithPromptCacheKey(ctx, "conv-1");
  ctx = WithHTTPLogPath(ctx, "/tmp/http.log");
  ctx = WithCustomModelReasoning(ctx, "my-model", reasoning);
  EXPECT_EQ(PromptCacheKeyFromContext(ctx), "conv-1");
  EXPECT_EQ(HTTPLogPathFromContext(ctx), "/tmp/http.log");
  const CustomModelReasoningSelection* sel = CustomModelReasoningFromContext(ctx);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->Model, "my-model");
  EXPECT_EQ(sel->Reasoning, reasoning);
  // Each value lives under its own key.
  EXPECT_EQ(ReasoningEffortFromContext(ctx), "");
}

}  // namespace
}  // namespace quelt::provider
