// convert_document_to_pdf inside a conversation's cloud sandbox: one command line runs a short
// Python program there that stages the document, runs the sandbox's LibreOffice headless and
// answers the relative path of the PDF as JSON. Input and output stay in the sandbox workspace.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/context_values.h"
#include "tools/tool_types.h"

namespace quelt::tools {

// The conversion program the sandbox runs; its one argument is the source path.
std::string_view sandboxConversionScript();

// Checks the program's JSON answer: a backend of "libreoffice" and a path of the form
// "document-preview-<suffix>/preview.pdf". The answer encoded again, or the error.
quelt::Result<std::string> acceptSandboxConversion(std::string_view stdout_text);

TextResult convertSandboxDocument(const Context& ctx, SandboxWorkspace& sandbox,
                                  const std::string& source);

}  // namespace quelt::tools
