/*
 * Reads a patch envelope in one pass over its lines. parsePatch checks the two markers, then
 * chooses a branch by the header at the current line. For an update it hands the position to
 * parseUpdateChunks, which returns the chunks and the first line it didn't use, and parsePatch
 * goes on from there. Errors about stray lines therefore come from one place, the envelope loop.
 * The lines are views into the caller's text, while the operations returned hold their own copies.
 */
#include "tools/patch_parser.h"

#include "base/format.h"
#include "base/strings.h"

namespace quelt::tools {
namespace {

// The line isn't trimmed, so an indented header is no header; inside an update section its leading
// blank makes it a context line.
bool IsFileHeader(std::string_view line) {
  return line.starts_with(kPatchAddFileHeader) || line.starts_with(kPatchDeleteFileHeader) ||
         line.starts_with(kPatchUpdateFileHeader);
}

bool IsAnchorLine(std::string_view line) { return line == "@@" || line.starts_with("@@ "); }

// A bare "@@", "@@ @@" or a unified-diff range header carries no anchor; their numbers are
// ignored because models copy them from diffs without meaning them.
std::optional<std::string> AnchorOf(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  if (trimmed == "@@" || trimmed == "@@ @@") return std::nullopt;
  if (trimmed.starts_with("@@ -") && trimmed.ends_with("@@")) return std::nullopt;
  // Uses the untrimmed line, so trailing blanks stay in the anchor. Cutting three characters is in
  // range: a line that passed IsAnchorLine and isn't a bare "@@" starts with "@@ ".
  return std::string(line.substr(3));
}


}  // namespace

parsedChunks parseUpdateChunks(const std::vector<std::string_view>& body, size_t start) {
  parsedChunks out;
  size_t i = start;
  const size_t end = body.size();
  while (i < end && !IsFileHeader(body[i])) {
    updateChunk chunk;
    while (i < end && IsAnchorLine(body[i])) {
      // With several anchor lines in a row the last one counts, and a bare "@@" clears an anchor
      // set before it.
      chunk.changeContext = AnchorOf(body[i]);
      ++i;
    }
    size_t consumed = 0;
    for (; i < end; ++i, ++consumed) {
      std::string_view line = body[i];
      if (line.empty()) {
        // An empty line right before a header or the end-of-file marker belongs to neither side:
        // it ends the chunk so that the envelope reports it.
        if (i + 1 < end &&
            (IsFileHeader(body[i + 1]) || TrimSpace(body[i + 1]) == kPatchEndOfFileMarker)) {
          break;
        }
        // The reference is taken before the lines are added, so it holds the indexes they are
        // about to get. An empty line at the very end of the body also comes here, as it has no
        // next line to check.
        chunk.contextRefs.push_back({chunk.oldLines.size(), chunk.newLines.size()});
        chunk.oldLines.emplace_back();
        chunk.newLines.emplace_back();
        continue;
      }
      std::string rest(line.substr(1));
      if (line[0] == ' ') {
        chunk.contextRefs.push_back({chunk.oldLines.size(), chunk.newLines.size()});
        chunk.oldLines.push_back(rest);
        chunk.newLines.push_back(std::move(rest));
      } else if (line[0] == '-') {
        chunk.oldLines.push_back(std::move(rest));
        chunk.hasChange = true;
      } else if (line[0] == '+') {
        chunk.newLines.push_back(std::move(rest));
        chunk.hasChange = true;
      } else {
        // Headers, anchor lines and the end-of-file marker stop the chunk here too, since they
        // begin with none of the three prefixes.
        break;
      }
    }
    if (i < end && TrimSpace(body[i]) == kPatchEndOfFileMarker) {
      chunk.isEOF = true;
      ++i;
    }
    // For a line such as "z" none of the loops above moves i, so without this exit the outer loop
    // would never end. An anchor alone still makes a chunk, which is refused later when the update
    // is applied.
    if (consumed == 0 && !chunk.isEOF && !chunk.changeContext) break;
    out.chunks.push_back(std::move(chunk));
  }
  out.next = i;
  return out;
}

Result<std::vector<patchOp>> parsePatch(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(TrimSpace(text));
  // Two lines make the markers separate lines and keep the range for body valid. With exactly two,
  // body is empty and the result is an empty list, not an error.
  if (lines.size() < 2) return NewError("patch too short");
  if (TrimSpace(lines.front()) != kPatchBeginMarker) {
    return Errorf("first line must be %q", kPatchBeginMarker);
  }
  if (TrimSpace(lines.back()) != kPatchEndMarker) {
    return Errorf("last line must be %q", kPatchEndMarker);
  }
  const std::vector<std::string_view> body(lines.begin() + 1, lines.end() - 1);
  // Messages count lines from the begin marker, which is line 1.
  auto unexpected = [&](size_t i) {
    return Errorf("unexpected line %d: %q", static_cast<int64_t>(i + 2), body[i]);
  };

  std::vector<patchOp> ops;
  size_t i = 0;
  while (i < body.size()) {
    std::string_view line = body[i];
    patchOp op;
    if (line.starts_with(kPatchAddFileHeader)) {
      op.kind = patchOpKind::kAdd;
      op.path = std::string(TrimSpace(line.substr(kPatchAddFileHeader.size())));
      ++i;
      // A lone "+" adds an empty line. The first line without "+" ends the contents and goes back
      // to the outer loop, and no "+" lines at all give an empty file.
      for (; i < body.size() && !body[i].empty() && body[i][0] == '+'; ++i) {
        op.contents.append(body[i].substr(1));
        op.contents.push_back('\n');
      }
    } else if (line.starts_with(kPatchDeleteFileHeader)) {
      op.kind = patchOpKind::kDelete;
      op.path = std::string(TrimSpace(line.substr(kPatchDeleteFileHeader.size())));
      ++i;
    } else if (line.starts_with(kPatchUpdateFileHeader)) {
      op.kind = patchOpKind::kUpdate;
      op.path = std::string(TrimSpace(line.substr(kPatchUpdateFileHeader.size())));
      ++i;
      // The move line is accepted only directly below the update header; elsewhere it is an
      // unexpected line.
      if (i < body.size() && body[i].starts_with(kPatchMoveToHeader)) {
        op.moveTo = std::string(TrimSpace(body[i].substr(kPatchMoveToHeader.size())));
        ++i;
      }
      parsedChunks parsed = parseUpdateChunks(body, i);
      i = parsed.next;
      op.chunks = std::move(parsed.chunks);
      // A move without chunks is a plain rename and passes. Without a move, a first line the chunk
      // reader can't use, such as "@@x", is reported as an empty update.
      if (op.chunks.empty() && op.moveTo.empty()) {
        return Errorf("update file hunk for %q is empty", op.path);
      }
    } else {
      return unexpected(i);
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace quelt::tools
