// Number and string conversions with the exact texts of the system's formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt {

// Formats f like the formatting the system's texts were written for: fmt is 'e', 'E', 'f', 'g'
// or 'G'; prec -1 means the fewest digits that read back to the same value; bitsize 32 or 64.
std::string FormatFloat(double f, char fmt, int prec, int bitsize);

// A double-quoted string with Go-style escapes: \a \b \f \n \r \t \v \\ \", \xHH for invalid
// bytes and control characters, \uHHHH and \UHHHHHHHH for other non-printable characters.
std::string Quote(std::string_view s);
// True when the code point is printable (letters, marks, numbers, punctuation, symbols and the
// ASCII space).
bool IsPrint(char32_t r);
// Quote with a chosen quote character; ascii_only escapes every non-ASCII character.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only);

// Parsing with the system's error texts: strconv.ParseInt: parsing "x": invalid syntax.
// base 0 takes a 0x/0o/0b prefix and underscores; bits bounds the range.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True" and their false forms.
Result<bool> ParseBool(std::string_view s);
// Sentinels of the parse errors (found with Is).
inline const Error ErrSyntax = NewError("invalid syntax");
inline const Error ErrRange = NewError("value out of range");

}  // namespace quelt
