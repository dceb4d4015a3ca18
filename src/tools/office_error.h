// The readable text of an office converter's failure output.
#pragma once

#include <string>
#include <string_view>

namespace quelt::tools {

// A readable error text from a converter's combined output: invalid UTF-8 replaced, PowerShell's
// serialized error stream (CLIXML) reduced to its error lines, trimmed, and cut to 1000 code
// points followed by "…".
std::string officeErrorDetail(std::string_view output);

// Replaces every run of "_xHHHH_" groups (UTF-16 code units as PowerShell escapes them in XML)
// by the text of those units; surrogate pairs combine, a lone surrogate becomes U+FFFD.
std::string decodeOfficeXMLCharacters(std::string_view text);

}  // namespace quelt::tools
