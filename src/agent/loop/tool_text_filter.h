// The guard against tool-call markup printed as reply text.
//
// Some models write their tool calls into the reply instead of making native calls: DSML tags
// ("<", an optional "/", fullwidth bars "｜", "DSML", a bar) or lines that begin with
// "<tool_call>". Such text is never shown as an answer and its calls are never run. A
// `toolTextFilter` drops the first line that begins with markup and everything after it, and does
// so incrementally: a streamed reply is released chunk by chunk, and only the start of a line that
// may still turn out to be markup is held back until it is decided. Lines inside code fences and
// deeply indented lines are never tested, so markup quoted in code reaches the user.
//
// A filter belongs to one text (one streamed attempt of a model call) and to the task that reads
// it; it has no lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quelt::agent {

// The notice that follows the kept text of a reply whose markup was dropped. It is deliberately
// not localised: the loop stores it in the transcript the model reads back.
inline constexpr std::string_view kToolTextNotice =
    "【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。";

// Whether a text begins with a DSML tag start (match) or could still become one (partial).
struct DsmlTagResult {
  bool match = false;
  bool partial = false;
};
DsmlTagResult dsmlTag(std::string_view s);

class toolTextFilter {
 public:
  // The text of chunk that may be shown now, possibly empty; empty for every chunk once markup
  // was found.
  std::string Push(std::string_view chunk);
  // The same, appended to *out (no allocation per call on the streaming path).
  void PushTo(std::string_view chunk, std::string* out);
  // Whatever was held back, unless it is markup itself. Called once, at the end of the text.
  std::string Finish();
  // Markup was found; everything from it on was dropped.
  bool Rejected() const { return rejected; }

 private:
  // Runs one piece of a chunk (a line with its line break, or an unfinished last line); false
  // once markup was found.
  bool pushPiece(std::string_view piece, bool complete, std::string* out);
  // Decides the held line after a piece was added: true when it must stay held.
  bool holdLine(std::string_view line, bool deep, bool complete);

  std::string pending;  // the undecided start of the current line
  bool body = false;    // the line's start was released; the rest passes until its line break
  char fence = 0;       // '`' or '~' while a code fence is open
  size_t fenceLen = 0;  // the length of the marker run that opened the fence
  bool rejected = false;
};

// A fresh filter over the whole text: the filtered text and whether markup was found.
std::pair<std::string, bool> filterToolText(std::string_view text);
// Whether filterToolText finds markup in text.
bool toolTextLeaked(std::string_view text);
// The filtered text, followed by "\n\n" and kToolTextNotice when markup was dropped.
std::string safeToolText(std::string_view text);

}  // namespace quelt::agent
