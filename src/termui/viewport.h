// The scrolling viewport: a window of height lines over a content of many. It defines no key
// bindings (the owner scrolls it through its own keys); the mouse wheel scrolls three lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "termui/msg.h"

namespace quelt::termui {

class Viewport {
 public:
  static constexpr int kWheelDelta = 3;

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetContent(std::string_view content);
  void SetLines(std::vector<std::string> lines);
  const std::vector<std::string>& ContentLines() const { return lines_; }
  int TotalLines() const { return static_cast<int>(lines_.size()); }

  int YOffset() const { return y_; }
  void SetYOffset(int y);
  bool AtTop() const { return y_ <= 0; }
  bool AtBottom() const { return y_ >= MaxY(); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxY()); }
  void LineUp(int n) { SetYOffset(y_ - n); }
  void LineDown(int n) { SetYOffset(y_ + n); }
  void HalfViewUp() { LineUp(height_ / 2); }
  void HalfViewDown() { LineDown(height_ / 2); }
  void ViewUp() { LineUp(height_); }
  void ViewDown() { LineDown(height_); }

  // The wheel; every other message is left alone.
  void Update(const Msg& msg);
  // height lines, each cut to the width (short content is padded with empty lines).
  std::string View() const;

 private:
  int MaxY() const { return std::max(0, static_cast<int>(lines_.size()) - height_); }

  int width_ = 0;
  int height_ = 0;
  int y_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace quelt::termui
