/*
 * Feeds hand-built figure_checkpoint results to the figure review and checks when a nudge text
 * appears, which of the two it is and what clears it. Single-message batches go straight into a
 * review in the simple cases. Another case primes a review from a whole history and then goes on
 * with a live result and steer messages, the way the loop does. The last case checks the call
 * classifier alone, which needs no review.
 */
#include "agent/loop/figure_review.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::agent {
namespace {

using provider::Message;

Message Checkpoint(std::string content, bool failed = false) {
  return Message{.Role = "tool",
                 .Content = std::move(content),
                 .Name = "figure_checkpoint",
                 .ToolResultError = failed};
}

Message Inspect(std::string hashes_json) {
  return Checkpoint(R"({"figure_checkpoint":1,"action":"inspect","images":)" + hashes_json + "}");
}

// The hashes come as bb, aa while the expected key is "aa:bb", so the key does not depend on the
// order of the images. The preview paths in the reminder keep the listed order, b before a.
const char* kTwoImages =
    R"([{"path":"out/b.png","sha256":"bb"},{"path":"out/a.png","sha256":"aa"}])";

TEST(FigureReviewTest, RepeatedInspectionsOfTheSameImagesNudge) {
  figureReview review;
  review.observe(std::vector<Message>{Inspect(kTwoImages)});
  review.observe(std::vector<Message>{Inspect(kTwoImages)});
  // Two equal inspections are still one short of the three in a row that bring the text.
  EXPECT_EQ(review.reminder(), "");
  EXPECT_EQ(review.lastPreviewKey(), "aa:bb");
  review.observe(std::vector<Message>{Inspect(kTwoImages)});
  std::string text = review.reminder();
  EXPECT_TRUE(text.starts_with("[FIGURE REVIEW: UNCHANGED IMAGE DATA]\nThe same image data"));
  EXPECT_TRUE(
      text.ends_with("State unresolved defects honestly.\n"
                     "Latest preview paths: out/b.png, out/a.png"))
      << text;
}

TEST(FigureReviewTest, ManyPreviewsOrBatchesAskForFocus) {
  figureReview distinct;
  // Each hash is new, so the unchanged-image text cannot apply; the third distinct preview brings
  // the focus text.
  for (const char* h : {"1", "2", "3"}) {
    distinct.observe(std::vector<Message>{
        Inspect(std::string(R"([{"path":"f.png","sha256":")") + h + R"("}])")});
    if (std::string(h) != "3") {
      EXPECT_EQ(distinct.reminder(), "") << h;
    }
  }
  EXPECT_TRUE(distinct.reminder().starts_with("[FIGURE REVIEW: FOCUS NEXT REVISION]\n"));

  figureReview batches;
  batches.observe(std::vector<Message>{Checkpoint(R"({"figure_checkpoint":1,"action":"begin"})")});
  // The begin result and 23 empty batches stay silent, and one more empty batch brings the text.
  // Batches without a figure result therefore count too.
  for (int i = 0; i < 23; ++i) batches.observe(std::vector<Message>{});
  EXPECT_EQ(batches.reminder(), "");
  batches.observe(std::vector<Message>{});
  EXPECT_TRUE(batches.reminder().starts_with("[FIGURE REVIEW: FOCUS NEXT REVISION]\n"));
}

TEST(FigureReviewTest, IgnoresOtherVersionsFailuresAndUndecodable) {
  figureReview review;
  // Three rounds with the same hash would be enough for a nudge if the version 2 or the failed
  // results counted.
  for (int i = 0; i < 3; ++i) {
    review.observe(std::vector<Message>{
        Checkpoint(R"({"figure_checkpoint":2,"action":"inspect","images":[{"sha256":"x"}]})"),
        Checkpoint(R"({"figure_checkpoint":1,"action":"inspect","images":[{"sha256":"x"}]})",
                   /*failed=*/true),
        Checkpoint("not json")});
  }
  EXPECT_EQ(review.reminder(), "");
  EXPECT_EQ(review.lastPreviewKey(), "");
}

TEST(FigureReviewTest, PrimedFromCompleteBatchesOfTheCurrentTaskAndResetBySteer) {
  // Pairs one call with a result of the same id, because priming takes only batches whose calls
  // all have results.
  auto batch = [](std::string id, Message result) {
    result.ToolCallID = id;
    return std::vector<Message>{Message{.Role = "assistant",
                                        .ToolCalls = {{.ID = id,
                                                       .Type = "function",
                                                       .Function = {.Name = "figure_checkpoint"}}}},
                                result};
  };
  // The old task already holds one inspection of the same images. If it counted, the check with
  // two complete inspections further down would see three and fail.
  std::vector<Message> history = {Message{.Role = "user", .Content = "old task"}};
  for (auto& m : batch("o1", Inspect(kTwoImages))) history.push_back(m);
  history.push_back(Message{.Role = "user", .Content = "draw the chart"});
  for (const char* id : {"a", "b", "c"}) {
    for (auto& m : batch(id, Inspect(kTwoImages))) history.push_back(m);
  }
  EXPECT_TRUE(
      newFigureReview(history).reminder().starts_with("[FIGURE REVIEW: UNCHANGED IMAGE DATA]"));

  // The third inspection still waits for its result: only two count.
  history.pop_back();
  EXPECT_EQ(newFigureReview(history).reminder(), "");

  figureReview review = newFigureReview(history);
  review.observe(std::vector<Message>{Inspect(kTwoImages)});
  ASSERT_NE(review.reminder(), "");
  // This message has the user role but is a background completion notice, so the review must
  // survive it. The plain request after it clears both the text and the key.
  review.resetForSteer(
      {Message{.Role = "user", .Content = "[后台任务完成 · 系统自动触发，非用户消息]"}});
  EXPECT_NE(review.reminder(), "");
  review.resetForSteer({Message{.Role = "user", .Content = "now a table"}});
  EXPECT_EQ(review.reminder(), "");
  EXPECT_EQ(review.lastPreviewKey(), "");
}

TEST(FigureReviewTest, InspectionCalls) {
  auto call = [](std::string name, std::string args) {
    return provider::ToolCall{.ID = "1",
                              .Type = "function",
                              .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
  };
  EXPECT_TRUE(isFigureInspectionCall(call("figure_checkpoint", R"({"action":"inspect"})")));
  EXPECT_FALSE(isFigureInspectionCall(call("figure_checkpoint", R"({"action":"begin"})")));
  // Arguments that do not parse give a plain false, not an error.
  EXPECT_FALSE(isFigureInspectionCall(call("figure_checkpoint", "[")));
  EXPECT_FALSE(isFigureInspectionCall(call("read_file", R"({"action":"inspect"})")));
}

}  // namespace
}  // namespace quelt::agent
