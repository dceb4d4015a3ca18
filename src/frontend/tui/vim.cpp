// Vim keys in the composer: an insert and a normal mode with motions, operators, one register
// and undo. The text is handled as one sequence of code points with line feeds between lines.
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

namespace {

// vimSnapshot drops the oldest entry once the list grows past this.
constexpr size_t maxVimUndo = 50;

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    // Advancing by at least one byte keeps the loop moving even if a decode reports size 0.
    utf8::Decoded d = utf8::DecodeRune(s, i);
    out.push_back(d.rune);
    i += std::max<size_t>(d.size, 1);
  }
  return out;
}

std::string Bytes(const std::u32string& r) {
  std::string out;
  for (char32_t c : r) utf8::AppendRune(out, c);
  return out;
}

bool Blank(char32_t c) { return IsSpace(c); }

// A word is a run of one class: 0 blank, 1 letters, digits and underscore, 2 everything else.
// "bar.baz" is therefore three words.
int charClass(char32_t c) {
  if (IsSpace(c)) return 0;
  if (c == '_' || utf8::IsLetterOrDigit(c)) return 1;
  return 2;
}

// A line feed belongs to the line it ends, so for an index on one this gives the start of the line
// before the feed.
int LineStart(const std::u32string& t, int i) {
  while (i > 0 && t[static_cast<size_t>(i - 1)] != '\n') --i;
  return i;
}

// The result is exclusive: the index of the line's feed, or the text size on the last line.
int LineEnd(const std::u32string& t, int i) {
  int n = static_cast<int>(t.size());
  while (i < n && t[static_cast<size_t>(i)] != '\n') ++i;
  return i;
}

int FirstNonBlank(const std::u32string& t, int i) {
  int p = LineStart(t, i), e = LineEnd(t, i);
  while (p < e && (t[static_cast<size_t>(p)] == ' ' || t[static_cast<size_t>(p)] == '\t')) ++p;
  return p;
}

// Normal mode keeps the cursor on a character, so a position at the line's end steps back by one
// ("ab" at 2 gives 1). An empty line has no character to step to and keeps its start.
int Clamp(const std::u32string& t, int i) {
  int n = static_cast<int>(t.size());
  i = std::clamp(i, 0, n);
  int s = LineStart(t, i), e = LineEnd(t, i);
  if (i >= e && e > s) i = e - 1;
  return i;
}

}  // namespace

// Skips the rest of the current run, then blanks. Returns the text size when no word follows, so
// cursor moves pass the result through Clamp.
int wordForward(const std::u32string& t, int pos) {
  int n = static_cast<int>(t.size());
  if (pos >= n) return n;
  int i = pos;
  if (!Blank(t[static_cast<size_t>(i)])) {
    int c = charClass(t[static_cast<size_t>(i)]);
    while (i < n && charClass(t[static_cast<size_t>(i)]) == c) ++i;
  }
  while (i < n && Blank(t[static_cast<size_t>(i)])) ++i;
  return i;
}

// Looks at the character before the index, so from the start of a word it goes on to the previous
// one.
int wordBack(const std::u32string& t, int pos) {
  int i = pos;
  while (i > 0 && Blank(t[static_cast<size_t>(i - 1)])) --i;
  if (i == 0) return 0;
  int c = charClass(t[static_cast<size_t>(i - 1)]);
  while (i > 0 && charClass(t[static_cast<size_t>(i - 1)]) == c) --i;
  return i;
}

// Returns the index of the word's last character, so ranges add 1. With stay false the search
// begins one further on, letting a repeated 'e' advance; with stay true a one-letter word ends on
// itself. In "a bc" from 0 the results are 2 and 0.
int wordEnd(const std::u32string& t, int pos, bool stay) {
  int n = static_cast<int>(t.size());
  if (n == 0) return 0;
  int i = stay ? pos : pos + 1;
  while (i < n && Blank(t[static_cast<size_t>(i)])) ++i;
  if (i >= n) return n - 1;
  int c = charClass(t[static_cast<size_t>(i)]);
  while (i + 1 < n && charClass(t[static_cast<size_t>(i + 1)]) == c) ++i;
  return i;
}

std::pair<std::u32string, int> model::vimBuffer() const {
  std::u32string t = Runes(textarea.Value());
  int idx = 0, line = 0;
  for (size_t i = 0; i < t.size() && line < textarea.Line(); ++i) {
    ++idx;
    if (t[i] == '\n') ++line;
  }
  idx += textarea.Column();
  return {t, std::min(idx, static_cast<int>(t.size()))};
}

