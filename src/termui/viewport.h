// The scrolling viewport: a window of height lines over a content of many. It defines no key
// bindings (the owner scrolls it through its own keys); the mouse wheel scrolls three lines.
//
// The content is a list of blocks of lines (a transcript keeps one block per entry and shares the
// unchanged ones between contents), and only the visible lines are read for a frame. Content can
// also be given as a function that builds it when the viewport next needs it: a frame, a scroll,
// a size or a question about the position. Any of those builds it first, so the viewport always
// behaves as if the content had been set at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "termui/msg.h"

namespace quelt::termui {

using LineBlock = std::shared_ptr<const std::vector<std::string>>;

class Viewport {
 public:
  static constexpr int kWheelDelta = 3;

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetContent(std::string_view content);
  void SetLines(std::vector<std::string> lines);
  void SetBlocks(std::vector<LineBlock> blocks);
  // Content built by build when it is next needed, with the scroll rule of a refresh: a viewport
  // at the bottom stays at the bottom of the new content; one away from it keeps its line. A
  // viewport at the bottom waits for the build (several calls build once). Away from the bottom
  // it waits only when min_lines (a floor of the new content's lines, asked only then) shows
  // that the line stays in range; otherwise it builds at once. Either way every question about
  // the position is answered as if each content had been set when it was given.
  void SetContentLater(std::function<std::vector<LineBlock>()> build,
                       const std::function<int()>& min_lines);
  bool ContentPending() const { return static_cast<bool>(pending_); }
  int TotalLines() const;
  // Line i of the content ("" outside it).
  std::string_view Line(int i) const;

  int YOffset() const;
  void SetYOffset(int y);
  bool AtTop() const { return YOffset() <= 0; }
  bool AtBottom() const;
  void GotoTop() { SetYOffset(0); }
  void GotoBottom();
  void LineUp(int n) { SetYOffset(YOffset() - n); }
  void LineDown(int n) { SetYOffset(YOffset() + n); }
  void HalfViewUp() { LineUp(height_ / 2); }
  void HalfViewDown() { LineDown(height_ / 2); }
  void ViewUp() { LineUp(height_); }
  void ViewDown() { LineDown(height_); }

  // The wheel; every other message is left alone.
  void Update(const Msg& msg);
  // height lines, each cut to the width (short content is padded with empty lines).
  std::string View() const;

 private:
  void Build() const;
  int MaxY() const { return std::max(0, total_ - height_); }
  void Place(std::vector<LineBlock> blocks) const;

  int width_ = 0;
  int height_ = 0;
  mutable int y_ = 0;
  mutable std::vector<LineBlock> blocks_;
  mutable std::vector<int> starts_;  // the first line of each block
  mutable int total_ = 0;
  mutable std::function<std::vector<LineBlock>()> pending_;
  mutable bool follow_ = false;  // the pending content is shown from its bottom
};

}  // namespace quelt::termui
