// Test support: a libvterm screen fed the bytes a program writes, read back as text, attributes,
// the cursor and the modes. Header only, for test binaries (which link libvterm).
#pragma once

#include <vterm.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace quelt::termui::testing {

// Bytes given to Feed pass through libvterm's parser, and the other methods read the resulting
// cells back. The object owns vt_, and screen_ belongs to vt_, so the destructor frees only vt_.
// It cannot be copied, since libvterm holds pointers to this object and to its callbacks_.
class VtermScreen {
 public:
  VtermScreen(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // The alternate buffer must be enabled before a program's switch to it can take effect.
    vterm_screen_enable_altscreen(screen_, 1);
    callbacks_ = {};
    callbacks_.settermprop = &VtermScreen::OnTermProp;
    // Registered before the reset, so properties the reset reports already reach OnTermProp.
    // libvterm keeps the pointer, which is why callbacks_ is a member and not a local.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermScreen() { vterm_free(vt_); }
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void Resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
  }

  // The row's text with trailing blanks removed; a wide character appears once.
  std::string Row(int row) const {
    std::string out;
    for (int col = 0; col < cols_; ++col) {
      VTermScreenCell cell;
      VTermPos pos{row, col};
      vterm_screen_get_cell(screen_, pos, &cell);
      // A cell without a character reads as a blank, which keeps later text in its column.
      if (cell.chars[0] == 0) {
        out += ' ';
      } else {
        // A cell holds a base character and any combining marks, ended by a zero unless the array
        // is full.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) {
          utf8::AppendRune(out, static_cast<char32_t>(cell.chars[i]));
        }
      }
      // Skips the second column of a wide character, which holds no character of its own.
      if (cell.width == 2) ++col;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(Row(r));
    return out;
  }
  VTermScreenCell Cell(int row, int col) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    return cell;
  }
  VTermPos CursorPos() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  bool CursorVisible() const { return cursor_visible_; }
  bool AltScreen() const { return alt_screen_; }

 private:
  static int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtermScreen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = val->boolean;
    // A result of 1 tells libvterm that the property was handled.
    return 1;
  }

  int cols_;
  int rows_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
};

}  // namespace quelt::termui::testing
