// assemble_image_pptx: an ordered list of slide images turned into a 16:9 image-only PowerPoint
// deck in the conversation's workspace. Each image is fetched, kept as PNG or JPEG and saved
// beside the deck; the deck folder is named after the title and the image list, so a repeated
// call finds the finished deck and only answers with (other) pages of it for review. In a cloud
// sandbox the deck is assembled inside the sandbox (image_pptx_sandbox.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"
#include "tools/typed_result.h"

namespace quelt::tools {

class Registry;
class SandboxWorkspace;
class ToolArguments;

inline constexpr int kImagePPTXMaxImages = 60;
inline constexpr int kImagePPTXMaxReviewPages = 8;
inline constexpr int64_t kImagePPTXImageLimit = 32LL << 20;
inline constexpr int64_t kImagePPTXDeckLimit = 512LL << 20;
inline constexpr int64_t kImagePPTXReviewBudget = 24LL << 20;

struct imagePPTXRequest {
  std::vector<std::string> ImageURLs;
  std::string Title;
  std::optional<std::vector<int>> ReviewPages;
};
QUELT_JSON_RECORD(imagePPTXRequest, (ImageURLs, "img_urls"), (Title, "title"),
                  (ReviewPages, "review_pages"));

struct imagePPTXSlide {
  int Index = 0;
  std::string LocalPath;
  std::string RelativePath;
  int Width = 0;
  int Height = 0;
  std::string MediaType;
  std::string SHA256;
  std::string zipPath;  // the staging copy the package writer reads; never written
};
QUELT_JSON_RECORD(imagePPTXSlide, (Index, "index"), (LocalPath, "local_path"),
                  (RelativePath, "relative_path"), (Width, "width"), (Height, "height"),
                  (MediaType, "media_type"), (SHA256, "sha256"));

struct imagePPTXResult {
  std::string Title;
  int SlideCount = 0;
  std::string PPTXPath;
  std::string PPTXRelativePath;
  std::string OutputDirectory;
  std::vector<imagePPTXSlide> Slides;
};
QUELT_JSON_RECORD(imagePPTXResult, (Title, "title"), (SlideCount, "slide_count"),
                  (PPTXPath, "pptx_path"), (PPTXRelativePath, "pptx_relative_path"),
                  (OutputDirectory, "output_directory"), (Slides, "slides"));

// --- the package ---------------------------------------------------------------------------------

// Every part of the deck but its images, by part name.
std::map<std::string, std::string> imagePPTXParts(const std::string& title,
                                                  const std::vector<imagePPTXSlide>& slides);
std::string imagePPTXContentTypes(const std::vector<imagePPTXSlide>& slides);
std::string imagePPTXPresentation(int slides);
std::string imagePPTXPresentationRelationships(int slides);
std::string imagePPTXCoreProperties(const std::string& title);
std::string imagePPTXXMLEscape(std::string_view text);
// The extension of a slide's local path with its dot (".png", ".jpg").
std::string imagePPTXExtension(const imagePPTXSlide& slide);
// Writes the deck to path, reading each slide's image from its zipPath.
Error writeImagePPTX(const std::string& path, const std::string& title,
                     const std::vector<imagePPTXSlide>& slides);

// --- the tool --------------------------------------------------------------------------------

struct imagePPTXKey {
  std::string title;   // the effective title
  std::string folder;  // the deck folder's name
};

Error validateImagePPTXReviewPages(const imagePPTXRequest& request);
// Trims the request's references in place.
quelt::Result<imagePPTXKey> imagePPTXOutputKey(imagePPTXRequest& request);
std::string safeImagePPTXName(std::string_view text);
// The bytes of a data URL's base64 payload, within the 32 MiB limit.
quelt::Result<std::string> decodeImagePPTXDataURL(std::string_view ref);
quelt::Result<std::string> loadImagePPTXSource(const Context& ctx, net::HTTPClient& client,
                                               const std::string& workspace,
                                               const std::string& ref);
quelt::Result<imagePPTXResult> assembleImagePPTX(const Context& ctx, const std::string& workspace,
                                                 imagePPTXRequest request);
std::optional<imagePPTXResult> readImagePPTXManifest(const std::string& path);
bool pathWithinWorkspace(const std::string& workspace, const std::string& path);
TypedResult imagePPTXReviewResult(const Context& ctx, const std::string& workspace,
                                  const imagePPTXRequest& request, const imagePPTXResult& result);
// The folder name a deck folder is moved aside to, given the names taken.
std::string preservedImagePPTXName(const std::string& folder, const std::string& stamp, int n);

TypedResult imagePPTXHandler(const Context& ctx, const ToolArguments& args);

// Registers assemble_image_pptx, auto-approved and deferred in "presentation-output".
void RegisterImagePPTX(Registry& registry);

}  // namespace quelt::tools
