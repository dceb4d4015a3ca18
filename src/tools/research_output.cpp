/*
 * Turns a raw research result into the text the model sees, shortening long ones after the
 * complete text has been offered to the registry's saver. formatVuverurureOutput formats first,
 * hands a web_search text over 20,000 bytes to shortenWebSearchResult, and cuts the middle out
 * when that declines and the text is over 50,000 bytes. Both routes wrap the text, save it, and
 * write a note with line numbers pointing into the saved copy. Those numbers hold because
 * wrapToolOutputLines and wrappedLineOf share wrapLineCuts, so wrapping and counting must change
 * together.
 */
#include "tools/research_output.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/research_tools.h"
#include "tools/sandbox_file_guard.h"
#include "tools/tool_output.h"

namespace quelt::tools {
namespace {

// Bytes kept at each end of a cut text. It has to stay half of kToolResultCutBytes, because the
// marker's count is the size minus that limit.
constexpr size_t kCutPoint = 25000;
// In characters, not bytes, and equal to the first limit tried in shortenWebSearchResult, so a
// result that passes this test has at least one content that the first pass cuts.
constexpr size_t kWebSearchContentWorthwhile = 800;
// Lowest index within a piece at which a space is accepted as the break. An earlier space would
// leave a needlessly short line, so the piece then runs to the full 1,000 characters.
constexpr size_t kPreferredBreakChars = 750;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True for a UTF-8 byte of the form 10xxxxxx, which is inside a character; a cut in front of such
// a byte would split that character.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Puts U+FFFD in place of each NUL byte. The text grows by two bytes per NUL, but its newlines
// stay, so line numbers computed before saving still fit the file.
std::string replaceNUL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += kReplacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

size_t countNewlines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An encoding failure gives an empty string instead of an error; webSearchFieldText checks for
// that and falls back to dump.
std::string encodeCompact(const json::Value& v, bool escape_html) {
  json::EncodeOptions options;
  options.escape_html = escape_html;
  quelt::Result<std::string> text = json::Marshal(v, options);
  return text.ok() ? *text : std::string();
}

size_t charCount(std::string_view text) { return utf8::RuneCount(text); }

// The cut point of the middle: byte 25,000 moved back to a character start.
size_t middleCut(std::string_view text) {
  // For a text over 50,000 bytes this gives the same offset as head in truncateToolResult. The
  // line number in the note depends on the two agreeing.
  size_t cut = std::min(kCutPoint, text.size());
  while (cut > 0 && cut < text.size() && continuation(text[cut])) --cut;
  return cut;
}

}  // namespace

// Returns the path to show to the model. A sandbox in the context wins over the host folder, and
// its path is returned relative, as tool-outputs/<uuid>.log, while the host path is normally
// absolute.
quelt::Result<std::string> saveToolOutputIn(std::string_view system_root, const Context& ctx,
                                            std::string_view text) {
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    const std::string name = "tool-outputs/" + NewUUIDv4().String() + ".log";
    if (Error err = mutateSandboxFile(ctx, *sandbox, name, kSandboxVersionMissing, false,
                                      replaceNUL(text))) {
      return err;
    }
    return name;
  }
  if (system_root.empty()) return std::string();
  std::string session = toolOutputName(SessionIDFromContext(ctx));
  if (session.empty()) session = std::string(kNoSessionFolder);
  std::string folder = filepath::Join(system_root, kToolOutputsDir, session);
  quelt::Result<std::string> abs = filepath::Abs(folder);
  // If the absolute path can't be found, the joined folder is used as it is rather than giving up
  // the save.
  if (abs.ok()) folder = *abs;
  quelt::Result<File> file =
      createToolOutputFile(folder, toolOutputName(ToolCallIDFromContext(ctx)), ".log");
  if (!file.ok()) return file.err();
  const std::string path = file->Name();
  Error write_err = file->Write(replaceNUL(text));
  // Closed even after a failed write, and its error counts too, since a late write failure may
  // show up only at close. Either error removes the partial file, so no path to an incomplete
  // result is returned; the write error takes precedence.
  Error close_err = file->Close();
  if (write_err || close_err) {
    Remove(path).IgnoreError();
    return write_err ? write_err : close_err;
  }
  return path;
}

// Walks n characters from the start and returns the byte offset reached, or the text's size when
// it has fewer. For two-byte characters, n = 3 gives 6.
size_t runeByteOffset(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += utf8::DecodeRune(text, pos).size;
  return pos;
}

