// The readers read_file hands images and office documents to. They belong to the document and
// image tools, which install them when they register; until then read_file answers that it cannot
// show such files. Process-wide, like the remote image network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tools/typed_result.h"

namespace quelt::tools {

class Registry;

struct FileContentReaders {
  // The model's view of image bytes read from display (a path or URL as the model wrote it).
  std::function<quelt::Result<Result>(std::string_view display, std::string_view bytes)>
      imageReadResult;
  // The paged text of a DOCX or PPTX file named by path as written.
  using OfficeReader = std::function<quelt::Result<std::string>(
      const Context& ctx, const Registry& registry, std::string_view path, int64_t offset,
      int64_t limit)>;
  OfficeReader readDOCXFile;
  OfficeReader readPPTXFile;
};

// Installs the readers; gives the ones installed before.
FileContentReaders SetFileContentReaders(FileContentReaders readers);
FileContentReaders CurrentFileContentReaders();

}  // namespace quelt::tools
