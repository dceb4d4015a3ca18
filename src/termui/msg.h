// The messages of the terminal layer: input (keys, pastes, mouse, focus), window sizes, and the
// type every message and command travels as.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace quelt::termui {

// Any message; the program's model tells them apart with std::any_cast.
using Msg = std::any;
// Work run off the update loop, on a task of its own, that yields one message (an empty Msg
// yields nothing). The context ends when the program ends, so a command that waits gives up
// then. An empty Cmd is no command.
using Cmd = std::function<Msg(const Context&)>;

// A key or typed text. name is the key's spelling ("enter", "ctrl+a", "alt+up", "shift+tab",
// "f1") or, for typed characters, the characters themselves (with "alt+" when Alt was held);
// runes holds the typed characters. A bracketed paste is one message with paste set and the
// pasted text in runes, its line breaks as "\n".
struct KeyMsg {
  std::string name;
  std::string runes;
  bool alt = false;
  bool paste = false;
  // The key's spelling, as the bindings compare it.
  const std::string& String() const { return name; }
  bool IsRunes() const { return !runes.empty() && !paste && name == (alt ? "alt+" : "") + runes; }
};

enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight
};
enum class MouseAction { kPress, kRelease, kMotion };

struct MouseMsg {
  int x = 0;  // column from 0
  int y = 0;  // row from 0
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  bool shift = false, alt = false, ctrl = false;
  bool IsWheel() const {
    return button == MouseButton::kWheelUp || button == MouseButton::kWheelDown ||
           button == MouseButton::kWheelLeft || button == MouseButton::kWheelRight;
  }
};

struct FocusMsg {};
struct BlurMsg {};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Ends the program after the current message.
struct QuitMsg {};

}  // namespace quelt::termui
