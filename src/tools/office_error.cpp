/*
 * Turns a failed converter's raw output into a short readable message. The bytes are made valid
 * UTF-8 first, text that looks like CLIXML is reduced to its error lines with their character
 * escapes undone, and only then is the result trimmed and cut, so the limit applies to readable
 * text rather than markup.
 */
#include "tools/office_error.h"

#include <optional>
#include <vector>

#include "archive/source.h"
#include "archive/xml_reader.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::tools {
namespace {

constexpr size_t kDetailLimit = 1000;
// Stands in when CLIXML was recognised but gave no error line, so raw XML is not shown.
constexpr std::string_view kUnreadable = "转换器返回了无法读取的错误信息";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "_xHHHH_" group at text[pos], if one stands there.
std::optional<char16_t> escapedUnit(std::string_view text, size_t pos) {
  // The length test comes first and keeps the reads up to pos + 6 in bounds.
  if (pos + 7 > text.size() || text[pos] != '_' || text[pos + 1] != 'x' || text[pos + 6] != '_') {
    return std::nullopt;
  }
  int value = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int d = hexValue(text[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  return static_cast<char16_t>(value);
}

void appendUnits(std::string& out, const std::vector<char16_t>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step below
    // skips the second half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      const char32_t r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      utf8::AppendRune(out, r);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::AppendRune(out, 0xFFFD);
    } else {
      utf8::AppendRune(out, u);
    }
  }
}

// The error lines of a CLIXML stream, joined by line breaks; the fixed unreadable text when none.
std::string clixmlErrors(std::string_view text) {
  // Whatever precedes the root element, such as the "#< CLIXML" marker, is not XML and is skipped.
  const size_t start = text.find("<Objs");
  std::vector<std::string> lines;
  if (start != std::string_view::npos) {
    archive::BytesSource src(text.substr(start));
    if (Result<std::unique_ptr<archive::XMLReader>> reader = archive::XMLReader::New(&src);
        reader.ok()) {
      for (;;) {
        Result<archive::XMLToken> tok = (*reader)->Next();
        if (!tok.ok()) break;  // the end, or the first XML error
        if (tok->kind != archive::XMLToken::Kind::kStart || tok->name.local != "S") continue;
        bool error = false;
        for (const archive::XMLAttr& a : tok->attrs) {
          if (a.name.local == "S" && a.name.space.empty() && a.value == "Error") error = true;
        }
        if (!error) continue;
        Result<std::string> content = (*reader)->DecodeElementText();
        if (!content.ok()) break;
        // Unescaping comes before trimming because escaped line breaks such as "_x000A_" only
        // become whitespace then.
        std::string line(TrimSpace(decodeOfficeXMLCharacters(*content)));
        if (!line.empty()) lines.push_back(std::move(line));
      }
    }
  }
  if (lines.empty()) return std::string(kUnreadable);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
  return joined;
}

}  // namespace

std::string decodeOfficeXMLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    std::vector<char16_t> units;
    // Adjacent groups are collected before conversion, since a surrogate pair arrives as two
    // groups; converted singly, each half would become U+FFFD.
    while (std::optional<char16_t> u = escapedUnit(text, pos)) {
      units.push_back(*u);
      pos += 7;
    }
    if (!units.empty()) {
      appendUnits(out, units);
      continue;
    }
    // A byte that starts no group is copied as it is, so an ordinary underscore survives.
    out.push_back(text[pos++]);
  }
  return out;
}

std::string officeErrorDetail(std::string_view output) {
  std::string text = utf8::ToValid(output);
  if (text.find("#< CLIXML") != std::string::npos || text.find("<Objs ") != std::string::npos) {
    text = clixmlErrors(text);
  }
  text = std::string(TrimSpace(text));
  if (utf8::RuneCount(text) <= kDetailLimit) return text;
  size_t end = 0;
  // Steps by whole code points so the cut never splits a character; the count above ensures there
  // are enough of them.
  for (size_t n = 0; n < kDetailLimit; ++n) end += utf8::DecodeRune(text, end).size;
  return text.substr(0, end) + "…";
}

}  // namespace quelt::tools
