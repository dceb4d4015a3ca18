// The list picker: a titled, numbered list the user chooses a row from, with a search line for
// long lists.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

// Returns indexes into items, not positions in the filtered list, so cursor and pick() keep
// working while the query narrows the rows. A blank query keeps every row. Otherwise the trimmed,
// lowercased query must occur as one substring of label, detail and value joined by spaces, so a
// match can span fields: "foo b" finds label "Foo" with detail "bar".
std::vector<int> pickerState::shown() const {
  std::string q = ToLower(TrimSpace(query));
  std::vector<int> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const pickerItem& it = items[i];
    if (q.empty() ||
        ToLower(it.label + " " + it.detail + " " + it.value).find(q) != std::string::npos) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

void model::openPicker(std::string title, std::vector<pickerItem> items, int cursor,
                       std::function<Cmd(model&, const pickerItem&)> onPick) {
  pickerState p;
  p.title = std::move(title);
  p.items = std::move(items);
  // An out-of-range cursor falls back to 0, even for an empty list where 0 is no valid index, so
  // code that indexes items by cursor must check for rows first.
  p.cursor = cursor >= 0 && cursor < static_cast<int>(p.items.size()) ? cursor : 0;
  p.onPick = std::move(onPick);
  picker = std::move(p);
  updatePopup();
  relayout();
}

void model::closePicker() {
  picker.reset();
  relayout();
}

// Needs an open picker; idx counts in the full items list, not the filtered rows. The picker is
// closed before onPick runs, so the callback can open another one without it being reset here.
Cmd model::pick(int idx) {
  // Moving the state out keeps the items and the callback alive after the reset. The item handed
  // to onPick lives in this local, so the reference ends with the call.
  pickerState p = std::move(*picker);
  picker.reset();
  relayout();
  if (idx < 0 || idx >= static_cast<int>(p.items.size()) || !p.onPick) return nullptr;
  return p.onPick(*this, p.items[static_cast<size_t>(idx)]);
}

Cmd model::handlePickerKey(const termui::KeyMsg& k) {
  pickerState& p = *picker;
  const std::string& key = k.name;
  std::vector<int> rows = p.shown();
  int n = static_cast<int>(rows.size());
  // A cursor that the current rows don't contain counts as position 0.
  auto it = std::find(rows.begin(), rows.end(), p.cursor);
  int pos = it == rows.end() ? 0 : static_cast<int>(it - rows.begin());
  auto moveTo = [&](int to) { p.cursor = rows[static_cast<size_t>(to)]; };
  // rows was computed before the query changed, so the filter runs again here. With no match the
  // cursor stays on its old item.
  auto refilter = [&] {
    std::vector<int> r = p.shown();
    if (!r.empty()) p.cursor = r.front();
  };
  bool small = !p.searchable();
  if (key == "esc") {
    // The first esc only clears the search; a second one closes the picker. That branch returns at
    // once because p refers into the state closePicker() destroys.
    if (!p.query.empty()) {
      p.query.clear();
      refilter();
    } else {
      closePicker();
      return nullptr;
    }
  } else if (key == "up" || key == "ctrl+p" || (small && key == "k")) {
    // Adding n before the modulo keeps the result from going negative: with 3 rows at position 0,
    // (0 - 1 + 3) % 3 wraps to 2.
    if (n > 0) moveTo((pos - 1 + n) % n);
  } else if (key == "down" || key == "ctrl+n" || (small && key == "j")) {
    if (n > 0) moveTo((pos + 1) % n);
  } else if (key == "pgup") {
    if (n > 0) moveTo(std::max(pos - 10, 0));
  } else if (key == "pgdown") {
    if (n > 0) moveTo(std::min(pos + 10, n - 1));
  } else if (key == "enter") {
    // With no matching row the cursor may still point at a hidden item, so enter does nothing.
    if (n > 0) return pick(p.cursor);
    return nullptr;
  } else if (key == "backspace" && !small) {
    if (!p.query.empty()) {
      // Drops the whole last UTF-8 character; cutting one byte could leave a broken sequence in
      // the query.
      utf8::Decoded last = utf8::DecodeLastRune(p.query, p.query.size());
      p.query.resize(p.query.size() - last.size);
      refilter();
    }
  } else {
    // The picker's own keys apply only while nothing is typed, so they don't steal letters from a
    // search. A handled key returns without touching p again, since the callback gets the model
    // and may have replaced the picker.
    if (p.onKey && p.query.empty() && !p.items.empty()) {
      auto [handled, cmd] = p.onKey(*this, p.items[static_cast<size_t>(p.cursor)], key);
      if (handled) return cmd;
    }
    bool typed = !k.runes.empty() || key == "space";
    if (small || !typed || k.alt) {
      if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
        // Digits pick by the number shown in front of the row: "3" becomes index 2.
        int d = key[0] - '0';
        if (d <= static_cast<int>(picker->items.size())) return pick(d - 1);
      }
    } else {
      p.query += k.runes.empty() ? " " : k.runes;
      refilter();
    }
  }
  relayout();
  return nullptr;
}

