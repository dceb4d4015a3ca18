/*
 * Searches raw JSON messages for a query and returns one page of occurrences with the total count.
 * Each user or assistant message is reduced to its searchable text, which is then decoded twice:
 * in lower case for comparing and in its own case for the snippet. Both forms have equal length,
 * so a position found in one is valid in the other. The page encoder and the reminder test are
 * also open to other code.
 */
#include "session/message_search.h"

#include <utf8proc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::session {
namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";
// Both limits count code points: up to 48 before the occurrence and 96 after its end, so a
// one-character query gives at most 145 plus the ellipses.
constexpr size_t kSnippetBefore = 48;
constexpr size_t kSnippetAfter = 96;
constexpr std::string_view kEllipsis = "\u2026";

// The text of a message's "content": a text as it is, or the "text" blocks of a block list joined
// with line feeds; any other shape has nothing to search.
std::string searchMessageText(const json::Value& content) {
  if (content.is_string()) return content.get_ref<const std::string&>();
  if (!content.is_array()) return {};
  std::string out;
  // A flag rather than a check for empty output, so that an empty first block still gets its
  // separator: "" and "a" give a line feed followed by "a".
  bool first = true;
  for (const json::Value& block : content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "text") {
      continue;
    }
    const auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += text->get_ref<const std::string&>();
  }
  return out;
}

// The role of a searchable message, or empty for anything else.
std::string_view SearchableRole(const json::Value& message) {
  if (!message.is_object()) return {};
  const auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return {};
  const std::string& r = role->get_ref<const std::string&>();
  // The returned view points into the message's own string and is valid only while that message is
  // unchanged.
  if (r == "user" || r == "assistant") return r;
  return {};
}

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (const char c : bytes) {
    // The cast matters where char is signed: byte 0xFF would otherwise extend to 0xFFFFFFFF and
    // alter the high bits. The multiplication wraps modulo 2^32 by design.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The text as code points, each invalid byte one U+FFFD; with `lower`, each code point is mapped
// through the simple lower-case mapping, so both forms have the same length.
std::u32string Runes(std::string_view s, bool lower) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    char32_t r = d.rune;
    // A full case mapping can turn one code point into several, which would shift every later
    // position against the original text.
    if (lower) r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
    out.push_back(r);
    i += d.size;
  }
  return out;
}

// Encodes the half-open range [begin, end), which must lie within the text with begin not above
// end.
std::string Encode(const std::u32string& runes, size_t begin, size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) utf8::AppendRune(out, runes[i]);
  return out;
}

std::string Snippet(const std::u32string& runes, size_t pos, size_t query_len) {
  // Comparing first keeps the unsigned subtraction from wrapping: position 48 starts at 0,
  // position 49 at 1 and so gets a leading ellipsis.
  const size_t start = pos > kSnippetBefore ? pos - kSnippetBefore : 0;
  const size_t end = std::min(runes.size(), pos + query_len + kSnippetAfter);
  std::string out;
  if (start > 0) out.append(kEllipsis);
  out += Encode(runes, start, end);
  if (end < runes.size()) out.append(kEllipsis);
  return out;
}

}  // namespace

void EncodeJSON(json::Writer& w, const SearchPage& page) {
  std::string& out = w.out();
  out.push_back('{');
  w.Key("matches", true);
  if (page.Matches.empty()) {
    out.append("[]");
  } else {
    w.Write(page.Matches);
  }
  out.push_back(',');
  w.Key("total", true);
  w.Int(page.Total);
  out.push_back(',');
  w.Key("offset", true);
  w.Int(page.Offset);
  out.push_back('}');
}

// Only the two ends are checked, and letter case counts. Anything after the closing marker makes
// it an ordinary text.
bool IsSystemReminderText(std::string_view text) {
  text = TrimSpace(text);
  return text.starts_with(kReminderOpen) && text.ends_with(kReminderClose);
}

std::pair<SearchPage, Error> SearchMessages(const Context& ctx,
                                            const std::vector<json::Value>& messages,
                                            std::string_view query, int64_t offset, int64_t limit) {
  SearchPage page;
  page.Offset = offset;
  const std::u32string needle = Runes(TrimSpace(query), true);
  // An empty needle would match everywhere and advance by nothing, so the loop below would not
  // end.
  if (needle.empty()) return {std::move(page), Error()};

  for (size_t index = 0; index < messages.size(); ++index) {
    // Checked once per message, so an early return covers whole messages only.
    if (ctx.Done()) return {std::move(page), ctx.Err()};
    const json::Value& message = messages[index];
    const std::string_view role = SearchableRole(message);
    if (role.empty()) continue;
    const auto content = message.find("content");
    const std::string text = content == message.end() ? std::string() : searchMessageText(*content);
    if (role == "user" && IsSystemReminderText(text)) continue;

    const uint32_t key = Fnv1a32(text);
    const std::u32string original = Runes(text, false);
    const std::u32string lowered = Runes(text, true);
    int64_t occurrence = 0;
    size_t pos = 0;
    // Written as a sum because subtracting a longer needle from the text length would wrap.
    while (pos + needle.size() <= lowered.size()) {
      if (lowered.compare(pos, needle.size(), needle) != 0) {
        ++pos;
        continue;
      }
      // Before its increment, Total is the number of this occurrence across all messages. With
      // offset 1 and limit 2, numbers 1 and 2 are kept, and number 3 is only counted.
      if (page.Total >= offset && static_cast<int64_t>(page.Matches.size()) < limit) {
        page.Matches.push_back(SearchOccurrence{
            .MessageIndex = static_cast<int64_t>(index),
            .MessageKey = key,
            .Occurrence = occurrence,
            .Role = std::string(role),
            .Snippet = Snippet(original, pos, needle.size()),
        });
      }
      ++page.Total;
      ++occurrence;
      // Jumps past the match to prevent overlap: "aa" in "aaaaa" is found at 0 and 2, and the last
      // letter is too short to match.
      pos += needle.size();
    }
  }
  return {std::move(page), Error()};
}

// The JSON codecs of the records in "session/message_search.h", compiled once here.
QUELT_JSON_INSTANTIATE(SearchOccurrence);
QUELT_JSON_INSTANTIATE(SearchPage);

}  // namespace quelt::session
