// Recognisers of read_file's own line-number prefix ("12<tab>text"). The write tools use them to
// refuse content into which the model copied the numbers read_file shows, which are not part of
// the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::tools {

// The number of a line that starts with one to nine characters forming a decimal number greater
// than 0 (leading zeros allowed) followed by a tab; lines starting with "+" or "-" have none.
std::optional<int64_t> lineNumberPrefix(std::string_view line);

// True when text has at least max(least, 1) lines (one final line feed dropped) and at least 80
// percent of them carry consecutive numbers, counted from the first numbered line.
bool looksLineNumbered(std::string_view text, int least);

// text with the prefix (through its first tab) removed from every line that has one.
std::string stripLineNumbers(std::string_view text);

// looksLineNumbered, with at least 3 lines, of the complete lines among the first 64 KiB of the
// file; false when it cannot be opened.
bool fileLooksLineNumbered(std::string_view path);

}  // namespace quelt::tools
