/*
 * Decides for each line of a text whether its start is released, held or makes the filter reject
 * the rest. PushTo cuts a chunk at line breaks, pushPiece gathers the undecided start in pending,
 * and holdLine judges it with the fence state, dsmlTag and the marker list. Finish must come last,
 * because it rules on what is still pending. The free functions at the end run the same filter
 * over a whole text, so streamed and whole texts follow the same rules.
 */
#include "agent/loop/tool_text_filter.h"

namespace quelt::agent {
namespace {

// The fullwidth bar U+FF5C of DSML tags, as UTF-8.
constexpr std::string_view kBar = "\xEF\xBD\x9C";
constexpr std::string_view kDSML = "DSML";
// The line prefixes of a tool call block.
constexpr std::string_view toolTextMarkers[] = {"<tool_call>"};

// Empty, or one or two bytes that begin the bar: more text may still complete a bar.
bool barPrefix(std::string_view rest) {
  return rest.empty() || (rest.size() <= 2 && kBar.starts_with(rest));
}

std::string_view trimIndent(std::string_view s) {
  size_t start = s.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

DsmlTagResult dsmlTag(std::string_view s) {
  if (s.empty()) return {.partial = true};
  if (s[0] != '<') return {};
  s.remove_prefix(1);
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  int bars = 0;
  while (s.starts_with(kBar)) {
    s.remove_prefix(kBar.size());
    ++bars;
  }
  // An empty rest counts as a bar prefix, so "<" alone and "<" with one whole bar are both
  // partial. This must come before the test for no bars, or a lone "<" would be ruled out before
  // its bar arrived.
  if (barPrefix(s)) return {.partial = true};
  if (bars == 0) return {};
  if (s.starts_with(kDSML)) {
    std::string_view after = s.substr(kDSML.size());
    if (after.starts_with(kBar)) return {.match = true};
    if (barPrefix(after)) return {.partial = true};
    return {};
  }
  if (s.size() < kDSML.size() && kDSML.starts_with(s)) return {.partial = true};
  return {};
}

std::string toolTextFilter::Push(std::string_view chunk) {
  std::string out;
  PushTo(chunk, &out);
  return out;
}

void toolTextFilter::PushTo(std::string_view chunk, std::string* out) {
  if (rejected) return;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    const bool complete = nl != std::string_view::npos;
    const size_t end = complete ? nl + 1 : chunk.size();
    if (!pushPiece(chunk.substr(pos, end - pos), complete, out)) return;
    pos = end;
  }
}

bool toolTextFilter::pushPiece(std::string_view piece, bool complete, std::string* out) {
  if (body) {
    out->append(piece);
    if (complete) body = false;
    return true;
  }
  pending.append(piece);
  size_t start = pending.find_first_not_of(" \t");
  if (start == std::string::npos) start = pending.size();
  std::string_view indent(pending.data(), start);
  // The indent is judged as soon as it is seen: two blanks before "<tool_call>" leave the line to
  // be tested, while four blanks or a tab release it.
  const bool deep = indent.find('\t') != std::string_view::npos || indent.size() >= 4;
  const bool hold = holdLine(std::string_view(pending).substr(start), deep, complete);
  if (rejected) {
    pending.clear();
    return false;
  }
  if (hold) return true;
  out->append(pending);
  pending.clear();
  body = !complete;
  return true;
}

bool toolTextFilter::holdLine(std::string_view line, bool deep, bool complete) {
  if (deep) return false;
  // A line of blanks alone stays held, since markup may still follow the indent; its line break
  // settles it.
  if (line.empty()) return !complete;
  if (line[0] == '`' || line[0] == '~') {
    const char c = line[0];
    size_t run = line.find_first_not_of(c);
    if (run == std::string_view::npos) run = line.size();
    // The run may go on in the next chunk, so its length is not known yet: two backticks can still
    // become a fence of three.
    if (!complete && run == line.size()) return true;
    if (fence == 0) {
      if (run >= 3) {
        fence = c;
        fenceLen = run;
      }
      return false;
    }
    // Closing takes the same character, at least the opening length and only white space after it,
    // so "~~~" does not close "~~~~". Without the line break the line stays held, as a later
    // letter would make it fence content.
    if (c == fence && run >= fenceLen && onlyWhiteSpace(line.substr(run))) {
      if (!complete) return true;
      fence = 0;
      fenceLen = 0;
    }
    return false;
  }
  if (fence != 0) return false;
  const DsmlTagResult dsml = dsmlTag(line);
  bool marker_start = false;
  for (std::string_view marker : toolTextMarkers) {
    if (line.starts_with(marker)) {
      rejected = true;
      return false;
    }
    marker_start = marker_start || (line.size() <= marker.size() && marker.starts_with(line));
  }
  if (dsml.match) {
    rejected = true;
    return false;
  }
  return !complete && (dsml.partial || marker_start);
}

std::string toolTextFilter::Finish() {
  if (rejected) return "";
  if (fence == 0) {
    std::string_view line = trimIndent(pending);
    const DsmlTagResult dsml = dsmlTag(line);
    // With no more text to come, an unfinished tag is dropped only if it already shows DSML after
    // a bar or "<tool_call". A lone "<", or "<" with just a bar, is released as ordinary text.
    if (dsml.match || (dsml.partial && line.find(kDSML) != std::string_view::npos) ||
        line.starts_with("<tool_call")) {
      rejected = true;
      pending.clear();
      return "";
    }
  }
  std::string out;
  out.swap(pending);
  return out;
}

std::pair<std::string, bool> filterToolText(std::string_view text) {
  toolTextFilter filter;
  std::string out;
  filter.PushTo(text, &out);
  out += filter.Finish();
  return {std::move(out), filter.Rejected()};
}

bool toolTextLeaked(std::string_view text) { return filterToolText(text).second; }

std::string safeToolText(std::string_view text) {
  auto [out, rejected] = filterToolText(text);
  if (rejected) {
    out += "\n\n";
    out += kToolTextNotice;
  }
  return out;
}

}  // namespace quelt::agent
