// Applying the update operations of a patch envelope to a file's text: each chunk is located in
// the current lines without line numbers, tolerantly (trailing blanks, indentation, typographic
// punctuation), and the located runs are replaced. Pure functions of the text and the operation,
// shared by the local and the cloud sandbox paths of apply_patch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/patch_parser.h"

namespace quelt::tools {

// The lines of a text: split at "\n", a final empty piece dropped, so "a\n" and "a" both give
// {"a"}, "" gives none and "\n" gives one empty line. A carriage return stays in its line.
std::vector<std::string> splitLines(std::string_view text);
// The inverse of splitLines for texts that end in a newline: the lines joined with "\n" and a
// final "\n"; no lines give "". A file that ends in an empty line therefore keeps it.
std::string joinLines(const std::vector<std::string>& lines);

// One located chunk: oldLen lines from startIdx are replaced by newLines.
struct replacement {
  size_t startIdx = 0;
  size_t oldLen = 0;
  std::vector<std::string> newLines;
};

// The new text of an update (text without its byte order mark), or the model-facing reason why
// a chunk cannot be applied.
quelt::Result<std::string> updatedPatchContent(std::string_view text, const patchOp& op);
// Locates every chunk, in order, each after the previous one; sorted by startIdx.
quelt::Result<std::vector<replacement>> computeReplacements(const std::vector<std::string>& lines,
                                                     std::string_view path,
                                                     const std::vector<updateChunk>& chunks);

struct seekResult {
  size_t index = 0;
  bool found = false;
};
// The first place at or after start where pattern matches (at the end only, when eof), trying
// byte equality, then equality without trailing blanks and tabs, then after trimming, then after
// trimming and typographic normalisation; an earlier pass anywhere wins over a later one.
seekResult seekSequence(const std::vector<std::string>& lines,
                        const std::vector<std::string>& pattern, size_t start, bool eof);

// s with typographic dashes, quotes, CJK brackets and spaces replaced by their ASCII forms;
// invalid bytes read as U+FFFD.
std::string normaliseUnicode(std::string_view s);

}  // namespace quelt::tools
