// Text checks on a shell command line: the dangerous-command block and the read-only
// classification. Nothing here runs a shell; a small tokenizer understands single and double
// quotes and backslashes, and whatever it cannot be sure of (command substitution, variables in
// inspected words, process substitution, background jobs, globs that could expand into an option)
// makes a command not read-only.
//
// The exec tool uses them for the "confirm" and "readonly" modes; the registry uses them for its
// exec pre-approval, the file-change attribution and the read-only task constraint.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::tools {

// A rule that accepts a segment the safe rules reject (the remote status rule for SSH commands).
using SegmentPredicate = std::function<bool(std::string_view segment)>;

// The first of "rm -rf /", "mkfs", ":(){ :|:& };:", "dd if=/dev/zero", "chmod -R 777 /" that
// occurs in the command as a plain substring, or empty. A convenience against slips, not a
// security boundary: any other spelling of the same command passes.
std::string dangerousCommandMatch(std::string_view command);

// isReadOnlyShCommandWith without an extra rule.
bool isReadOnlyCommand(std::string_view command);
// True when the trimmed command is not empty, writes no file and every segment is a known reading
// command (or, with `extra`, is accepted by it).
bool isReadOnlyShCommandWith(std::string_view command, const SegmentPredicate& extra);

// True when the line writes to a file through the shell ("| tee ", a here-document or
// here-string, a ">" that is not a harmless redirection).
bool hasWriteRedirection(std::string_view line);
// True when the ">" at index `at` is harmless: to /dev/null, or a duplication onto a descriptor
// number or "-".
bool isSafeOutputRedirection(std::string_view line, size_t at);
// The next shell word from `start` with quotes and backslashes resolved; false when none.
std::pair<std::string, bool> readShellWord(std::string_view line, size_t start);
// The simple-command segments of the line, trimmed; false when the line cannot be split safely.
std::pair<std::vector<std::string>, bool> splitReadOnlyShellSegments(std::string_view line);
// True when one segment is a known reading command.
bool isSafeCommandSegment(std::string_view segment);
// The option rules of the option-checked commands.
bool isSafeCommandArgs(std::string_view segment);
// The segment's words, when they can be determined safely.
std::pair<std::vector<std::string>, bool> shellWords(std::string_view segment);

bool hasLongOption(const std::vector<std::string>& args, std::string_view option);
bool hasShortOption(const std::vector<std::string>& args, char letter);
bool isSafeSortCommandArgs(const std::vector<std::string>& words);
bool isSafeGoCommandArgs(const std::vector<std::string>& words);
bool isSafeGitCommandArgs(const std::vector<std::string>& words);

}  // namespace quelt::tools
