/*
 * Computes the bytes that turn the frame on screen into the next one and returns them without
 * writing anything. Render clips and cuts the lines, then RenderAlt rewrites changed rows at
 * absolute positions or RenderInline redraws the frame relative to where the cursor was left. Both
 * record the frame as already shown, so the caller has to write the returned strings in order, or
 * later output starts from a wrong picture of the screen.
 */
#include "termui/renderer.h"

#include <algorithm>

#include "termui/text.h"

namespace quelt::termui {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
// Reset attributes, then erase to the end of the line in the default colours.
constexpr std::string_view kEndLine = "\x1b[0m\x1b[K";

// The sequence counts from 1, so row 0, column 0 becomes ESC[1;1H.
void MoveTo(std::string& out, int row, int col) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

// Ends a written line: attributes reset, and the rest of the row erased unless the line filled
// it (with auto-wrap off the cursor then sits on the last cell, which an erase would clear).
void EndLine(std::string& out, std::string_view line, int width) {
  if (StringWidth(line) >= width) {
    out += "\x1b[0m";
    return;
  }
  out += kEndLine;
}

}  // namespace

void Renderer::Resize(int width, int height) {
  // At least one cell each way keeps width_ - 1 from going negative in Render's clamp.
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;
}

// Forgets the inline frame without erasing it, so ClearInline has to come first where the frame
// should go.
void Renderer::SetAltScreen(bool on) {
  if (on != alt_) {
    full_ = true;
    inline_rows_ = 0;
    inline_cursor_ = 0;
  }
  alt_ = on;
}

std::string Renderer::Render(std::string_view frame, std::optional<CursorPos> cursor) {
  std::vector<std::string> lines = Lines(frame);
  int clipped = 0;
  if (static_cast<int>(lines.size()) > height_) {
    // The cursor moves with the clip: 30 lines on 24 rows drop 6, so a cursor on row 10 goes to
    // row 4, and one on row 3 is dropped with its line.
    clipped = static_cast<int>(lines.size()) - height_;
    lines.erase(lines.begin(), lines.begin() + clipped);
  }
  for (auto& l : lines) {
    if (StringWidth(l) > width_) l = Cut(l, width_);
  }
  if (cursor) {
    cursor->row -= clipped;
    if (cursor->row < 0 || cursor->row >= static_cast<int>(lines.size())) cursor.reset();
    if (cursor) cursor->col = std::clamp(cursor->col, 0, width_ - 1);
  }
  return alt_ ? RenderAlt(lines, cursor) : RenderInline(lines, cursor);
}

std::string Renderer::RenderAlt(const std::vector<std::string>& lines,
                                std::optional<CursorPos> cursor) {
  bool cursor_same =
      cursor.has_value() == shown_cursor_.has_value() &&
      (!cursor || (cursor->row == shown_cursor_->row && cursor->col == shown_cursor_->col));
  if (!full_ && lines == shown_ && cursor_same) return "";
  std::string out;
  out += kSyncBegin;
  out += kHideCursor;
  if (full_) out += "\x1b[0m\x1b[H\x1b[2J";
  // Covers the longer of the two frames: going from 5 lines to 3, rows 3 and 4 are written as
  // empty lines to erase the old text.
  int rows = std::max(static_cast<int>(lines.size()), static_cast<int>(shown_.size()));
  rows = std::min(rows, height_);
  for (int i = 0; i < rows; ++i) {
    bool have = i < static_cast<int>(lines.size());
    bool had = i < static_cast<int>(shown_.size());
    if (!full_ && have && had && lines[static_cast<size_t>(i)] == shown_[static_cast<size_t>(i)]) {
      continue;
    }
    if (full_ && !have) continue;  // already cleared
    MoveTo(out, i, 0);
    if (have) out += lines[static_cast<size_t>(i)];
    EndLine(out, have ? lines[static_cast<size_t>(i)] : std::string_view(), width_);
  }
  if (cursor) {
    MoveTo(out, cursor->row, cursor->col);
    out += kShowCursor;
  }
  out += kSyncEnd;
  shown_ = lines;
  shown_cursor_ = cursor;
  full_ = false;
  return out;
}

std::string Renderer::RenderInline(const std::vector<std::string>& lines,
                                   std::optional<CursorPos> cursor) {
  if (!full_ && lines == shown_) return "";
  std::string out;
  out += kSyncBegin;
  out += kHideCursor;
  // Back to the first row of the frame on screen, then draw it anew.
  if (inline_cursor_ > 0) out += "\x1b[" + std::to_string(inline_cursor_) + "A";
  out += '\r';
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks rather than absolute moves, because the frame's position on the screen is not
    // known.
    if (i) out += "\r\n";
    out += lines[i];
    EndLine(out, lines[i], width_);
  }
  out += "\x1b[J";
  int last = std::max(static_cast<int>(lines.size()) - 1, 0);
  inline_rows_ = static_cast<int>(lines.size());
  inline_cursor_ = last;
  if (cursor) {
    // For 3 lines and a cursor on row 1, last is 2 and the cursor goes up 1; the next frame then
    // goes up inline_cursor_ = 1 to reach row 0.
    int up = last - cursor->row;
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
    out += '\r';
    if (cursor->col > 0) out += "\x1b[" + std::to_string(cursor->col) + "C";
    inline_cursor_ = cursor->row;
    out += kShowCursor;
  }
  out += kSyncEnd;
  shown_ = lines;
  shown_cursor_ = cursor;
  full_ = false;
  return out;
}

std::string Renderer::ClearInline() {
  if (alt_ || inline_rows_ == 0) return "";
  std::string out;
  if (inline_cursor_ > 0) out += "\x1b[" + std::to_string(inline_cursor_) + "A";
  out += "\r\x1b[J";
  inline_rows_ = 0;
  inline_cursor_ = 0;
  // The next Render must draw even an identical frame, as the screen no longer holds it.
  shown_.clear();
  full_ = true;
  return out;
}

std::string Renderer::PrintAbove(std::string_view text) {
  if (alt_) return "";  // the alternate screen has no scrollback to print into
  std::string out = ClearInline();
  // Each line ends in a line break, which leaves the cursor on a fresh row where the next frame
  // begins.
  std::vector<std::string> lines = Lines(text);
  for (const auto& l : lines) {
    out += l;
    out += kEndLine;
    out += "\r\n";
  }
  return out;
}

}  // namespace quelt::termui
