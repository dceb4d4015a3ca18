/*
 * Turns raw terminal bytes into key, mouse, focus and paste messages. Feed appends to buf_ and
 * lets ParseOne take one item at a time, handing Esc to ParseEscape and from there to ParseCsi;
 * each returns the bytes it used, or 0 to leave them in buf_ for a later call. An opening paste
 * marker switches in_paste_ on, and Feed then collects raw bytes itself until the closing marker.
 * Flush runs the same parsers with final set, so held bytes are settled instead of waiting.
 */
#include "termui/input.h"

#include <cstdlib>

#include "base/utf8.h"

namespace quelt::termui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Alt shows up twice, in the flag and as an "alt+" prefix on the name, so a handler can match on
// the name alone.
KeyMsg Key(std::string name, bool alt = false) {
  KeyMsg k;
  k.alt = alt;
  k.name = alt ? "alt+" + name : std::move(name);
  return k;
}

// Expects a byte for which IsControl holds. After the special cases only 0x01 to 0x1A reach the
// arithmetic: 0x03 gives 'a' + 3 - 1, so "ctrl+c".
std::string ControlName(unsigned char b) {
  switch (b) {
    case 0x00:
      return "ctrl+@";
    case 0x08:
      return "backspace";
    case 0x09:
      return "tab";
    case 0x0A:
      return "ctrl+j";
    case 0x0D:
      return "enter";
    case 0x1B:
      return "esc";
    case 0x1C:
      return "ctrl+\\";
    case 0x1D:
      return "ctrl+]";
    case 0x1E:
      return "ctrl+^";
    case 0x1F:
      return "ctrl+_";
    case 0x7F:
      return "backspace";
    default:
      break;
  }
  std::string n = "ctrl+";
  n += static_cast<char>('a' + b - 1);
  return n;
}

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Text with "\r\n" and lone "\r" as "\n", invalid UTF-8 as U+FFFD.
std::string PasteText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the '\n' of a "\r\n" pair so that the pair yields one line break, not two.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    out += raw[i];
  }
  return utf8::ToValid(out);
}

// Parameter 3 gives bits 2, "alt+"; 5 gives bits 4, "ctrl+"; 8 sets all three bits,
// "alt+ctrl+shift+". An omitted parameter arrives as 0 and gives no prefix.
std::string ModifierPrefix(int mod) {
  // xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4)
  if (mod <= 1) return "";
  int bits = mod - 1;
  std::string p;
  if (bits & 2) p += "alt+";
  if (bits & 4) p += "ctrl+";
  if (bits & 1) p += "shift+";
  return p;
}

// The result has at least one element, so callers may read p[0] unchecked: "" gives {0}, ";5"
// gives {0, 5} and "1;5" gives {1, 5}.
std::vector<int> Params(std::string_view s) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    std::string_view part = s.substr(start, semi == s.npos ? s.npos : semi - start);
    // atoi needs a terminated string, which a view into the middle of the buffer is not, hence the
    // copy.
    out.push_back(part.empty() ? 0 : std::atoi(std::string(part).c_str()));
    if (semi == s.npos) break;
    start = semi + 1;
  }
  return out;
}

// Numbers without a key give "", which AddKey takes as a reason to emit nothing.
std::string TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return "";
  }
}

std::string LetterKey(char c) {
  switch (c) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return "";
  }
}

// Alt can come from the modifier parameter, from an extra leading Esc, or from both. The prefix
// gets "alt+" once in each case: Esc before "\x1b[1;3A" is still "alt+up".
void AddKey(std::vector<Msg>& out, const std::string& prefix, const std::string& key, bool alt) {
  if (key.empty()) return;
  std::string p = prefix;
  bool has_alt = alt || p.find("alt+") != std::string::npos;
  if (alt && p.find("alt+") == std::string::npos) p = "alt+" + p;
  KeyMsg k;
  k.name = p + key;
  k.alt = has_alt;
  out.emplace_back(std::move(k));
}

}  // namespace

void InputParser::EmitText(std::string_view text, bool alt, std::vector<Msg>& out) {
  std::string valid = utf8::ToValid(text);
  KeyMsg k;
  k.runes = valid;
  k.alt = alt;
  // Only a single plain space is renamed. With Alt it stays "alt+ ", and a run of several spaces
  // keeps its own text as the name.
  if (valid == " " && !alt) {
    k.name = "space";
  } else {
    k.name = alt ? "alt+" + valid : valid;
  }
  out.emplace_back(std::move(k));
}

