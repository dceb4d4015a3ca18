/*
 * Holds the value as lines of characters with a cursor given by line and character index, and
 * derives the picture from them by wrapping again on each call. Update turns a key into an edit or
 * a move and then lets FollowCursor pull the scroll window along; the public cursor moves do not
 * scroll by themselves. View and CursorPosition rely on the same wrapping and scroll_, which keeps
 * the drawn cursor on its character. There is at least one line at all times, and col_ may equal
 * the line's length, meaning the place after its last character.
 */
#include "termui/textarea.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "termui/text.h"

namespace quelt::termui {

namespace {

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    out.push_back(d.rune);
    pos += d.size;
  }
  return out;
}

std::string FromRunes(const std::u32string& r) {
  std::string out;
  for (char32_t c : r) utf8::AppendRune(out, c);
  return out;
}

// Includes 0x80 to 0x9F, since a terminal may take those as controls too, 0x9B as the start of a
// CSI sequence.
bool IsControlRune(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

// The character as drawn: controls as U+FFFD, a tab as a blank.
char32_t Drawn(char32_t r) {
  // A tab is itself below 0x20, so it has to be tested before the control check or it would be
  // drawn as U+FFFD.
  if (r == '\t') return ' ';
  if (IsControlRune(r)) return utf8::kRuneError;
  return r;
}

// Adds up single characters and does not group them into clusters as StringWidth does, because the
// cursor also moves one character at a time.
int RunesWidth(const std::u32string& r) {
  int w = 0;
  for (char32_t c : r) w += InputRuneWidth(c);
  return w;
}

bool IsBlank(char32_t r) { return r == ' ' || r == '\t' || IsSpace(r); }

}  // namespace

// Measures the drawn form, not the stored one, so wrapping and cursor columns agree with what View
// writes.
int InputRuneWidth(char32_t r) { return RuneWidth(Drawn(r)); }

// Collects a word and places it when a blank follows or the word fills a row. At width 8, "hello
// world" gives "hello " and "world ". Each input character lands in exactly one row, blanks of any
// kind as a plain space, and one extra blank ends the last row. The rows together are thus one
// character longer than the line, and Info depends on that to turn col_ into a row.
std::vector<std::u32string> WrapRunes(const std::u32string& runes, int width) {
  if (width < 1) width = 1;
  std::vector<std::u32string> rows(1);
  size_t row = 0;
  std::u32string word;
  int spaces = 0;
  for (char32_t r : runes) {
    if (IsBlank(r)) {
      ++spaces;
    } else {
      word.push_back(r);
    }
    if (spaces > 0) {
      // The blank counts with its word, so a word that fits only without its blank moves to the
      // next row too.
      if (RunesWidth(rows[row]) + RunesWidth(word) + spaces > width) {
        rows.emplace_back();
        ++row;
      }
      rows[row] += word;
      rows[row].append(static_cast<size_t>(spaces), U' ');
      word.clear();
      spaces = 0;
    } else {
      // The last character's width stands for the next one's: the word is broken off once another
      // character that wide would not fit. At width 4, "abcd" is placed at the d, since 4 + 1 > 4.
      // The word is not empty here because the current character was just added.
      int last = InputRuneWidth(word.back());
      if (RunesWidth(word) + last > width) {
        if (!rows[row].empty()) {
          rows.emplace_back();
          ++row;
        }
        rows[row] += word;
        word.clear();
      }
    }
  }
  // Equality also opens a new row, since the cursor after the last character needs a cell. Twenty
  // letters at width 20 give a full row and then a row holding one blank.
  if (RunesWidth(rows[row]) + RunesWidth(word) + spaces >= width) {
    rows.emplace_back();
    rows[row + 1] += word;
    rows[row + 1].append(static_cast<size_t>(spaces + 1), U' ');
  } else {
    rows[row] += word;
    rows[row].append(static_cast<size_t>(spaces + 1), U' ');
  }
  return rows;
}

// Starts with one empty line, because the methods index lines_[row_] without checking.
Textarea::Textarea() : lines_(1) {}

void Textarea::SetWidth(int w) {
  width_ = std::max(w, 1);
  // A new width changes how many rows each line wraps to, so the old scroll position may no longer
  // show the cursor.
  FollowCursor();
}

void Textarea::SetHeight(int h) {
  height_ = std::max(h, 1);
  // The limit is applied only here, so a later change of max_height takes effect at the next
  // SetHeight.
  if (max_height > 0) height_ = std::min(height_, max_height);
  FollowCursor();
}

std::string Textarea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += FromRunes(lines_[i]);
  }
  return out;
}

