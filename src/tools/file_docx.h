// The body text of Word (DOCX) documents for read_file: the main document part as it reads with
// tracked changes accepted, one line per paragraph and per table row, paged like a text file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/xml_reader.h"
#include "archive/zip.h"
#include "base/context.h"
#include "base/result.h"

namespace quelt::tools {

class Registry;

inline constexpr int64_t kDOCXArchiveLimit = 64LL << 20;
inline constexpr int64_t kDOCXDocumentXMLLimit = 16LL << 20;

// Whether name is in the WordprocessingML main namespace, transitional or strict.
bool isDOCXWordName(const archive::XMLName& name);

// The text of word/document.xml in archive.
quelt::Result<std::string> extractDOCXText(const Context& ctx, const archive::ZipReader& archive);

// The preamble and the page of the document's text that read_file answers with; path is the
// path as the call wrote it.
quelt::Result<std::string> readDOCXFile(const Context& ctx, const Registry& registry,
                                        std::string_view path, int64_t offset, int64_t limit);

}  // namespace quelt::tools