std::vector<Msg> InputParser::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Msg> out;
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (in_paste_) {
      size_t from = std::max(pos, paste_scan_);
      size_t end = buf_.find(kPasteEnd, from);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker; the rest joins the paste.
        size_t keep = std::min(buf_.size() - pos, kPasteEnd.size() - 1);
        // The marker has 6 bytes, so at most 5 stay behind. With 11 bytes held, 6 move to paste_
        // now, and a marker cut after "\x1b[20" is still found when "1~" arrives.
        size_t take = buf_.size() - pos - keep;
        paste_.append(buf_, pos, take);
        pos += take;
        paste_scan_ = pos;
        break;
      }
      paste_.append(buf_, pos, end - pos);
      KeyMsg k;
      k.paste = true;
      // Line breaks and UTF-8 are converted only once the paste is complete, so a "\r\n" or a
      // character split between reads is seen whole.
      k.runes = PasteText(paste_);
      k.name = k.runes;
      out.emplace_back(std::move(k));
      paste_.clear();
      in_paste_ = false;
      pos = end + kPasteEnd.size();
      paste_scan_ = pos;
      continue;
    }
    size_t used = ParseOne(pos, out, false);
    // Nothing of a half-read item is remembered but its bytes: the next Feed parses it again from
    // its first byte.
    if (used == 0) break;
    pos += used;
  }
  buf_.erase(0, pos);
  // paste_scan_ is an index into buf_, so it must move back by the number of bytes just erased.
  paste_scan_ = paste_scan_ >= pos ? paste_scan_ - pos : 0;
  return out;
}

std::vector<Msg> InputParser::Flush() {
  std::vector<Msg> out;
  // A paste has no time limit. Its held tail stays in buf_, as it may be the first part of the end
  // marker.
  if (in_paste_) return out;
  size_t pos = 0;
  while (pos < buf_.size()) {
    size_t used = ParseOne(pos, out, true);
    // Gives up the remainder if a parser still asks for more, so the loop is sure to end.
    if (used == 0) used = buf_.size() - pos;
    pos += used;
  }
  buf_.clear();
  return out;
}

size_t InputParser::ParseOne(size_t pos, std::vector<Msg>& out, bool final) {
  unsigned char b = static_cast<unsigned char>(buf_[pos]);
  if (b == 0x1B) return ParseEscape(pos, out, final);
  if (IsControl(b)) {
    out.emplace_back(Key(ControlName(b)));
    return 1;
  }
  // A run of typed characters, up to the next control byte.
  size_t end = pos;
  while (end < buf_.size()) {
    unsigned char c = static_cast<unsigned char>(buf_[end]);
    if (IsControl(c)) break;
    if (c < 0x80) {
      ++end;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(buf_, end);
    if (d.rune == utf8::kRuneError && d.size == 1 && !final) {
      // Possibly a character cut by the read: wait for the rest when it is at the end.
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > 1 && end + need > buf_.size()) {
        bool prefix_ok = true;
        for (size_t i = end + 1; i < buf_.size(); ++i) {
          if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) prefix_ok = false;
        }
        if (prefix_ok) break;
      }
    }
    end += d.size;
  }
  // Here the cut character is the first one of the run; text before it would have been emitted
  // now.
  if (end == pos) return 0;
  EmitText(std::string_view(buf_).substr(pos, end - pos), false, out);
  return end - pos;
}

size_t InputParser::ParseEscape(size_t pos, std::vector<Msg>& out, bool final) {
  if (pos + 1 >= buf_.size()) {
    if (!final) return 0;
    out.emplace_back(Key("esc"));
    return 1;
  }
  unsigned char n = static_cast<unsigned char>(buf_[pos + 1]);
  if (n == '[') {
    size_t used = ParseCsi(pos, out, false);
    if (used == 0 && final) return buf_.size() - pos;  // unfinished: dropped
    return used;
  }
  if (n == 'O') {
    if (pos + 2 >= buf_.size()) {
      if (!final) return 0;
      // With no third byte after the wait, this was Alt with a capital O, not the start of a
      // function or arrow key.
      out.emplace_back(Key("O", true));
      return 2;
    }
    AddKey(out, "", LetterKey(buf_[pos + 2]), false);
    return 3;
  }
  if (n == 0x1B) {
    // Esc then a sequence: Alt with that key. Esc Esc alone: Alt+Esc.
    if (pos + 2 < buf_.size() && buf_[pos + 2] == '[') {
      // Parsing starts at the second Esc, so the first one has to be added to the count
      // afterwards.
      size_t used = ParseCsi(pos + 1, out, true);
      if (used == 0) return final ? buf_.size() - pos : 0;
      return used + 1;
    }
    if (pos + 2 >= buf_.size() && !final) return 0;
    out.emplace_back(Key("esc", true));
    return 2;
  }
  if (n == ']' || n == 'P' || n == 'X' || n == '^' || n == '_') {
    // Terminal replies (OSC, DCS ...): dropped whole.
    for (size_t i = pos + 2; i < buf_.size(); ++i) {
      // BEL ends only the ']' form; the other kinds run on to Esc and a backslash.
      if (n == ']' && buf_[i] == '\a') return i + 1 - pos;
      if (buf_[i] == 0x1B && i + 1 < buf_.size() && buf_[i + 1] == '\\') return i + 2 - pos;
    }
    return final ? buf_.size() - pos : 0;
  }
  if (IsControl(n)) {
    out.emplace_back(Key(ControlName(n), true));
    return 2;
  }
  // Alt with one typed character.
  utf8::Decoded d = utf8::DecodeRune(buf_, pos + 1);
  if (d.rune == utf8::kRuneError && d.size == 1 && !final && n >= 0xC0) {
    size_t need = n >= 0xF0 ? 4 : n >= 0xE0 ? 3 : 2;
    // Holds the Esc too, so that the character's remaining bytes still combine with Alt.
    if (pos + 1 + need > buf_.size()) return 0;
  }
  EmitText(std::string_view(buf_).substr(pos + 1, d.size), true, out);
  return 1 + d.size;
}

