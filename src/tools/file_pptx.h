// The slide text of PowerPoint (PPTX) decks for read_file: the text runs of the slides in
// presentation order, each slide behind a "[Slide n]" header, paged like a text file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"
#include "base/context.h"
#include "base/result.h"

namespace quelt::tools {

class Registry;

inline constexpr int64_t kPPTXArchiveLimit = 64LL << 20;
inline constexpr size_t kPPTXMaxEntries = 10000;
inline constexpr size_t kPPTXMaxSlides = 2000;
inline constexpr int64_t kPPTXXMLBudget = 16LL << 20;

// The text of the deck's slides; archive must have been opened with at least kPPTXMaxEntries + 1
// entries kept.
quelt::Result<std::string> extractPPTXText(const Context& ctx, const archive::ZipReader& archive);

quelt::Result<std::string> readPPTXFile(const Context& ctx, const Registry& registry,
                                        std::string_view name, int64_t offset, int64_t limit);

}  // namespace quelt::tools
