/*
 * Shows a window of lines over a list of shared blocks, finding each line through the blocks'
 * start indexes without joining them. Methods that read lines or the position call Build first,
 * which puts waiting content in place. Build and Place are const but change mutable state, so even
 * a question can run the caller's builder.
 */
#include "termui/viewport.h"

#include <algorithm>

#include "termui/text.h"

namespace quelt::termui {

void Viewport::SetSize(int width, int height) {
  // Waiting content is placed under the old size, as if it had been set before the resize.
  Build();
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view content) { SetLines(Lines(content)); }

void Viewport::SetLines(std::vector<std::string> lines) {
  std::vector<LineBlock> blocks;
  blocks.push_back(std::make_shared<const std::vector<std::string>>(std::move(lines)));
  SetBlocks(std::move(blocks));
}

void Viewport::SetBlocks(std::vector<LineBlock> blocks) {
  pending_ = nullptr;
  Place(std::move(blocks));
}

void Viewport::Place(std::vector<LineBlock> blocks) const {
  blocks_ = std::move(blocks);
  starts_.resize(blocks_.size());
  total_ = 0;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // Sizes 2, 0 and 3 give starts 0, 2, 2 and a total of 5.
    starts_[i] = total_;
    if (blocks_[i]) total_ += static_cast<int>(blocks_[i]->size());
  }
  if (y_ > MaxY()) y_ = MaxY();
}

void Viewport::SetContentLater(std::function<std::vector<LineBlock>()> build,
                               const std::function<int()>& min_lines) {
  if (pending_ && follow_) {
    pending_ = std::move(build);
    return;
  }
  // A pending content that does not follow the bottom was taken only with lines below the view,
  // so the viewport is not at its bottom.
  if (!pending_ && y_ >= MaxY()) {
    pending_ = std::move(build);
    follow_ = true;
    return;
  }
  // More lines than y_ + height_ means y_ stays below the new MaxY, so neither clamping nor
  // following can apply and the build can wait.
  if (min_lines && min_lines() > y_ + height_) {
    pending_ = std::move(build);
    follow_ = false;
    return;
  }
  pending_ = nullptr;
  Place(build());
}

void Viewport::Build() const {
  if (!pending_) return;
  auto build = std::move(pending_);
  // Cleared before the builder runs, so a question asked from inside it does not start the build
  // again.
  pending_ = nullptr;
  Place(build());
  if (follow_) y_ = MaxY();
}

int Viewport::TotalLines() const {
  Build();
  return total_;
}

// Takes the last block starting at or before i. The result points into that block and is good only
// while the block is held.
std::string_view Viewport::Line(int i) const {
  Build();
  if (i < 0 || i >= total_) return {};
  size_t b =
      static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) -
      1;
  // Empty blocks share their start with the next one; step over them.
  while (!blocks_[b] || i - starts_[b] >= static_cast<int>(blocks_[b]->size())) ++b;
  return (*blocks_[b])[static_cast<size_t>(i - starts_[b])];
}

int Viewport::YOffset() const {
  Build();
  return y_;
}

void Viewport::SetYOffset(int y) {
  Build();
  y_ = std::clamp(y, 0, MaxY());
}

bool Viewport::AtBottom() const {
  Build();
  return y_ >= MaxY();
}

void Viewport::GotoBottom() {
  Build();
  y_ = MaxY();
}

void Viewport::Update(const Msg& msg) {
  const auto* m = std::any_cast<MouseMsg>(&msg);
  // Only the press scrolls; other mouse actions are ignored.
  if (!m || m->action != MouseAction::kPress) return;
  if (m->button == MouseButton::kWheelUp) LineUp(kWheelDelta);
  if (m->button == MouseButton::kWheelDown) LineDown(kWheelDelta);
}

std::string Viewport::View() const {
  Build();
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out += '\n';
    std::string_view l = Line(y_ + i);
    if (StringWidth(l) > width_) {
      out += Cut(l, width_);
    } else {
      out.append(l);
    }
  }
  return out;
}

}  // namespace quelt::termui
