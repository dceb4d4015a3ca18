/*
 * Counts how often a task looks at its figures and, past set limits, gives a reminder to stop
 * rereading and make a focused revision. observe takes one batch of tool results at a time and
 * updates the counts; reminder reads them and changes nothing. newFigureReview rebuilds the state
 * by replaying the saved history through observe, oldest round first, since repeats are judged
 * against the preview before. resetForSteer clears everything when a new task request arrives.
 */
#include "agent/loop/figure_review.h"

#include <algorithm>

#include "agent/loop/approval_batch_results.h"
#include "agent/loop/task_request.h"
#include "agent/loop/tool_call_repair.h"
#include "base/json.h"

namespace quelt::agent {
namespace {

struct figureImage {
  std::string path;
  std::string sha256;
};
QUELT_JSON_RECORD(figureImage, (path, "path"), (sha256, "sha256"));

struct figureCheckpointResult {
  int64_t figure_checkpoint = 0;
  std::string action;
  std::vector<figureImage> images;
};
QUELT_JSON_RECORD(figureCheckpointResult, (figure_checkpoint, "figure_checkpoint"),
                  (action, "action"), (images, "images"));

struct figureCheckpointArgs {
  std::string action;
};
QUELT_JSON_RECORD(figureCheckpointArgs, (action, "action"));

// The limits are compared with >, so each names the last count that brings no reminder: the third
// distinct preview, the 24th batch or the second repeat, which is the third identical look in a
// row, brings one.
constexpr int64_t kMaxDistinctPreviews = 2;
constexpr int64_t kMaxBatches = 23;
constexpr int64_t kMaxRepeatedPreviews = 1;

constexpr std::string_view kUnchangedHeading = "[FIGURE REVIEW: UNCHANGED IMAGE DATA]\n";
constexpr std::string_view kUnchangedParagraph =
    "The same image data has been inspected at least three consecutive times. Stop rereading it "
    "unchanged: identify a concrete remaining defect, edit the source and render again before "
    "inspecting the updated image. Editing, rendering and delivery tools remain available. A "
    "changed hash alone is not visual acceptance. After the final render, inspect the actual "
    "pixels, then synchronise the associated documents, README and delivery manifests with the "
    "final images. State unresolved defects honestly.";
constexpr std::string_view kRevisionHeading = "[FIGURE REVIEW: FOCUS NEXT REVISION]\n";
constexpr std::string_view kRevisionParagraph =
    "Several figure revisions or tool batches have been completed. Review counts are advisory, "
    "not a separate quota; editing, rendering and delivery tools remain available. Name the "
    "specific unresolved defects and make one focused correction. After each render, inspect the "
    "actual pixels for title and label overlap, clipping, legend placement and the recorded "
    "requirements. A changed hash or successful render is not visual acceptance. Verify the final "
    "images before synchronising the associated documents, README and delivery manifests. Label "
    "unresolved work as a draft. Normal task iteration and no-progress protections still apply.";

// Sorting makes the key independent of the order of the images: hashes b, a and a, b both give
// "a:b". Paths are left out, so the same data under another path counts as unchanged.
std::string PreviewKey(const std::vector<figureImage>& images) {
  std::vector<std::string> hashes;
  hashes.reserve(images.size());
  for (const figureImage& image : images) hashes.push_back(image.sha256);
  std::sort(hashes.begin(), hashes.end());
  std::string key;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) key.push_back(':');
    key += hashes[i];
  }
  return key;
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  return out;
}

}  // namespace

void figureReview::observe(const std::vector<const provider::Message*>& results) {
  // Counted before the results are read, so the batch that starts the review does not count
  // itself.
  if (active) ++batches;
  for (const provider::Message* result : results) {
    if (result == nullptr || result->Name != "figure_checkpoint" || toolMessageFailed(*result)) {
      continue;
    }
    figureCheckpointResult decoded;
    // Unmarshal returns an error when it fails, so content that cannot be read is passed over like
    // a result whose figure_checkpoint is not 1.
    if (json::Unmarshal(result->Content, &decoded) || decoded.figure_checkpoint != 1) continue;
    if (decoded.action == "begin") {
      active = true;
    } else if (decoded.action == "inspect" && !decoded.images.empty()) {
      active = true;
      std::string key = PreviewKey(decoded.images);
      // Must run before lastPreview is set below. Looks A, A, A give 0, 1, 2, while A, B, A stays
      // at 0.
      repeatedPreviews = key == lastPreview ? repeatedPreviews + 1 : 0;
      // A copy, because the next line moves key away.
      lastPreview = key;
      previews.insert(std::move(key));
      paths.clear();
      for (const figureImage& image : decoded.images) paths.push_back(image.path);
    }
  }
}

void figureReview::observe(const std::vector<provider::Message>& results) {
  std::vector<const provider::Message*> refs;
  refs.reserve(results.size());
  // These pointers are used during this call alone; observe copies the strings it keeps.
  for (const provider::Message& m : results) refs.push_back(&m);
  observe(refs);
}

void figureReview::resetForSteer(const std::vector<provider::Message>& steer) {
  if (std::any_of(steer.begin(), steer.end(), isTaskRequest)) *this = figureReview{};
}

std::string figureReview::reminder() const {
  if (!active) return "";
  std::string text;
  // Tested first, so the unchanged text wins when both kinds of limit are passed.
  if (repeatedPreviews > kMaxRepeatedPreviews) {
    text.append(kUnchangedHeading).append(kUnchangedParagraph);
  } else if (static_cast<int64_t>(previews.size()) > kMaxDistinctPreviews ||
             batches > kMaxBatches) {
    text.append(kRevisionHeading).append(kRevisionParagraph);
  } else {
    return "";
  }
  text.append("\nLatest preview paths: ").append(JoinPaths(paths));
  return text;
}

figureReview newFigureReview(const std::vector<provider::Message>& history) {
  figureReview review;
  for (size_t i = taskHistoryStart(history); i < history.size(); ++i) {
    const provider::Message& m = history[i];
    if (m.Role != "assistant" || m.ToolCalls.empty()) continue;
    auto found = existingApprovalBatchResults(history, i, m.ToolCalls);
    std::vector<const provider::Message*> results;
    for (const provider::ToolCall& call : m.ToolCalls) {
      auto it = found.find(call.ID);
      // One missing result ends the search, and the size test below then skips the whole round, so
      // an unfinished batch is not counted.
      if (it == found.end()) break;
      results.push_back(it->second);
    }
    if (results.size() == m.ToolCalls.size()) review.observe(results);
  }
  return review;
}

bool isFigureInspectionCall(const provider::ToolCall& call) {
  if (call.Function.Name != "figure_checkpoint") return false;
  figureCheckpointArgs args;
  // Arguments that cannot be parsed give false; action is read after a successful parse.
  return !json::Unmarshal(call.Function.Arguments, &args) && args.action == "inspect";
}

}  // namespace quelt::agent