std::string model::renderPicker(int w) const {
  const pickerState& p = *picker;
  std::vector<std::string> lines;
  lines.push_back(st.activityLabel.Render(termui::Sanitize(p.title)));
  if (!p.subtitle.empty()) lines.push_back(st.sep.Render(truncate(p.subtitle, w)));
  if (p.searchable()) {
    lines.push_back("");
    lines.push_back(p.query.empty() ? st.sep.Render(Text("Type to search"))
                                    : termui::Sanitize(p.query) + "▏");
  }
  lines.push_back("");
  std::vector<int> rows = p.shown();
  int n = static_cast<int>(rows.size());
  auto it = std::find(rows.begin(), rows.end(), p.cursor);
  int pos = it == rows.end() ? 0 : static_cast<int>(it - rows.begin());
  int start = 0;
  // Keeps about five rows above the cursor: position 12 starts at 7, unless that passes n -
  // maxPickerVisible, the last start that still fills the window.
  if (n > maxPickerVisible) start = std::min(std::max(pos - 5, 0), n - maxPickerVisible);
  int end = std::min(n, start + maxPickerVisible);
  if (start > 0) lines.push_back(st.sep.Render("↑"));
  auto head = [&](int idx) {
    // Numbers come from the full list, so a row keeps its number while filtered.
    return Sprintf("%d. %s", idx + 1, p.items[static_cast<size_t>(idx)].label);
  };
  int col = 0;
  for (int i = start; i < end; ++i) col = std::max(col, termui::StringWidth(head(rows[i])));
  // Labels get at most two fifths of the width, but never a cap below 16: 100 columns allow 40,
  // while 30 columns would give 12 and so allow 16.
  col = std::min(col, std::max(w * 2 / 5, 16));
  for (int i = start; i < end; ++i) {
    int idx = rows[static_cast<size_t>(i)];
    const pickerItem& item = p.items[static_cast<size_t>(idx)];
    std::string h = padRight(truncate(termui::Sanitize(head(idx)), col), col);
    std::string detail;
    // The 4 covers the two-column row marker and the two spaces before the detail. With 8 columns
    // or fewer left, the detail is dropped.
    int room = w - col - 4;
    if (!item.detail.empty() && room > 8) {
      detail = "  " + st.sep.Render(truncate(termui::Sanitize(item.detail), room));
    }
    if (idx == p.cursor) {
      lines.push_back("› " + st.selected.Render(h) + detail);
    } else {
      lines.push_back("  " + h + detail);
    }
  }
  if (n == 0) lines.push_back("  " + st.sep.Render(Text("nothing matches")));
  if (end < n) lines.push_back(st.sep.Render("↓"));
  lines.push_back("");
  std::string hint = p.searchable() ? Text("enter select · esc back")
                                    : Text("↑↓ move · enter select · 1-9 quick pick · esc back");
  if (!p.hint.empty()) hint += " · " + p.hint;
  lines.push_back(st.sep.Render(hint));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace quelt::tui