size_t InputParser::ParseCsi(size_t pos, std::vector<Msg>& out, bool alt) {
  size_t i = pos + 2;
  size_t params_begin = i;
  while (i < buf_.size()) {
    unsigned char c = static_cast<unsigned char>(buf_[i]);
    // Parameter and intermediate bytes lie in 0x20 to 0x3F; the first byte outside that range
    // should be the final one.
    if (c >= 0x20 && c <= 0x3F) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= buf_.size()) return 0;
  unsigned char fin = static_cast<unsigned char>(buf_[i]);
  // The stray byte is not counted, so it is parsed as an item of its own: "\x1b[1\x01x" drops
  // three bytes, then gives ctrl+a and x.
  if (fin < 0x40 || fin > 0x7E) return i - pos;  // broken: dropped up to the stray byte
  std::string_view params = std::string_view(buf_).substr(params_begin, i - params_begin);
  size_t used = i + 1 - pos;
  if (fin == '~' && params == "200") {
    in_paste_ = true;
    paste_.clear();
    paste_scan_ = pos + used;
    return used;
  }
  if (fin == '~' && params == "201") return used;  // a stray end of paste
  if (params.empty() && fin == 'I') {
    out.emplace_back(FocusMsg{});
    return used;
  }
  if (params.empty() && fin == 'O') {
    out.emplace_back(BlurMsg{});
    return used;
  }
  if (params.empty() && fin == 'M') {
    // X10 mouse report: three bytes follow. Not asked for; dropped.
    if (pos + used + 3 > buf_.size()) return 0;
    return used + 3;
  }
  if (!params.empty() && params[0] == '<' && (fin == 'M' || fin == 'm')) {
    std::vector<int> p = Params(params.substr(1));
    if (p.size() != 3) return used;
    MouseMsg m;
    int code = p[0];
    // The terminal counts cells from 1 and messages from 0: "<0;5;3M" is x 4, y 2.
    m.x = p[1] - 1;
    m.y = p[2] - 1;
    m.shift = code & 4;
    m.alt = code & 8;
    m.ctrl = code & 16;
    bool motion = code & 32;
    int button = code & 3;
    // With bit 64 set the low two bits choose a wheel direction: 65 is 64 + 1, wheel down. Without
    // it they choose a button, and 3 means none.
    if (code & 64) {
      static const MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown,
                                           MouseButton::kWheelLeft, MouseButton::kWheelRight};
      m.button = kWheel[button];
      m.action = MouseAction::kPress;
    } else {
      static const MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle,
                                             MouseButton::kRight, MouseButton::kNone};
      m.button = kButtons[button];
      // A final 'm' means release even when the motion bit is set.
      m.action = fin == 'm' ? MouseAction::kRelease
                            : (motion ? MouseAction::kMotion : MouseAction::kPress);
    }
    out.emplace_back(m);
    return used;
  }
  if (fin == 'Z' && params.empty()) {
    AddKey(out, "", "shift+tab", alt);
    return used;
  }
  std::vector<int> p = Params(params);
  if (fin == '~') {
    // The second parameter holds the modifiers; without one, 1 stands for no modifier.
    int mod = p.size() > 1 ? p[1] : 1;
    AddKey(out, ModifierPrefix(mod), TildeKey(p[0]), alt);
    return used;
  }
  std::string key = LetterKey(static_cast<char>(fin));
  if (!key.empty()) {
    int mod = p.size() > 1 ? p[1] : 1;
    AddKey(out, ModifierPrefix(mod), key, alt);
  }
  return used;  // unknown sequences are dropped
}

}  // namespace quelt::termui
