// Long research results: a web_search result is shortened hit by hit, any other long result is
// cut in the middle, and in both cases the whole result goes to a spill file first, with a note
// telling the model which lines of it to read with read_file instead of calling again.
//
// The spill file lies in <home>/tool-outputs/<session>/<call>.log on the host (0600), or under
// tool-outputs/<uuid>.log in the call's cloud sandbox. Saved lines are wrapped at 1,000
// characters, so read_file's line paging reaches every part of a page without line breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::tools {

class Registry;

inline constexpr size_t kWebSearchShortenBytes = 20000;
inline constexpr size_t kToolResultCutBytes = 50000;
inline constexpr size_t kToolOutputWrapChars = 1000;

struct lineRange {
  int first = 0;
  int last = 0;
};

// The saver the research tools install on their registry: the cloud sandbox when the call has
// one, else the system root's spill folder, else nothing (an empty path and no error).
quelt::Result<std::string> saveToolOutputIn(std::string_view system_root, const Context& ctx,
                                            std::string_view text);

// The model's text of a successful research call.
std::string formatVuverurureOutput(const Registry& registry, const Context& ctx,
                                   std::string_view tool, std::string_view arguments,
                                   std::string_view raw_result);
// The shortened web_search text and true, or false when it does not need shortening.
std::pair<std::string, bool> shortenWebSearchResult(const Registry& registry, const Context& ctx,
                                                    std::string_view arguments,
                                                    std::string_view raw_result,
                                                    std::string_view formatted);
std::string webSearchHitsJSON(const std::vector<json::Value>& hits);
std::string webSearchShortHits(const std::vector<json::Value>& hits,
                               const std::vector<lineRange>& ranges, bool saved, int limit);
std::pair<std::string, std::vector<lineRange>> webSearchSavedText(
    std::string_view query, const std::vector<json::Value>& hits);
std::vector<std::string> webSearchFieldOrder(const json::Value& hit);
std::string webSearchFieldText(const json::Value* value);

std::string wrapToolOutputLines(std::string_view text);
std::vector<size_t> wrapLineCuts(std::string_view line);
int wrappedLineOf(std::string_view text, size_t offset);
size_t runeByteOffset(std::string_view text, size_t n);
std::string oneLine(std::string_view text);

// The head and tail of a text over 50,000 bytes, around a marker that counts the bytes left out
// (the marker says "chars").
std::string truncateToolResult(std::string_view text);

}  // namespace quelt::tools
