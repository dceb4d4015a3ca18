// Outside text about to be printed on a terminal as it is.
#pragma once

#include <string>
#include <string_view>

namespace quelt::textutil {

// s with every C0 control character (line feed and tab included), DEL and every C1 control
// replaced by U+FFFD, so that no escape sequence of an answer from a service can act on the
// user's terminal. Bytes that are not UTF-8 become U+FFFD too (a lone 0x9B byte is a C1 control
// on some terminals). Every other character is kept.
std::string ReplaceControls(std::string_view s);

}  // namespace quelt::textutil