// Returns the byte offsets, relative to the line, at which a new piece starts; a line of up to
// 1,000 characters gives none. The line must come without its line break. A breaking space stays
// at the end of its piece, so joining the pieces restores the line.
std::vector<size_t> wrapLineCuts(std::string_view line) {
  std::vector<size_t> cuts;
  size_t start = 0;
  while (start < line.size()) {
    size_t pos = start;
    size_t chars = 0;
    size_t last_space = std::string_view::npos;  // byte offset of the space
    size_t last_space_char = 0;                  // its index within the piece
    while (pos < line.size() && chars < kToolOutputWrapChars) {
      if (line[pos] == ' ') {
        last_space = pos;
        last_space_char = chars;
      }
      pos += utf8::DecodeRune(line, pos).size;
      ++chars;
    }
    // The rest fits in one piece, so it is left whole even if it has a late space. This is why
    // exactly 1,000 characters produce no cut.
    if (pos >= line.size()) break;
    size_t cut = pos;
    if (last_space != std::string_view::npos && last_space_char >= kPreferredBreakChars) {
      // With a space at index 799, the piece ends after it and has 800 characters; with the last
      // space at index 699, the cut stays at 1,000.
      cut = last_space + 1;
    }
    cuts.push_back(cut);
    start = cut;
  }
  return cuts;
}

// Breaks long lines and turns CRLF into LF. A final newline is kept, because the empty line after
// it is still processed, and a lone CR at the very end of the text stays.
std::string wrapToolOutputLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / kToolOutputWrapChars + 1);
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!first) out.push_back('\n');
    first = false;
    size_t from = 0;
    for (size_t cut : wrapLineCuts(line)) {
      out.append(line.substr(from, cut - from));
      out.push_back('\n');
      from = cut;
    }
    out.append(line.substr(from));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Takes a byte offset in the unwrapped text and returns the 1-based line that byte has after
// wrapToolOutputLines. An offset past the end counts as being on the last line.
int wrappedLineOf(std::string_view text, size_t offset) {
  int number = 1;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Mirrors the CR rule of wrapToolOutputLines; a CR counted here but dropped there could add a
    // cut and shift all later line numbers.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) {
      line.remove_suffix(1);
    }
    std::vector<size_t> cuts = wrapLineCuts(line);
    if (offset < end || nl == std::string_view::npos) {
      int within = 0;
      for (size_t cut : cuts) {
        // The subtraction can't wrap around, because earlier lines returned for any offset below
        // their end. A cut equal to the offset counts, since that byte opens the new piece.
        if (cut <= offset - pos) ++within;
      }
      return number + within;
    }
    number += 1 + static_cast<int>(cuts.size());
    pos = end;
  }
}

// Collapses every run of whitespace to one space and drops it at both ends, so "  my   query "
// becomes "my query". Titles and queries need this to stay on one line before wrapping.
std::string oneLine(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size()) {
      utf8::Decoded d = utf8::DecodeRune(text, pos);
      if (!IsSpace(d.rune)) break;
      pos += d.size;
    }
    size_t start = pos;
    while (pos < text.size()) {
      utf8::Decoded d = utf8::DecodeRune(text, pos);
      if (IsSpace(d.rune)) break;
      pos += d.size;
    }
    if (pos > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string truncateToolResult(std::string_view text) {
  if (text.size() <= kToolResultCutBytes) return std::string(text);
  size_t head = kCutPoint;
  while (head > 0 && continuation(text[head])) --head;
  // The head moves back and the tail moves forward to a character start, so a character on either
  // border is left out whole instead of being split.
  size_t tail = text.size() - kCutPoint;
  while (tail < text.size() && continuation(text[tail])) ++tail;
  return std::string(text.substr(0, head)) +
         Sprintf("\n\n\xE2\x80\xA6[truncated %d chars]\xE2\x80\xA6\n\n",
                 text.size() - kToolResultCutBytes) +
         std::string(text.substr(tail));
}

// Gives strings without quotes and other values as compact JSON; a null pointer and a JSON null
// both give "". If encoding fails, dump replaces invalid UTF-8 instead of throwing.
std::string webSearchFieldText(const json::Value* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  std::string text = encodeCompact(*value, true);
  return text.empty() ? value->dump(-1, ' ', false, json::Value::error_handler_t::replace) : text;
}

// Puts url first and snippet last, with the other keys between in the object's own order. Title
// and content are skipped because webSearchSavedText writes them itself. The hit must be an
// object.
std::vector<std::string> webSearchFieldOrder(const json::Value& hit) {
  std::vector<std::string> keys;
  if (hit.contains("url")) keys.push_back("url");
  for (auto it = hit.begin(); it != hit.end(); ++it) {
    const std::string& k = it.key();
    if (k == "url" || k == "title" || k == "content" || k == "snippet") continue;
    keys.push_back(k);
  }
  if (hit.contains("snippet")) keys.push_back("snippet");
  return keys;
}

std::string webSearchHitsJSON(const std::vector<json::Value>& hits) {
  std::string out = "[\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    json::Value hit = hits[i];
    if (hit.is_object()) {
      auto year = hit.find("year");
      // Compared as text, so the number 2020 equals the string "2020". An absent datetime counts
      // as "", which also drops a null or empty year.
      if (year != hit.end() &&
          webSearchFieldText(&*year) ==
              webSearchFieldText(hit.contains("datetime") ? &hit["datetime"] : nullptr)) {
        hit.erase("year");
      }
      auto source = hit.find("source");
      if (source != hit.end() && source->is_string() && *source == "web") hit.erase("source");
    }
    if (i > 0) out += ",\n";
    out += encodeCompact(hit, false);
  }
  out += "\n]";
  return out;
}

