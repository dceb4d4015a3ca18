/*
 * Decides whether text carries a number and a tab before its lines, and removes those prefixes.
 * lineNumberPrefix judges a single line and the rest build on it: looksLineNumbered weighs a whole
 * text, and fileLooksLineNumbered applies that to the start of a file.
 */
#include "tools/line_numbers.h"

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "textutil/encoding.h"

namespace quelt::tools {
namespace {

constexpr size_t kSniffBytes = 64 << 10;

}  // namespace

// Signs are refused before parsing, so "+7<tab>x" has no number whatever ParseInt accepts.
std::optional<int64_t> lineNumberPrefix(std::string_view line) {
  if (line.starts_with("+") || line.starts_with("-")) return std::nullopt;
  const size_t tab = line.find('\t');
  // The digits a number is made of are one byte each, so a byte count serves for characters.
  if (tab == std::string_view::npos || tab < 1 || tab > 9) return std::nullopt;
  quelt::Result<int64_t> n = ParseInt(line.substr(0, tab));
  if (!n.ok() || *n <= 0) return std::nullopt;
  return *n;
}

bool looksLineNumbered(std::string_view text, int least) {
  if (text.ends_with("\n")) text.remove_suffix(1);
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() < static_cast<size_t>(std::max(least, 1))) return false;
  if (lines.size() == 1 && lines[0].empty()) return false;
  std::optional<int64_t> base;
  size_t counted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<int64_t> n = lineNumberPrefix(lines[i]);
    if (!n) continue;
    // The first numbered line fixes the base for good: 2 on the second line gives 2 - 1 = 1, and
    // line i must then carry 1 + i. A stray number later is merely not counted.
    if (!base) base = *n - static_cast<int64_t>(i);
    if (*n == *base + static_cast<int64_t>(i)) ++counted;
  }
  // The 80 percent test in whole numbers: 4 of 5 gives 20 >= 20 and passes, 3 of 5 gives 15 and
  // fails.
  return counted * 5 >= lines.size() * 4;
}

std::string stripLineNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (lineNumberPrefix(line)) line.remove_prefix(line.find('\t') + 1);
    out += line;
  }
  return out;
}

bool fileLooksLineNumbered(std::string_view path) {
  quelt::Result<File> f = File::Open(path);
  if (!f.ok()) return false;
  std::string buf(kSniffBytes, '\0');
  size_t filled = 0;
  // A read may return less than asked, so this repeats until the buffer is full or a read ends in
  // an error, end of file included.
  while (filled < buf.size()) {
    quelt::Result<size_t> n = f->Read(std::span<char>(buf.data() + filled, buf.size() - filled));
    if (!n.ok()) break;
    filled += *n;
  }
  std::string_view head(buf.data(), filled);
  const size_t last_nl = head.rfind('\n');
  // The last line may be cut off, so it is dropped; text without a line feed is kept whole.
  if (last_nl != std::string_view::npos && last_nl >= 1) head = head.substr(0, last_nl);
  return looksLineNumbered(textutil::DecodeAs(head, textutil::UTF8, true), 3);
}

}  // namespace quelt::tools
