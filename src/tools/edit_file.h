// edit_file: changes one existing text file by targeted old_text → new_text replacements. Every
// old_text is located in the file as read at the start of the call (exactly, then across CRLF/LF
// differences, then across a small fixed set of typographic differences); all replacements are
// planned first and the file is written once, only when each edit was found exactly once, none
// overlap and the text changes. Works on the local disk or, with a cloud sandbox in the call's
// context, in the sandbox. Never creates a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/tool_arguments.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

struct editFileEdit {
  std::string OldText;
  std::string NewText;
};

// One planned replacement: the byte range [start, end) of the file's text and what replaces it,
// with the file's line endings.
struct editFileReplacement {
  size_t editIndex = 0;
  size_t start = 0;
  size_t end = 0;
  std::string newText;
};

// A normalised text and, for each of its bytes and once more for its end, the input offset where
// that byte begins: the normalised range [a, b) stands for the input range [map[a], map[b]).
struct normalizedEditText {
  std::string text;
  std::vector<size_t> map;
};

void RegisterEditFile(Registry& registry);
TextResult editFileHandler(const Registry& registry, const Context& ctx,
                           const ToolArguments& arguments);

struct editFileInput {
  std::string path;
  std::vector<editFileEdit> edits;
};
quelt::Result<editFileInput> parseEditFileInput(const ToolArguments& arguments);

// Start offsets of every occurrence of needle, overlapping ones included.
std::vector<size_t> exactOccurrences(std::string_view text, std::string_view needle);
// CR LF becomes LF; with fuzzy, typographic spaces, dashes and quotes become ASCII and blanks at
// the end of each line are dropped (they then belong to the line break's input range).
normalizedEditText normalizeEditText(std::string_view text, bool fuzzy);
std::vector<editFileReplacement> normalizedEditMatches(const normalizedEditText& text,
                                                       std::string_view needle);
// The input range of the one place old_text names.
quelt::Result<editFileReplacement> findEditMatch(std::string_view text, std::string_view old_text,
                                                 std::string_view display, size_t index);
// "\r\n" when every line feed follows a carriage return, "\n" when none does.
quelt::Result<std::string> detectEditLineEnding(std::string_view text);
std::string restoreEditLineEndings(std::string_view text, std::string_view ending);
quelt::Result<std::vector<editFileReplacement>> planFileEdits(
    std::string_view text, std::string_view display, const std::vector<editFileEdit>& edits,
    std::string_view ending);
std::string applyFileEdits(std::string_view text, const std::vector<editFileReplacement>& plan);
// For a not-found error: points out old_text copied with read_file's line numbers.
Error withLineNumberHint(const Error& err, std::string_view text,
                         const std::vector<editFileEdit>& edits, std::string_view ending);

}  // namespace quelt::tools