int Textarea::Length() const {
  int n = 0;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  // Each break between lines counts as one character: "ab" and "c" give 3 + 2 - 1 = 4.
  return n + static_cast<int>(lines_.size()) - 1;
}

void Textarea::Reset() {
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  scroll_ = 0;
  target_col_.reset();
}

void Textarea::SetValue(std::string_view s) {
  Reset();
  InsertString(s);
}

void Textarea::InsertString(std::string_view s) { InsertRunes(ToRunes(s)); }

// Takes the text after the cursor off, adds the new characters and puts that tail back, so col_
// ends between the two. Inserting "x\ny" between "ab" and "cd" leaves "abx" and "ycd" with the
// cursor at column 1 of the second line. Only '\n' starts a line; other controls are stored as
// they are and replaced when drawn.
void Textarea::InsertRunes(const std::u32string& r) {
  std::u32string tail = lines_[static_cast<size_t>(row_)].substr(static_cast<size_t>(col_));
  lines_[static_cast<size_t>(row_)].erase(static_cast<size_t>(col_));
  for (char32_t c : r) {
    if (c == '\n') {
      ++row_;
      lines_.insert(lines_.begin() + row_, std::u32string());
      col_ = 0;
      continue;
    }
    lines_[static_cast<size_t>(row_)].push_back(c);
    ++col_;
  }
  lines_[static_cast<size_t>(row_)] += tail;
  FollowCursor();
}

std::vector<std::u32string> Textarea::Wrapped(int line) const {
  return WrapRunes(lines_[static_cast<size_t>(line)], width_);
}

// Walks the wrapped rows, adding up their lengths until the sum reaches col_. The extra blank in
// the last row makes the total exceed the largest possible col_, so a row is found.
LineInfo Textarea::Info() const {
  std::vector<std::u32string> grid = Wrapped(row_);
  int counter = 0;
  LineInfo li;
  li.height = static_cast<int>(grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    int len = static_cast<int>(grid[i].size());
    // A cursor exactly between two rows belongs to the start of the lower one. With "hello " and
    // "world " column 6 is row 1, offset 0, while column 8 is row 1, offset 2.
    if (counter + len == col_ && i + 1 < grid.size()) {
      li.row_offset = static_cast<int>(i) + 1;
      li.start_column = col_;
      li.width = static_cast<int>(grid[i + 1].size());
      li.char_width = RunesWidth(grid[i]);
      return li;
    }
    if (counter + len >= col_) {
      int off = std::max(0, col_ - counter);
      li.char_offset = RunesWidth(grid[i].substr(0, static_cast<size_t>(off)));
      li.column_offset = col_ - counter;
      li.row_offset = static_cast<int>(i);
      li.start_column = counter;
      li.width = len;
      li.char_width = RunesWidth(grid[i]);
      return li;
    }
    counter += len;
  }
  return li;
}

