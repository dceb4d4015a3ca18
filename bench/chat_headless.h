// The chat screen driven headless for the benchmarks: the real model and renderer, no terminal,
// on a fake clock; plus the reply text, the delta split and the percentile the chat benchmarks
// share.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "frontend/tui/model.h"
#include "protocol/turn_events.h"
#include "termui/msg.h"

namespace quelt::tui::benchchat {

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// A reply of about `bytes` bytes: prose paragraphs with 20 fenced code blocks and 5 tables.
inline std::string Reply(size_t bytes) {
  std::string out;
  int block = 0;
  while (out.size() < bytes) {
    out += "## Section " + std::to_string(block) + "\n\n";
    out +=
        "The change keeps the **cache** warm and the *view* small; every entry is drawn once "
        "and read back by line, so a long conversation stays quick to scroll. ";
    out +=
        "More words follow here so that the paragraph wraps over several lines at 200 "
        "columns and the wrap has real work to do with `inline code` too.\n\n";
    if (block % 2 == 0 && block / 2 < 20) {
      out +=
          "```python\ndef step(x, y):\n    # add them\n    return x + y * 2  # done\n\nclass "
          "Box:\n    pass\n```\n\n";
    }
    if (block % 8 == 3 && block / 8 < 5) {
      out +=
          "| name | value | note |\n|:---|---:|:-:|\n| alpha | 1 | first |\n| beta | 22 | "
          "second row |\n| gamma | 333 | `x` |\n\n";
    }
    ++block;
  }
  return out;
}

inline std::vector<std::string> Chunks(const std::string& s, int n) {
  std::vector<std::string> out;
  size_t step = std::max<size_t>(1, s.size() / static_cast<size_t>(n));
  for (size_t i = 0; i < s.size(); i += step) out.push_back(s.substr(i, step));
  return out;
}

// A key as the terminal layer delivers it: a name, and the text for a printable one.
inline termui::KeyMsg Key(const std::string& name) {
  termui::KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

struct Chat {
  FakeClock clock;
  model m{nullptr, "chat_1_abcdef01", "fake-model", "confirm"};
  Chat(int w, int h) {
    m.clock = &clock;
    m.Update(termui::WindowSizeMsg{w, h});
  }
  // entries mixed entries: user messages, short Markdown replies and tool lines.
  void Fill(int entries) {
    for (int i = 0; i < entries; ++i) {
      switch (i % 4) {
        case 0:
          m.history.push_back(turn{"you", "please look at item " + std::to_string(i), "", {}});
          break;
        case 1:
          m.history.push_back(turn{"agent",
                                   "Item **" + std::to_string(i) +
                                       "** is fine.\n\n- one\n- two\n\n```go\nreturn nil\n```",
                                   "",
                                   {}});
          break;
        case 2:
          m.history.push_back(turn{"tool_ok", "exec ls -la  →  12 lines", "", {}});
          break;
        default:
          m.history.push_back(turn{"system", "note " + std::to_string(i), "", {}});
      }
    }
    m.refreshViewport();
    m.View();
  }
  void Delta(const std::string& piece) {
    auto ev = std::make_shared<protocol::EventAgentMessageDelta>();
    ev->Delta = piece;
    m.Update(streamEventMsg{ev});
  }
  // Each character of s as its own key press.
  void Type(const std::string& s) {
    for (char c : s) m.Update(Key(std::string(1, c)));
  }
  int Lines() { return m.viewport.TotalLines(); }
};

}  // namespace quelt::tui::benchchat