// Needs t to be the text the textarea holds, because the target line is counted from the line
// feeds in t. Line() is checked after each step, and the cap of 10000 ends the loops even if the
// target is not reached.
void model::vimMove(const std::u32string& t, int index) {
  index = std::clamp(index, 0, static_cast<int>(t.size()));
  int target = static_cast<int>(std::count(t.begin(), t.begin() + index, U'\n'));
  for (int i = 0; i < 10000 && textarea.Line() > target; ++i) textarea.CursorUp();
  for (int i = 0; i < 10000 && textarea.Line() < target; ++i) textarea.CursorDown();
  int start = LineStart(t, index);
  textarea.SetCursor(std::min(index - start, LineEnd(t, index) - start));
}

// Sets the text before the cursor, as vimMove walks the lines of the new text. It takes no
// snapshot, which is why undo can use it.
void model::vimSet(const std::u32string& t, int index) {
  textarea.SetValue(Bytes(t));
  vimMove(t, index);
}

// Must run before the text changes. Only the text is stored, not the cursor.
void model::vimSnapshot() {
  vim->undo.push_back(textarea.Value());
  if (vim->undo.size() > maxVimUndo) vim->undo.erase(vim->undo.begin());
}

void model::vimEdit(const std::u32string& t, int index) {
  vimSnapshot();
  vimSet(t, index);
}

void model::toggleVim() {
  // Switching off discards the register, the undo list and any pending key; switching on starts
  // from a fresh state.
  if (vim) {
    vim.reset();
    flashMessage(Text("Vim keys off"));
  } else {
    vim = vimState{};
    flashMessage(Text("Vim keys on: Esc for normal mode, i to insert"));
  }
  relayout();
}

std::string model::vimLabel() const {
  if (!vim) return "";
  return vim->insert ? Text("-- INSERT --") : Text("-- NORMAL --");
}

// Returns true when the key was used up and false to leave it to the caller. The vim state must
// exist, since it is read at once.
bool model::handleVimKey(const termui::KeyMsg& k) {
  if (vim->insert) {
    if (k.name != "esc" || !fileMatches.empty() || textarea.Empty()) return false;
    vim->insert = false;
    auto [t, pos] = vimBuffer();
    // Esc steps one left, as the insert cursor may stand after the last character, but it does not
    // cross into the line above.
    if (pos > LineStart(t, pos)) vimMove(t, pos - 1);
    return true;
  }
  // Space acts as 'l'. After a pending operator it is no known motion, so it cancels the operator.
  if (k.name == "space") {
    vimCommand('l');
  } else if (k.runes.empty()) {
    // A key without text cancels a half-typed command and is still left to the caller.
    vim->pending.clear();
    return false;
  } else if (k.alt || k.paste) {
    return false;
  } else {
    std::u32string chars = Runes(k.runes);
    // One event can carry several characters. They run as commands until one enters insert mode,
    // and the rest is typed as text.
    for (size_t i = 0; i < chars.size(); ++i) {
      char32_t c = chars[i];
      bool pass = false;
      if (textarea.Empty() && vim->pending.empty() && (c == '!' || c == '/' || c == '@')) {
        vim->insert = true;
        pass = true;
      } else if (textarea.Empty() && vim->pending.empty() && c == '?') {
        // As the first character '?' goes to the caller. Later in the event earlier characters
        // have already been handled, so it is typed instead.
        if (i == 0) return false;
        pass = true;
      } else {
        vimCommand(c);
      }
      if (pass || vim->insert) {
        // A passed character is typed itself, while a command character is consumed: "ihello"
        // inserts from index 1.
        size_t from = pass ? i : i + 1;
        if (from < chars.size()) textarea.InsertString(Bytes(chars.substr(from)));
        break;
      }
    }
  }
  growInput();
  updatePopup();
  return true;
}

// Gives the half-open range an operator covers; the bool is false when m is not a motion. The end
// can lie past the text ('e' on empty text gives 0 to 1), so vimRangeOp limits it.
std::pair<std::pair<int, int>, bool> vimMotionRange(const std::u32string& t, int pos, char32_t m,
                                                    bool change) {
  switch (m) {
    case '$':
      return {{pos, LineEnd(t, pos)}, true};
    case '0':
      return {{LineStart(t, pos), pos}, true};
    case '^': {
      int f = FirstNonBlank(t, pos);
      // The cursor may stand on either side of the first non-blank, so the two ends are put in
      // order.
      return {{std::min(pos, f), std::max(pos, f)}, true};
    }
    case 'b':
      return {{wordBack(t, pos), pos}, true};
    case 'e':
      return {{pos, wordEnd(t, pos, false) + 1}, true};
    case 'w':
      // 'cw' on a word stops at the word's end and keeps the blank after it: in "foo bar" from 0
      // it covers 0 to 3, where 'dw' covers 0 to 4.
      if (change && pos < static_cast<int>(t.size()) && !Blank(t[static_cast<size_t>(pos)])) {
        return {{pos, wordEnd(t, pos, true) + 1}, true};
      }
      return {{pos, wordForward(t, pos)}, true};
    default:
      return {{0, 0}, false};
  }
}

