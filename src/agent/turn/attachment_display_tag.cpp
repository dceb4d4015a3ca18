/*
 * Reads the one-line tag that stands for an attachment in a message text and gives back its kind,
 * name and path. parseAttachmentDisplayTag cuts the text down to its trimmed first line, picks the
 * kind from how that line starts and fetches the values through parseQuotedTagAttr. That function
 * finds where a quoted value ends and has UnquoteDoubleQuoted resolve the escapes. A missing name
 * or path comes back empty and does not make the tag invalid; the start of the line and the kind
 * alone decide ok.
 */
#include "agent/turn/attachment_display_tag.h"

#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::agent {
namespace {

// Gives -1 for a character that is no hex digit; the caller must test for it before adding the
// digit to its unsigned value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// token with its quotes, decoded by the rules of a double-quoted Go string literal; nullopt when
// it is not one.
std::optional<std::string> UnquoteDoubleQuoted(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  std::string_view body = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      default:
        break;
    }
    // An octal escape has exactly three digits, the first already in e: \101 gives 1, then 8, then
    // 65, the letter A. \400 gives 256, more than a byte holds, so the whole token is refused.
    if (e >= '0' && e <= '7') {
      if (i + 2 > body.size()) return std::nullopt;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = body[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > body.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = HexValue(body[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
      continue;
    }
    // Surrogate halves and values past 10FFFF have no valid UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    utf8::AppendRune(out, static_cast<char32_t>(v));
  }
  return out;
}

}  // namespace

std::string parseQuotedTagAttr(std::string_view line, std::string_view name) {
  std::string needle = std::string(name) + "=";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + needle.size());
  if (rest.empty() || rest.front() != '"') return "";
  size_t end = std::string_view::npos;
  for (size_t i = 1; i < rest.size(); ++i) {
    // The character after a backslash is skipped, so the inner quote of "a\"b" does not end the
    // value.
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == '"') {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return "";
  std::string_view token = rest.substr(0, end + 1);
  // A token with an unknown escape, such as "bad\q", keeps its backslash and loses only its outer
  // quotes.
  if (auto decoded = UnquoteDoubleQuoted(token)) return *decoded;
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  return std::string(token);
}

AttachmentDisplayTag parseAttachmentDisplayTag(std::string_view text) {
  std::string_view line = TrimSpace(text);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = TrimSpace(line.substr(0, nl));
  }
  AttachmentDisplayTag tag;
  if (line.starts_with("<attachment ")) {
    tag.kind = parseQuotedTagAttr(line, "kind");
    // A fresh tag is returned so that the refused kind does not reach the caller.
    if (tag.kind != "file" && tag.kind != "folder") return AttachmentDisplayTag{};
  } else if (line.starts_with("<image ")) {
    tag.kind = "image";
  } else {
    return tag;
  }
  tag.name = parseQuotedTagAttr(line, "name");
  tag.path = parseQuotedTagAttr(line, "path");
  tag.ok = true;
  return tag;
}

}  // namespace quelt::agent
