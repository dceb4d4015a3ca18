#include "termui/viewport.h"

#include <algorithm>

#include "termui/text.h"

namespace quelt::termui {

void Viewport::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  SetYOffset(y_);
}

void Viewport::SetContent(std::string_view content) { SetLines(Lines(content)); }

void Viewport::SetLines(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  if (y_ > MaxY()) GotoBottom();
}

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, MaxY()); }

void Viewport::Update(const Msg& msg) {
  const auto* m = std::any_cast<MouseMsg>(&msg);
  if (!m || m->action != MouseAction::kPress) return;
  if (m->button == MouseButton::kWheelUp) LineUp(kWheelDelta);
  if (m->button == MouseButton::kWheelDown) LineDown(kWheelDelta);
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i) out += '\n';
    size_t idx = static_cast<size_t>(y_ + i);
    if (idx < lines_.size()) {
      const std::string& l = lines_[idx];
      out += StringWidth(l) > width_ ? Cut(l, width_) : l;
    }
  }
  return out;
}

}  // namespace quelt::termui