void model::vimRangeOp(char32_t op, const std::u32string& t, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(t.size()));
  // An empty range leaves text, register and undo list alone, yet 'c' still enters insert mode.
  if (from >= to) {
    if (op == 'c') vim->insert = true;
    return;
  }
  vim->reg = Bytes(t.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  vim->regLine = false;
  if (op == 'y') {
    vimMove(t, from);
    return;
  }
  std::u32string n = t.substr(0, static_cast<size_t>(from)) + t.substr(static_cast<size_t>(to));
  if (op == 'd') {
    // The deletion can leave the cursor behind the last character: 'd$' on "abc def" from 1 leaves
    // "a", and Clamp turns 1 into 0. 'c' skips this because insert mode may stand there.
    vimEdit(n, Clamp(n, from));
  } else {
    vimEdit(n, from);
    vim->insert = true;
  }
}

void model::vimLineOp(char32_t op, const std::u32string& t, int pos) {
  int s = LineStart(t, pos), e = LineEnd(t, pos);
  // The register holds the line without its feed; regLine tells vimPut to add one.
  vim->reg = Bytes(t.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
  vim->regLine = true;
  if (op == 'y') return;
  if (op == 'c') {
    // The line feed stays, so an empty line remains to type on.
    std::u32string n = t.substr(0, static_cast<size_t>(s)) + t.substr(static_cast<size_t>(e));
    vimEdit(n, s);
    vim->insert = true;
    return;
  }
  std::u32string n;
  int at = s;
  // A line goes together with the feed after it. The last line has none, so the feed before it
  // goes instead and the cursor moves to the line above.
  if (e < static_cast<int>(t.size())) {
    n = t.substr(0, static_cast<size_t>(s)) + t.substr(static_cast<size_t>(e + 1));
  } else if (s > 0) {
    n = t.substr(0, static_cast<size_t>(s - 1));
    at = LineStart(n, s - 1);
  } else {
    n = U"";
  }
  at = std::min(at, static_cast<int>(n.size()));
  vimEdit(n, FirstNonBlank(n, at));
}

void model::vimPut(const std::u32string& t, int pos, bool before) {
  // An empty register still counts when it is linewise: it stands for a yanked empty line.
  if (vim->reg.empty() && !vim->regLine) return;
  std::u32string r = Runes(vim->reg);
  if (vim->regLine) {
    if (before) {
      int s = LineStart(t, pos);
      vimEdit(t.substr(0, static_cast<size_t>(s)) + r + U"\n" + t.substr(static_cast<size_t>(s)),
              s);
    } else {
      int e = LineEnd(t, pos);
      // Placing the feed before the text also works on a last line without one: "one" becomes
      // "one\none", with the cursor at 3 + 1 = 4.
      vimEdit(t.substr(0, static_cast<size_t>(e)) + U"\n" + r + t.substr(static_cast<size_t>(e)),
              e + 1);
    }
    return;
  }
  int at = pos;
  // On an empty line the cursor is already at the line's end, and one further would land beyond
  // its feed.
  if (!before && pos < LineEnd(t, pos)) at = pos + 1;
  std::u32string n = t.substr(0, static_cast<size_t>(at)) + r + t.substr(static_cast<size_t>(at));
  // The cursor ends on the last character put: "XY" after the 'a' of "ab" gives 1 + 2 - 1 = 2.
  vimEdit(n, at + static_cast<int>(r.size()) - 1);
}

// Moves by lines inside the text and steps through the input history at its first and last line.
// The column is taken afresh from the cursor each time, so passing a short line shortens it.
void model::vimVertical(bool down) {
  auto [t, pos] = vimBuffer();
  int s = LineStart(t, pos), e = LineEnd(t, pos);
  if (!down && s == 0) {
    historyStep(-1);
    return;
  }
  if (down && e == static_cast<int>(t.size())) {
    if (histIdx != -1) historyStep(1);
    return;
  }
  int col = pos - s;
  // Index s - 1 is the feed that ends the line above, so LineStart finds that line's start.
  int ts = down ? e + 1 : LineStart(t, s - 1);
  int te = LineEnd(t, ts);
  int target = ts + std::min(col, te - ts);
  vimMove(t, Clamp(t, target));
}

void model::vimCommand(char32_t c) {
  auto [t, pos] = vimBuffer();
  std::string pending = vim->pending;
  if (!pending.empty()) {
    // Cleared before the second key is looked at, so an unknown one cancels the command, as in
    // "dz".
    vim->pending.clear();
    if (pending == "g") {
      if (c == 'g') vimMove(t, 0);
      return;
    }
    char32_t op = static_cast<char32_t>(pending[0]);
    // A doubled operator, such as "dd", works on the whole line.
    if (c == op) {
      vimLineOp(op, t, pos);
      return;
    }
    auto [range, motion] = vimMotionRange(t, pos, c, op == 'c');
    if (motion) vimRangeOp(op, t, range.first, range.second);
    return;
  }
  int s = LineStart(t, pos), e = LineEnd(t, pos);
  switch (c) {
    case 'h':
      if (pos > s) vimMove(t, pos - 1);
      break;
    case 'l':
      if (pos + 1 < e) vimMove(t, pos + 1);
      break;
    case 'j':
    case 'k':
      vimVertical(c == 'j');
      break;
    case '0':
      vimMove(t, s);
      break;
    case '^': {
      int f = FirstNonBlank(t, pos);
      // Moves back only: in "  foo" a cursor at 1, inside the indent, stays where it is.
      if (pos >= f) vimMove(t, f);
      break;
    }
    case '$':
      vimMove(t, Clamp(t, e - 1));
      break;
    case 'w':
      vimMove(t, Clamp(t, wordForward(t, pos)));
      break;
    case 'b':
      vimMove(t, Clamp(t, wordBack(t, pos)));
      break;
    case 'e':
      vimMove(t, Clamp(t, wordEnd(t, pos, false)));
      break;
    case 'G':
      vimMove(t, LineStart(t, static_cast<int>(t.size())));
      break;
    case 'g':
    case 'c':
    case 'd':
    case 'y':
      // The key waits here for the next one, which may arrive in a later event.
      vim->pending = std::string(1, static_cast<char>(c));
      break;
    case 'i':
      // Typing takes no snapshot of its own here, so this one lets a single 'u' take back what is
      // typed after it.
      vimSnapshot();
      vim->insert = true;
      break;
    case 'a':
      vimSnapshot();
      vim->insert = true;
      // On an empty line the cursor stays, as one step right would cross the feed.
      if (pos < e) vimMove(t, pos + 1);
      break;
    case 'A':
      vimSnapshot();
      vim->insert = true;
      vimMove(t, e);
      break;
    case 'I':
      vimSnapshot();
      vim->insert = true;
      vimMove(t, FirstNonBlank(t, pos));
      break;
    case 'o':
      // The new feed goes in at the line's end, so e + 1 is the start of the empty line below.
      vimEdit(t.substr(0, static_cast<size_t>(e)) + U"\n" + t.substr(static_cast<size_t>(e)),
              e + 1);
      vim->insert = true;
      break;
    case 'O':
      // The feed pushes the current line down and leaves the cursor on the empty line at s.
      vimEdit(t.substr(0, static_cast<size_t>(s)) + U"\n" + t.substr(static_cast<size_t>(s)), s);
      vim->insert = true;
      break;
    case 'x':
      if (pos < e) {
        vim->reg = Bytes(t.substr(static_cast<size_t>(pos), 1));
        vim->regLine = false;
        std::u32string n =
            t.substr(0, static_cast<size_t>(pos)) + t.substr(static_cast<size_t>(pos + 1));
        vimEdit(n, Clamp(n, pos));
      }
      break;
    case 'D':
    case 'C': {
      vim->reg = Bytes(t.substr(static_cast<size_t>(pos), static_cast<size_t>(e - pos)));
      vim->regLine = false;
      // The feed at e is kept, so the next line is not joined on.
      std::u32string n = t.substr(0, static_cast<size_t>(pos)) + t.substr(static_cast<size_t>(e));
      if (c == 'D') {
        vimEdit(n, Clamp(n, std::max(pos - 1, 0)));
      } else {
        vimEdit(n, pos);
        vim->insert = true;
      }
      break;
    }
    case 'p':
    case 'P':
      vimPut(t, pos, c == 'P');
      break;
    case 'u':
      if (!vim->undo.empty()) {
        std::u32string prev = Runes(vim->undo.back());
        vim->undo.pop_back();
        // Uses vimSet, since a snapshot here would make the next 'u' restore the text just undone.
        // The old cursor is not known, so the present one is fitted to the restored text.
        vimSet(prev, Clamp(prev, std::min(pos, static_cast<int>(prev.size()))));
      }
      break;
    default:
      break;
  }
}

}  // namespace quelt::tui
