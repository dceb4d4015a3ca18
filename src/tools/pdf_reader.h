// The PDF tools: ensure_pdf_runtime installs or checks PyMuPDF in the runtime bundle's Python,
// read_pdf_text extracts a page range's selectable text, render_pdf_pages renders pages to PNG
// and hands the model their uploaded addresses. Short Python scripts do the PDF work; in a cloud
// sandbox they run there with the sandbox's python3.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tools/halvikai_auth.h"
#include "tools/typed_result.h"

namespace quelt::tools {

class Registry;

inline constexpr int64_t kPDFSizeLimit = 100LL << 20;
inline constexpr std::string_view kPyMuPDFRequirement = "PyMuPDF==1.28.0";

// Turns a rendered page image at path into an HTTPS address for the signed-in account.
using PDFPageUploader = std::function<quelt::Result<std::string>(
    const Context& ctx, const HalvikAIAuth& auth, const std::string& path)>;
// Uploads bytes from a sandbox under a file name and media type; the public address.
using SandboxAssetUploader = std::function<quelt::Result<std::string>(
    const Context& ctx, const std::string& name, const std::string& media_type,
    const std::string& data)>;

// Replace the uploaders (the research tools install theirs); give the ones before. Until then
// both fail with "image upload service is unavailable".
PDFPageUploader SetUploadPDFPageImage(PDFPageUploader fn);
SandboxAssetUploader SetUploadVuverurureAsset(SandboxAssetUploader fn);

void RegisterPDFReader(Registry& registry);

// (first, last) from "3" or "3-7"; the defaults when raw is blank.
quelt::Result<std::pair<int, int>> parsePDFPages(std::string_view raw, int default_first,
                                                 int default_last, int most);
quelt::Result<std::string> validatePDFPath(const std::string& path);
Error validatePDFData(std::string_view data);
std::string formatPDFTextResult(const std::string& path, const std::string& text, int first,
                                int last, int limit, const std::string& extractor,
                                bool default_range, Error* err);
Result renderedPDFPageResult(const std::string& renderer, const std::string& path, int first,
                             const std::vector<std::string>& urls);
std::string sandboxCommandDetail(int exit_code, std::string_view out, std::string_view err);
// A script or path for a sandbox command line, in single quotes, each quote inside written as
// '"'"'.
std::string quoteSandboxArgument(std::string_view s);

// Runs executable with args within limit, with env (or the program's when none) and UTF-8
// output; its standard output.
quelt::Result<std::string> runPDFCommandWithEnv(const Context& ctx, std::chrono::nanoseconds limit,
                                                const std::string& executable,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::vector<std::string>& args);

}  // namespace quelt::tools
