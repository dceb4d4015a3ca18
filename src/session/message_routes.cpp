/*
 * Turns a conversation into a list of routes, one for each message the user wrote, with a title, a
 * short summary of the assistant's replies and the files they edited. RouteCollector::Add must be
 * given the messages in order: a user message completes the open route through finish() and starts
 * the next, and assistant messages add to the summary, files and summaryOverflow held for the open
 * one. After the last message finish() must be called once more, as UserMessageRoutes does. Text
 * limits count code points, not bytes, so a cut never splits a character.
 */
#include "session/message_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "session/message_search.h"

namespace quelt::session {
namespace {

constexpr size_t kTitleRunes = 80;
constexpr size_t kSummaryRunes = 160;
// One more than is shown: a third path is enough for compactMessageRouteFiles to know that it must
// add " ...", so further ones need not be kept.
constexpr size_t kGatheredFiles = 3;
constexpr size_t kShownFiles = 2;
// Stored with the route and shown as it is, like the rest of the route's text.
constexpr std::string_view kUntitledRoute = "用户消息";

// A missing key or a value that is not an object gives a shared null, so lookups can be chained
// without checks. Otherwise the reference points into the object and lasts only as long as it
// does.
const json::Value& Member(const json::Value& object, const char* key) {
  static const json::Value kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool IsString(const json::Value& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The text with every run of white space made one space and the ends trimmed, as code points
// (each invalid byte one U+FFFD).
std::u32string CollapsedRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    i += d.size;
    if (IsSpace(d.rune)) {
      // A space is only noted here and written before the next visible character, so none is
      // written at either end: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(d.rune);
  }
  return out;
}

std::string Encode(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (const char32_t r : runes) utf8::AppendRune(out, r);
  return out;
}

// Walks nested content and collects its readable text. Array parts are trimmed, blank ones skipped
// and the rest joined by line breaks: [{"type":"text","text":" a "}, {"type":"image"}, "b"] gives
// "a" and "b" on two lines. An object without usable text falls back to its own "content", and one
// without that gives nothing.
std::string messageRouteText(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_array()) {
    std::string out;
    for (const json::Value& element : v) {
      const std::string part = messageRouteText(element);
      const std::string_view trimmed = TrimSpace(part);
      if (trimmed.empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out.append(trimmed);
    }
    return out;
  }
  if (!v.is_object()) return {};
  const json::Value& type = Member(v, "type");
  const json::Value& text = Member(v, "text");
  if (text.is_string() && (IsString(type, "text") || IsString(type, "reasoning") ||
                           IsString(type, "input_text") || IsString(type, "output_text"))) {
    return text.get_ref<const std::string&>();
  }
  if (v.contains("content")) return messageRouteText(Member(v, "content"));
  return {};
}

// What the user wrote: the content's text, else the display text kept in the metadata (messages
// whose content was rewritten for the model), else the text of the content parts.
std::string messageRouteDisplayText(const json::Value& message) {
  const std::string content = messageRouteText(Member(message, "content"));
  const std::string_view trimmed = TrimSpace(content);
  if (!trimmed.empty()) return std::string(trimmed);
  const json::Value& display = Member(Member(message, "metadata"), "display_text");
  if (display.is_string() && !Blank(display.get_ref<const std::string&>())) {
    return display.get_ref<const std::string&>();
  }
  return messageRouteText(Member(message, "content_parts"));
}

// Tool results travel as user messages; they are not something the user wrote.
bool isToolResultOnlyRouteMessage(const json::Value& message) {
  const json::Value& content = Member(message, "content");
  if (!content.is_array()) return false;
  // An empty array also answers true, as all_of does with no elements, so a user message with
  // empty array content starts no route.
  return std::all_of(content.begin(), content.end(), [](const json::Value& element) {
    return element.is_object() && IsString(Member(element, "type"), "tool_result");
  });
}

std::vector<std::string> messageRouteEditedFiles(const json::Value& content) {
  if (!content.is_array()) return {};
  const bool all_objects = std::all_of(content.begin(), content.end(),
                                       [](const json::Value& e) { return e.is_object(); });
  // One element that is not an object makes the whole content count as having no edited files.
  if (!all_objects) return {};
  std::vector<std::string> out;
  for (const json::Value& block : content) {
    if (!IsString(Member(block, "type"), "edited_files")) continue;
    const json::Value& files = Member(block, "files");
    if (!files.is_array()) continue;
    for (const json::Value& file : files) {
      // An entry may be an object with a "path" or the path itself as a string. Repeats are kept
      // here; Add drops them.
      const json::Value& path = file.is_object() ? Member(file, "path") : file;
      if (path.is_string() && !Blank(path.get_ref<const std::string&>())) {
        out.push_back(path.get_ref<const std::string&>());
      }
    }
  }
  return out;
}

std::string compactMessageRouteText(std::string_view text, size_t maxRunes) {
  const std::u32string runes = CollapsedRunes(text);
  if (runes.size() <= maxRunes) return Encode(runes);
  // Spaces at the cut are dropped so that the dots follow a word directly. The dots come on top of
  // the limit: a title of 81 code points becomes at most 80 plus "...".
  std::u32string_view cut(runes.data(), maxRunes);
  while (!cut.empty() && IsSpace(cut.back())) cut.remove_suffix(1);
  return Encode(cut) + "...";
}

std::string compactMessageRouteFiles(const std::vector<std::string>& files) {
  // The views point into the caller's strings, which outlive them here. Order of first appearance
  // is kept: a, b, a, c gives "a、b ...".
  std::vector<std::string_view> unique;
  for (const std::string& f : files) {
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
  }
  std::string out;
  for (size_t i = 0; i < unique.size() && i < kShownFiles; ++i) {
    if (i > 0) out.append("、");
    out.append(unique[i]);
  }
  if (unique.size() > kShownFiles) out.append(" ...");
  return out;
}

}  // namespace

void RouteCollector::Add(int64_t index, const json::Value& message) {
  if (!message.is_object()) return;
  const json::Value& role = Member(message, "role");
  if (IsString(role, "user")) {
    // This return and the one for reminders leave the open route as it is, so assistant text that
    // follows a tool result still counts towards the last thing the user wrote.
    if (isToolResultOnlyRouteMessage(message)) return;
    const std::string display = messageRouteDisplayText(message);
    if (IsSystemReminderText(display)) return;
    // Must come before the push and the clearing below, because it writes the gathered summary and
    // files into the last route.
    finish();
    std::string title = compactMessageRouteText(display, kTitleRunes);
    if (title.empty()) title = kUntitledRoute;
    routes.push_back(protocol::MessageRoute{.MessageIndex = index, .Title = std::move(title)});
    summary.clear();
    files.clear();
    summaryOverflow = false;
    return;
  }
  // Assistant messages before the first user message have no route to belong to and are dropped,
  // as are those with other roles.
  if (!IsString(role, "assistant") || routes.empty()) return;
  const json::Value& content = Member(message, "content");
  if (!summaryOverflow) {
    const std::u32string part = CollapsedRunes(messageRouteText(content));
    if (!part.empty()) {
      std::u32string runes = CollapsedRunes(summary);
      if (!runes.empty()) runes.push_back(U' ');
      runes += part;
      // With 100 code points gathered, a part of 59 plus the joining space makes exactly 160 and
      // is kept whole; a part of 60 makes 161, is cut to 160 and sets the flag. Later text is then
      // ignored, but files are still gathered.
      if (runes.size() > kSummaryRunes) {
        runes.resize(kSummaryRunes);
        summaryOverflow = true;
      }
      summary = Encode(runes);
    }
  }
  for (std::string& file : messageRouteEditedFiles(content)) {
    if (files.size() >= kGatheredFiles) break;
    if (std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(std::move(file));
  }
}

void RouteCollector::finish() {
  if (routes.empty()) return;
  protocol::MessageRoute& last = routes.back();
  // The cut in Add can end on the joining space, so it is trimmed before the dots. Without
  // overflow the summary is within the limit and passes through whole.
  last.Summary = summaryOverflow ? std::string(TrimSpace(summary)) + "..."
                                 : compactMessageRouteText(summary, kSummaryRunes);
  last.Files = compactMessageRouteFiles(files);
}

Result<std::vector<protocol::MessageRoute>> UserMessageRoutes(
    const Context& ctx, const std::vector<json::Value>& messages) {
  RouteCollector collector;
  for (size_t index = 0; index < messages.size(); ++index) {
    // Checked before each message, so a long conversation can be abandoned midway; the routes
    // gathered so far are then discarded.
    if (ctx.Done()) return ctx.Err();
    // The index is the position among all messages given, not among the user's own.
    collector.Add(static_cast<int64_t>(index), messages[index]);
  }
  // No user message follows the last route to complete it; without this call its summary and files
  // would stay empty.
  collector.finish();
  return collector.Routes();
}

}  // namespace quelt::session
