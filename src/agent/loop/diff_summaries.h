// Condensed edit diffs in model requests.
//
// The file-editing tools answer with unified diffs of what they changed. Later requests need only
// to know which lines of which file changed, so the request copy of the history replaces each file
// block of such a diff with one line; the stored history keeps the full results.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// The tools whose successful results are condensed.
inline constexpr std::string_view diffSummaryTools[] = {"edit_file", "apply_patch"};

// messages with the diffs of successful edit results condensed; condensed messages lose their raw
// replay data. Request assembly moves its own copy of the history in, so the history the loop and
// the session hold is never touched and nothing is copied here.
std::vector<provider::Message> summarizeToolDiffs(std::vector<provider::Message> messages);

// text with every file block of a unified diff replaced by its summary line, and whether any was.
std::pair<std::string, bool> summarizeUnifiedDiffs(std::string_view text);

// The path of the file block that starts at lines[i] ("--- a/<path>" then "+++ b/<path>").
std::pair<std::string, bool> diffBlockPath(const std::vector<std::string_view>& lines, size_t i);

// Start and count of a hunk header's new range; (0, 0) when it has none.
std::pair<int, int> hunkNewRange(std::string_view header);

// One summary line for a file block.
std::string diffSummaryLine(std::string_view path, int start, int count, int removed, int added);

}  // namespace quelt::agent
