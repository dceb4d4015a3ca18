// The patch envelope of apply_patch: a block of text that names files to add, delete or update,
// with the chunks of lines to change for each update. The parser only reads the text: it touches
// no file and judges no path; locating chunks and checking paths happen where the patch is
// applied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelt::tools {

// The header texts other readers of an envelope rely on, trailing blank included.
inline constexpr std::string_view kPatchBeginMarker = "*** Begin Patch";
inline constexpr std::string_view kPatchEndMarker = "*** End Patch";
inline constexpr std::string_view kPatchAddFileHeader = "*** Add File: ";
inline constexpr std::string_view kPatchDeleteFileHeader = "*** Delete File: ";
inline constexpr std::string_view kPatchUpdateFileHeader = "*** Update File: ";
inline constexpr std::string_view kPatchMoveToHeader = "*** Move to: ";
inline constexpr std::string_view kPatchEndOfFileMarker = "*** End of File";

enum class patchOpKind { kAdd, kDelete, kUpdate };

// Where one context line of a chunk sits in its old and in its new lines.
struct contextLineRef {
  size_t oldIdx = 0;
  size_t newIdx = 0;

  bool operator==(const contextLineRef&) const = default;
};

struct updateChunk {
  // The text after "@@ " exactly as written; absent for a bare "@@" or a range header.
  std::optional<std::string> changeContext;
  // Context and removed lines: the run the file must contain.
  std::vector<std::string> oldLines;
  // Context and added lines: what replaces that run.
  std::vector<std::string> newLines;
  std::vector<contextLineRef> contextRefs;
  bool isEOF = false;
  bool hasChange = false;
};

struct patchOp {
  patchOpKind kind = patchOpKind::kAdd;
  std::string path;
  std::string moveTo;    // update only; empty when the file stays where it is
  std::string contents;  // add only: the whole new file
  std::vector<updateChunk> chunks;
};

// The operations of an envelope in envelope order; the same path may appear more than once.
quelt::Result<std::vector<patchOp>> parsePatch(std::string_view text);

struct parsedChunks {
  std::vector<updateChunk> chunks;
  size_t next = 0;  // the first line not consumed
};
// Reads the chunks of one update section from body[start]. Never fails: a line it cannot use ends
// the section and is left for the envelope loop to judge.
parsedChunks parseUpdateChunks(const std::vector<std::string_view>& body, size_t start);

}  // namespace quelt::tools
