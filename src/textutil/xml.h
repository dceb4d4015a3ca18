// Escaping of text for XML element content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace quelt::textutil {

// s with "&", "<", ">", '"' and "'" written as references, tab, line feed and carriage return as
// numeric character references, and every character XML does not allow (control characters,
// U+FFFE, U+FFFF, bytes that are not UTF-8) as U+FFFD. The same input always gives the same text.
std::string EscapeXMLText(std::string_view s);

// Whether r may appear in an XML document.
bool IsXMLChar(char32_t r);

}  // namespace quelt::textutil
