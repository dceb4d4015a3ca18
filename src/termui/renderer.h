// The renderer: turns frames (a model's View text) into the bytes that bring the screen from the
// frame on it to the new one. Lines are cut to the width, a frame taller than the screen is
// clipped from the top (so the bottom lines stay), and only the lines that changed are written,
// inside a synchronized-output pair with the cursor hidden meanwhile and then shown at the
// model's insertion point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::termui {

// A cell position in a frame, rows and columns from 0.
struct CursorPos {
  int row = 0;
  int col = 0;
};

class Renderer {
 public:
  // The screen size; a change forces a full repaint.
  void Resize(int width, int height);
  // The next frame repaints every line (after a hand-over or a screen switch).
  void Invalidate() { full_ = true; }
  // Drawing in the alternate screen (absolute rows) or inline in the normal screen.
  void SetAltScreen(bool on);
  bool AltScreen() const { return alt_; }

  // The bytes for the frame; empty when nothing changed.
  std::string Render(std::string_view frame, std::optional<CursorPos> cursor);
  // The bytes that clear an inline frame and print text above it (the frame is drawn again by
  // the next Render).
  std::string PrintAbove(std::string_view text);
  // Bytes that remove an inline frame before the program ends or hands the terminal over.
  std::string ClearInline();

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  std::string RenderAlt(const std::vector<std::string>& lines, std::optional<CursorPos> cursor);
  std::string RenderInline(const std::vector<std::string>& lines, std::optional<CursorPos> cursor);

  int width_ = 80;
  int height_ = 24;
  bool alt_ = false;
  bool full_ = true;
  std::vector<std::string> shown_;
  std::optional<CursorPos> shown_cursor_;
  int inline_rows_ = 0;    // rows of the inline frame on screen
  int inline_cursor_ = 0;  // the row of that frame the cursor was left on
};

}  // namespace quelt::termui