// Returns the file's text with one range per hit, in the same order, so that webSearchShortHits
// can look them up by index.
std::pair<std::string, std::vector<lineRange>> webSearchSavedText(
    std::string_view query, const std::vector<json::Value>& hits) {
  std::string out;
  std::vector<lineRange> ranges;
  // The 1-based line on which the next piece starts. Everything must be appended through write, or
  // this count and all later ranges go wrong.
  int line = 1;
  auto write = [&](std::string_view piece) {
    out.append(piece);
    line += static_cast<int>(countNewlines(piece));
  };
  if (!TrimSpace(query).empty()) {
    write(wrapToolOutputLines("web_search results for: " + oneLine(query)));
    write("\n");
  }
  write(Sprintf("%d hits. Lines longer than %s characters are wrapped.\n", hits.size(),
                execOutputByteCount(kToolOutputWrapChars)));
  for (size_t i = 0; i < hits.size(); ++i) {
    const json::Value& hit = hits[i];
    auto field = [&](std::string_view key) -> const json::Value* {
      if (!hit.is_object()) return nullptr;
      auto it = hit.find(std::string(key));
      return it == hit.end() ? nullptr : &*it;
    };
    write(Sprintf("\n[%d] %s\n", i + 1,
                  wrapToolOutputLines(oneLine(webSearchFieldText(field("title"))))));
    if (hit.is_object()) {
      for (const std::string& key : webSearchFieldOrder(hit)) {
        write(wrapToolOutputLines(key + ": " + webSearchFieldText(field(key))));
        write("\n");
      }
    }
    std::string content = webSearchFieldText(field("content"));
    // Trailing line breaks would make the range end on empty lines; without them "a\nb\n" covers
    // two lines.
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
      content.pop_back();
    }
    // Stays at 0 for a hit without content, which webSearchShortHits reads as having no lines to
    // point to.
    lineRange range;
    if (!content.empty()) {
      write("content:\n");
      std::string wrapped = wrapToolOutputLines(content);
      range.first = line;
      range.last = line + static_cast<int>(countNewlines(wrapped));
      write(wrapped);
      write("\n");
    }
    ranges.push_back(range);
  }
  return {out, ranges};
}

std::string webSearchShortHits(const std::vector<json::Value>& hits,
                               const std::vector<lineRange>& ranges, bool saved, int limit) {
  std::vector<json::Value> copies;
  copies.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    json::Value hit = hits[i];
    auto content = hit.is_object() ? hit.find("content") : hit.end();
    if (hit.is_object() && content != hit.end() && content->is_string()) {
      const std::string& text = content->get_ref<const std::string&>();
      // Counted before the content is erased or replaced, because text refers into hit and must
      // not be used afterwards.
      const size_t n = charCount(text);
      if (limit < 0 || n > static_cast<size_t>(limit)) {
        if (limit <= 0) {
          hit.erase("content");
        } else {
          hit["content"] = text.substr(0, runeByteOffset(text, limit)) + "\xE2\x80\xA6";
        }
        hit["content_chars"] = n;
        if (saved && i < ranges.size() && ranges[i].first > 0) {
          hit["content_lines"] = Sprintf("%d-%d", ranges[i].first, ranges[i].last);
        }
      }
    }
    copies.push_back(std::move(hit));
  }
  return webSearchHitsJSON(copies);
}

