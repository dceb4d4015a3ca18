// Following the figure checkpoints of the current task.
//
// A model that revises figures can loop: it inspects the same rendered image again and again, or
// keeps polishing without naming what is still wrong. The figure review watches the results of
// the figure_checkpoint tool in the current task and offers a nudge text once the same image data
// was inspected three times in a row, or once many revisions or batches went by. The loop turns
// the text into a persistent reminder. One review belongs to one loop run and its task.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

class figureReview {
 public:
  // Feeds the results of one finished tool batch, in call order.
  void observe(const std::vector<const provider::Message*>& results);
  void observe(const std::vector<provider::Message>& results);
  // Starts over when one of the steer messages is a new user request.
  void resetForSteer(const std::vector<provider::Message>& steer);
  // The nudge text; empty when there is nothing to say.
  std::string reminder() const;

  // The preview key of the latest inspection; the repeated-call guard compares inspections by it.
  const std::string& lastPreviewKey() const { return lastPreview; }

 private:
  bool active = false;
  int64_t batches = 0;
  std::set<std::string> previews;
  std::vector<std::string> paths;
  std::string lastPreview;
  int64_t repeatedPreviews = 0;
};

// A review primed from the batches of the current task whose calls all have results.
figureReview newFigureReview(const std::vector<provider::Message>& history);

// Whether the call inspects figures: figure_checkpoint with the action "inspect".
bool isFigureInspectionCall(const provider::ToolCall& call);

}  // namespace quelt::agent