void Textarea::SetCursor(int col) {
  col_ = std::clamp(col, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  target_col_.reset();
}

void Textarea::CursorEnd() {
  SetCursor(static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
}

void Textarea::MoveToBegin() {
  row_ = 0;
  SetCursor(0);
}

void Textarea::MoveToEnd() {
  row_ = static_cast<int>(lines_.size()) - 1;
  CursorEnd();
}

void Textarea::MoveToVisualColumn(int target) {
  LineInfo li = Info();
  col_ = li.start_column;
  const std::u32string& line = lines_[static_cast<size_t>(row_)];
  int offset = 0;
  while (offset < target) {
    // Coming up onto the row "hello " of a wrapped line, this stops at offset 5, on the blank,
    // however large the target is; one step more would be the start of the next row.
    if (col_ >= static_cast<int>(line.size()) || offset >= li.char_width - 1) break;
    // The offset grows in cells, so a wide character can carry it past the target: for 3 it goes
    // from 2 to 4.
    offset += InputRuneWidth(line[static_cast<size_t>(col_)]);
    ++col_;
  }
}

void Textarea::CursorUp() {
  LineInfo li = Info();
  // The larger of the remembered and the present offset wins, so passing through a short row does
  // not lose the column the cursor came from.
  int target = std::max(target_col_.value_or(0), li.char_offset);
  target_col_ = target;
  if (li.row_offset <= 0) {
    if (row_ == 0) return;
    --row_;
    // The end of the line lies in its last wrapped row, the one directly above; MoveToVisualColumn
    // then picks the column within it.
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  } else {
    // The character before this row's start is the last one of the row above.
    col_ = std::max(0, li.start_column - 1);
  }
  MoveToVisualColumn(target);
}

void Textarea::CursorDown() {
  LineInfo li = Info();
  int target = std::max(target_col_.value_or(0), li.char_offset);
  target_col_ = target;
  if (li.row_offset + 1 >= li.height) {
    if (row_ + 1 >= static_cast<int>(lines_.size())) return;
    ++row_;
    col_ = 0;
  } else {
    // This is the index of the next row's first character, which Info counts as part of that next
    // row.
    col_ = std::min(li.start_column + li.width,
                    static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  }
  MoveToVisualColumn(target);
}

void Textarea::CharBackward() {
  if (col_ > 0) {
    --col_;
  } else if (row_ > 0) {
    --row_;
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  }
  target_col_.reset();
}

void Textarea::CharForward() {
  if (col_ < static_cast<int>(lines_[static_cast<size_t>(row_)].size())) {
    ++col_;
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    col_ = 0;
  }
  target_col_.reset();
}

void Textarea::WordBackward() {
  // Steps back first, so from column 0 it crosses to the line above. The line is looked up only
  // afterwards because row_ may have changed. From the end of "foo bar  " the cursor goes to 8,
  // over the blanks to 7 and over the word to 4.
  CharBackward();
  const std::u32string* line = &lines_[static_cast<size_t>(row_)];
  while (col_ > 0 && IsBlank((*line)[static_cast<size_t>(col_ - 1)])) --col_;
  while (col_ > 0 && !IsBlank((*line)[static_cast<size_t>(col_ - 1)])) --col_;
}

void Textarea::WordForward() {
  const std::u32string* line = &lines_[static_cast<size_t>(row_)];
  // At the end of a line the move covers only the break and stops at the start of the next line.
  if (col_ >= static_cast<int>(line->size())) {
    CharForward();
    return;
  }
  int n = static_cast<int>(line->size());
  while (col_ < n && IsBlank((*line)[static_cast<size_t>(col_)])) ++col_;
  while (col_ < n && !IsBlank((*line)[static_cast<size_t>(col_)])) ++col_;
  target_col_.reset();
}

void Textarea::DeleteBackward() {
  if (col_ > 0) {
    lines_[static_cast<size_t>(row_)].erase(static_cast<size_t>(col_ - 1), 1);
    --col_;
  } else if (row_ > 0) {
    // Taken before the lines are joined, since the cursor belongs at the seam.
    int prev_len = static_cast<int>(lines_[static_cast<size_t>(row_ - 1)].size());
    lines_[static_cast<size_t>(row_ - 1)] += lines_[static_cast<size_t>(row_)];
    lines_.erase(lines_.begin() + row_);
    --row_;
    col_ = prev_len;
  }
}

void Textarea::DeleteForward() {
  std::u32string& line = lines_[static_cast<size_t>(row_)];
  if (col_ < static_cast<int>(line.size())) {
    line.erase(static_cast<size_t>(col_), 1);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    line += lines_[static_cast<size_t>(row_ + 1)];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

void Textarea::DeleteWordBackward() {
  int end = col_;
  int r = row_;
  // At the start of a line only the break is removed; the last word of the line above stays.
  if (col_ == 0) {
    DeleteBackward();
    return;
  }
  WordBackward();
  if (row_ != r) {
    row_ = r;
    col_ = 0;
  }
  lines_[static_cast<size_t>(row_)].erase(static_cast<size_t>(col_),
                                          static_cast<size_t>(end - col_));
}

void Textarea::DeleteWordForward() {
  int start = col_;
  int r = row_;
  // At the end of a line only the break is removed, and the next line's first word stays.
  if (col_ >= static_cast<int>(lines_[static_cast<size_t>(row_)].size())) {
    DeleteForward();
    return;
  }
  WordForward();
  if (row_ != r) {
    row_ = r;
    col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  }
  lines_[static_cast<size_t>(row_)].erase(static_cast<size_t>(start),
                                          static_cast<size_t>(col_ - start));
  col_ = start;
}

void Textarea::Update(const Msg& msg) {
  const auto* k = std::any_cast<KeyMsg>(&msg);
  // Without focus keys are ignored, though the scroll window is still brought into line.
  if (!k || !focus_) {
    FollowCursor();
    return;
  }
  const std::string& n = k->name;
  bool moved_vertically = false;
  // A paste is tested before the key names, so its text is inserted whatever its name. The line
  // break keys come next and so win over a built-in action of the same name.
  if (k->paste) {
    InsertString(k->runes);
  } else if (std::find(insert_newline_keys.begin(), insert_newline_keys.end(), n) !=
             insert_newline_keys.end()) {
    InsertRunes(U"\n");
  } else if (n == "left" || n == "ctrl+b") {
    CharBackward();
  } else if (n == "right" || n == "ctrl+f") {
    CharForward();
  } else if (n == "up" || n == "ctrl+p") {
    CursorUp();
    moved_vertically = true;
  } else if (n == "down" || n == "ctrl+n") {
    CursorDown();
    moved_vertically = true;
  } else if (n == "alt+left" || n == "alt+b") {
    WordBackward();
  } else if (n == "alt+right" || n == "alt+f") {
    WordForward();
  } else if (n == "home" || n == "ctrl+a") {
    CursorStart();
  } else if (n == "end" || n == "ctrl+e") {
    CursorEnd();
  } else if (n == "ctrl+home" || n == "alt+<") {
    MoveToBegin();
  } else if (n == "ctrl+end" || n == "alt+>") {
    MoveToEnd();
  } else if (n == "backspace" || n == "ctrl+h") {
    DeleteBackward();
  } else if (n == "delete" || n == "ctrl+d") {
    DeleteForward();
  } else if (n == "alt+backspace" || n == "ctrl+w") {
    DeleteWordBackward();
  } else if (n == "alt+delete" || n == "alt+d") {
    DeleteWordForward();
  } else if (n == "ctrl+k") {
    lines_[static_cast<size_t>(row_)].erase(static_cast<size_t>(col_));
  } else if (n == "ctrl+u") {
    lines_[static_cast<size_t>(row_)].erase(0, static_cast<size_t>(col_));
    col_ = 0;
  } else if (!k->alt && !k->runes.empty()) {
    // Plain text arrives here. An unbound alt combination or a key without characters changes
    // nothing.
    InsertString(k->runes);
  }
  // Any other key ends a run of up and down moves, so the next run starts from the column the
  // cursor really has.
  if (!moved_vertically) target_col_.reset();
  FollowCursor();
}

int Textarea::VisualRowOfCursor() const {
  int vr = 0;
  for (int i = 0; i < row_; ++i) vr += static_cast<int>(Wrapped(i).size());
  return vr + Info().row_offset;
}

void Textarea::FollowCursor() {
  int vr = VisualRowOfCursor();
  if (vr < scroll_) scroll_ = vr;
  // Puts the cursor on the window's last row: row 5 at height 3 gives scroll_ 3, showing rows 3 to
  // 5.
  if (vr >= scroll_ + height_) scroll_ = vr - height_ + 1;
  // A taller window shows as many rows above as fit, never empty rows below the text.
  int total = 0;
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    total += static_cast<int>(Wrapped(i).size());
  }
  // This cannot hide the cursor: its row is at most total - 1, which is still inside a window
  // starting at total - height_.
  scroll_ = std::min(scroll_, std::max(total - height_, 0));
  scroll_ = std::max(scroll_, 0);
}

std::string Textarea::View() const {
  const TextareaStyle& st = Styles();
  std::string out;
  int shown = 0;
  auto prompt_for = [&](int visual) {
    return st.prompt.Render(visual == 0 ? prompt : other_prompt);
  };
  if (Empty() && !placeholder.empty()) {
    out += prompt_for(0);
    // Sanitized before it is cut, so the width is measured on the text that is drawn.
    out += st.placeholder.Render(Cut(Sanitize(placeholder), width_));
    shown = 1;
  } else {
    int visual = 0;
    for (int i = 0; i < static_cast<int>(lines_.size()) && shown < height_; ++i) {
      for (const auto& row : Wrapped(i)) {
        // visual also counts the rows scrolled past, so the first prompt appears only while the
        // value's very first row is in the window.
        if (visual >= scroll_ && shown < height_) {
          if (shown) out += '\n';
          std::string text;
          for (char32_t c : row) utf8::AppendRune(text, Drawn(c));
          // The row's trailing blank (room for the cursor) is not drawn.
          while (!text.empty() && text.back() == ' ') text.pop_back();
          out += prompt_for(visual);
          out += st.text.Render(text);
          ++shown;
        }
        ++visual;
      }
    }
  }
  // At least one row has been written by now, so each filler row begins with a line break.
  for (; shown < height_; ++shown) {
    out += '\n';
    out += st.prompt.Render(other_prompt);
  }
  return out;
}

CursorPos Textarea::CursorPosition() const {
  int vr = VisualRowOfCursor();
  CursorPos p;
  p.row = vr - scroll_;
  // The prompt is chosen by the row in the whole text, as in View, and its width is added: two
  // cells of prompt and offset 5 give column 7.
  p.col = StringWidth(vr == 0 ? prompt : other_prompt) + Info().char_offset;
  return p;
}

}  // namespace quelt::termui
