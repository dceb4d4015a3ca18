/*
 * Fills one registry with the built-in tool families by calling their registration functions one
 * after another. Nothing is returned or checked here, and the sequence of calls is itself the
 * registration order, so moving a line changes that order.
 */
#include "tools/builtin_tools.h"

#include "tools/apply_patch.h"
#include "tools/context_remaining.h"
#include "tools/document_converter.h"
#include "tools/docx_review.h"
#include "tools/edit_file.h"
#include "tools/exec_tool.h"
#include "tools/figure_checkpoint.h"
#include "tools/file_tools.h"
#include "tools/image_pptx.h"
#include "tools/image_understanding.h"
#include "tools/now.h"
#include "tools/office_package.h"
#include "tools/pdf_reader.h"
#include "tools/registry.h"
#include "tools/research_tools.h"
#include "tools/schedule.h"
#include "tools/workspace_dependencies.h"

namespace quelt::tools {

void registerBuiltinToolFamilies(Registry& registry) {
  // The order of the families the header lists; families not built yet are left out.
  RegisterExec(registry);
  RegisterFile(registry);
  // Takes no registry, unlike its neighbours: what it installs is not tied to the registry being
  // filled, and it runs again for each further registry passed to this function.
  installOfficeFileReaders();
  RegisterDOCXReview(registry);
  RegisterEditFile(registry);
  RegisterApplyPatch(registry);
  RegisterWorkspaceDependencies(registry);
  RegisterVuverurure(registry);
  RegisterImagePPTX(registry);
  RegisterImageUnderstanding(registry);
  RegisterPDFReader(registry);
  RegisterDocumentConverter(registry);
  RegisterSchedules(registry);
  RegisterNow(registry);
  RegisterFigureCheckpoint(registry);
  RegisterContextRemaining(registry);
}

}  // namespace quelt::tools
