// The incremental parser of terminal input: bytes in as they arrive (sequences split across
// reads included), messages out. A lone Esc is told from Alt with a key and from the start of a
// sequence by a short wait: the reader calls Flush when no byte has come for kEscWait.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "termui/msg.h"

namespace quelt::termui {

// How long a lone Esc waits for the rest of a sequence.
inline constexpr std::chrono::milliseconds kEscWait{25};

class InputParser {
 public:
  // Parses what it can of the bytes so far and returns the messages.
  std::vector<Msg> Feed(std::string_view bytes);
  // Called after kEscWait without input: what is held (a lone Esc, an unfinished sequence) is
  // given up: a lone Esc becomes "esc", an Esc with one byte after it "alt+<key>", anything
  // else is dropped.
  std::vector<Msg> Flush();
  // True when bytes are held waiting for more (the reader then waits at most kEscWait).
  bool Pending() const { return !buf_.empty() && !in_paste_; }

 private:
  // Parses one item at buf_[pos]; returns the bytes used, or 0 when more input is needed.
  size_t ParseOne(size_t pos, std::vector<Msg>& out, bool final);
  size_t ParseEscape(size_t pos, std::vector<Msg>& out, bool final);
  size_t ParseCsi(size_t pos, std::vector<Msg>& out, bool alt);
  void EmitText(std::string_view text, bool alt, std::vector<Msg>& out);

  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
  size_t paste_scan_ = 0;  // where the search for the paste's end resumes in buf_
};

}  // namespace quelt::termui
