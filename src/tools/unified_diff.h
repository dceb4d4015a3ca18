// The one-hunk unified diff that apply_patch and edit_file show the model after a change. The turn
// loop recognises its "--- a/", "+++ b/" and "@@ -N,M +N,M @@" lines to shorten old results, so
// the layout is fixed.
#pragma once

#include <string>
#include <string_view>

namespace quelt::tools {

// One hunk from the first to the last differing line with up to three lines of context on each
// side, or "" when no line differs (a change of only the final newline included).
std::string generateUnifiedDiff(std::string_view path, std::string_view old_text,
                                std::string_view new_text);

}  // namespace quelt::tools