// Declines with false when the raw result isn't a non-empty array of objects, or when no content
// is over 800 characters, as cutting contents would then gain little.
std::pair<std::string, bool> shortenWebSearchResult(const Registry& registry, const Context& ctx,
                                                    std::string_view arguments,
                                                    std::string_view raw_result,
                                                    std::string_view formatted) {
  json::Value decoded;
  if (json::Unmarshal(raw_result, &decoded) || !decoded.is_array() || decoded.empty()) {
    return {"", false};
  }
  std::vector<json::Value> hits;
  bool worthwhile = false;
  for (const json::Value& hit : decoded) {
    if (!hit.is_object()) return {"", false};
    auto content = hit.find("content");
    if (content != hit.end() && content->is_string() &&
        charCount(content->get_ref<const std::string&>()) > kWebSearchContentWorthwhile) {
      worthwhile = true;
    }
    hits.push_back(hit);
  }
  if (!worthwhile) return {"", false};
  std::string query;
  json::Value args;
  // Arguments that can't be parsed cost only the query line of the saved text; the shortening goes
  // on.
  if (!json::Unmarshal(arguments, &args) && args.is_object()) {
    auto q = args.find("query");
    if (q != args.end() && q->is_string()) query = q->get<std::string>();
  }
  auto [saved_text, ranges] = webSearchSavedText(query, hits);
  quelt::Result<std::string> path = registry.saveToolOutput(ctx, saved_text);
  if (!path.ok()) log::Warn("save long web_search result failed", "error", path.err());
  const bool saved = path.ok() && !path->empty();
  std::string short_text;
  int chosen = 0;
  // Takes the first limit whose JSON fits in 20,000 bytes. If even leaving out the contents isn't
  // enough, that last version is kept, and truncateToolResult below cuts it when it is over 50,000
  // bytes.
  for (int limit : {800, 200, 0}) {
    short_text = webSearchShortHits(hits, ranges, saved, limit);
    chosen = limit;
    if (short_text.size() <= kWebSearchShortenBytes) break;
  }
  std::string note = Sprintf("[web_search result too long: %s bytes. ",
                             execOutputByteCount(static_cast<int64_t>(formatted.size())));
  if (chosen > 0) {
    note += Sprintf("Each hit's content is cut to its first %s characters.\n",
                    execOutputByteCount(chosen));
  } else {
    note += "Each hit's content is left out.\n";
  }
  if (!path.ok()) {
    note += Sprintf(
        " The full result could not be saved: %v. Fetch a page with web_fetch for its full "
        "text.]\n",
        path.err());
  } else if (saved) {
    note += Sprintf(" Full result: %s\n", *path);
    note +=
        " Read a hit's whole content with read_file at its content_lines (offset = first line) "
        "instead of searching again.]\n";
  } else {
    note += " Fetch a page with web_fetch for its full text.]\n";
  }
  return {note + truncateToolResult(short_text), true};
}

std::string formatVuverurureOutput(const Registry& registry, const Context& ctx,
                                   std::string_view tool, std::string_view arguments,
                                   std::string_view raw_result) {
  std::string text = formatVuverurureResult(tool, raw_result);
  if (tool == "web_search" && text.size() > kWebSearchShortenBytes) {
    auto [shortened, done] = shortenWebSearchResult(registry, ctx, arguments, raw_result, text);
    if (done) return shortened;
  }
  if (text.size() <= kToolResultCutBytes) return text;
  const std::string size_text = execOutputByteCount(static_cast<int64_t>(text.size()));
  // The heading must remain exactly one line, because the line number in the note adds 1 for it.
  std::string saved =
      Sprintf("[%s result, %s bytes. Lines longer than %s characters are wrapped.]\n", tool,
              size_text, execOutputByteCount(kToolOutputWrapChars)) +
      wrapToolOutputLines(text);
  quelt::Result<std::string> path = registry.saveToolOutput(ctx, saved);
  std::string note =
      Sprintf("[Result too long: %s bytes. The middle is left out below.\n", size_text);
  if (!path.ok()) {
    log::Warn("save long researcher result failed", "tool", tool, "error", path.err());
    note += Sprintf(" The full result could not be saved: %v]\n", path.err());
  } else if (!path->empty()) {
    const int line = 1 + wrappedLineOf(text, middleCut(text));
    note += Sprintf(" Full result: %s\n", *path);
    note += Sprintf(
        " The left-out part starts on line %d. Read it with read_file (offset/limit) instead of "
        "calling %s again.]\n",
        line, tool);
  } else {
    note += "]\n";
  }
  return note + truncateToolResult(text);
}

}  // namespace quelt::tools
