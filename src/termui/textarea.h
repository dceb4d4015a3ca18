// The multi-line input: a value of lines of characters with a cursor, soft wrap to the width,
// an internal scroll window of height rows, prompts for the first and the other lines, a
// placeholder, and focused and blurred style sets. No line numbers, no character limit.
//
// A control character in the value other than the line break (a pasted ESC, say) is drawn as one
// U+FFFD cell and a tab as one blank: nothing of the value reaches the terminal raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "termui/msg.h"
#include "termui/renderer.h"
#include "termui/style.h"

namespace quelt::termui {

// The soft-wrap rule of the input: rows of characters for one line at the given width.
std::vector<std::u32string> WrapRunes(const std::u32string& runes, int width);
// Cells of one character as the input draws it.
int InputRuneWidth(char32_t r);

struct TextareaStyle {
  Style base;
  Style cursor_line;
  Style end_of_buffer;
  Style placeholder;
  Style prompt;
  Style text;
};

struct LineInfo {
  int width = 0;          // characters in the cursor's wrapped row
  int char_width = 0;     // cells of that row
  int height = 0;         // wrapped rows of the cursor's line
  int start_column = 0;   // character index where the cursor's row starts in its line
  int column_offset = 0;  // the cursor's character offset in its row
  int row_offset = 0;     // the cursor's wrapped row within its line
  int char_offset = 0;    // the cursor's cell offset in its row
};

class Textarea {
 public:
  Textarea();

  std::string prompt = "";
  std::string other_prompt = "";
  std::string placeholder;
  TextareaStyle focused_style;
  TextareaStyle blurred_style;
  // Keys that insert a line break.
  std::vector<std::string> insert_newline_keys = {"enter", "ctrl+m"};
  int max_height = 0;  // 0: none

  void SetWidth(int w);  // the text width (prompt excluded)
  int Width() const { return width_; }
  void SetHeight(int h);
  int Height() const { return height_; }
  void Focus() { focus_ = true; }
  void Blur() { focus_ = false; }
  bool Focused() const { return focus_; }

  std::string Value() const;
  void SetValue(std::string_view s);  // cursor to the end
  void InsertString(std::string_view s);
  void Reset();
  bool Empty() const { return lines_.size() == 1 && lines_[0].empty(); }
  int Length() const;
  int LineCount() const { return static_cast<int>(lines_.size()); }
  int Line() const { return row_; }  // the cursor's line
  int Column() const { return col_; }
  LineInfo Info() const;

  void CursorUp();
  void CursorDown();
  void SetCursor(int col);  // column in the cursor's line
  void CursorStart() { SetCursor(0); }
  void CursorEnd();
  void MoveToBegin();
  void MoveToEnd();
  // Forgets the horizontal target column that up and down keep.
  void ClearTargetColumn() { target_col_.reset(); }

  // Keys and pastes; other messages only move the scroll window to follow the cursor.
  void Update(const Msg& msg);
  // height rows: prompt and text, then end-of-buffer rows.
  std::string View() const;
  // Where the cursor is drawn in View.
  CursorPos CursorPosition() const;

 private:
  // After a move up or down: the cursor goes to the wrapped row's start, then right until it
  // reaches the display column target (or the row's end).
  void MoveToVisualColumn(int target);
  std::vector<std::u32string> Wrapped(int line) const;
  void InsertRunes(const std::u32string& r);
  void DeleteBackward();
  void DeleteForward();
  void DeleteWordBackward();
  void DeleteWordForward();
  void WordBackward();
  void WordForward();
  void CharBackward();
  void CharForward();
  void FollowCursor();
  int VisualRowOfCursor() const;
  const TextareaStyle& Styles() const { return focus_ ? focused_style : blurred_style; }

  std::vector<std::u32string> lines_;
  int row_ = 0;
  int col_ = 0;
  int width_ = 40;
  int height_ = 1;
  int scroll_ = 0;  // first visual row shown
  bool focus_ = false;
  std::optional<int> target_col_;
};

}  // namespace quelt::termui
