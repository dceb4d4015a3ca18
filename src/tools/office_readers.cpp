/*
 * Changes two slots of a copy and stores the whole set back, so readers already installed
 * elsewhere stay in place.
 */
#include "tools/file_content_readers.h"
#include "tools/file_docx.h"
#include "tools/file_pptx.h"
#include "tools/office_package.h"

namespace quelt::tools {

void installOfficeFileReaders() {
  FileContentReaders readers = CurrentFileContentReaders();
  readers.readDOCXFile = readDOCXFile;
  readers.readPPTXFile = readPPTXFile;
  SetFileContentReaders(std::move(readers));
}

}  // namespace quelt::tools
