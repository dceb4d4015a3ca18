// Image references of the research image tools, and their uploads.
//
// A reference is an http(s) URL the service can fetch, or a path of a local image. The service
// cannot read local files, so a local image is read (from the call's cloud sandbox when it runs
// against one, else from this computer), checked (20 MiB, PNG/JPEG/GIF/WebP) and uploaded to
// object storage through the research service; its public URL then replaces the path. The agent
// (attachments for text-only models), the app server (the upload-reference route) and the PDF
// page rendering use the same upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/halvikai_auth.h"

namespace quelt::tools {

class Registry;

inline constexpr int64_t kMaxUploadImageBytes = 20 * 1024 * 1024;
inline constexpr int kUploadURLExpirySeconds = 300;

// The upload-URL answer; every field optional.
struct vuverurureUploadURLResponse {
  std::optional<bool> success;
  std::string upload_url, put_url, url;
  std::string image_url, public_url, file_url, download_url, object_url;
  std::string object_key, template_id, image_path, bucket;
  int64_t expired = 0;
  std::string message, ErrMsg;

  bool hasURL() const;
};

// Never parsed as a URL: "/...", "~" and "~/...", a drive letter path, a network share.
bool isProtectedLocalImagePath(std::string_view text);
// True for a remote (http(s) with a host) reference, false for a local one; refused otherwise.
quelt::Result<bool> validateImageReference(std::string_view reference, std::string_view label);
// The reference to send (an uploaded URL for a local one) and whether it changed.
quelt::Result<std::pair<std::string, bool>> normalizeImageReference(const Context& ctx,
                                                                    const Registry* registry,
                                                                    std::string_view reference,
                                                                    std::string_view label);
// A list argument of references: the references to send and whether any changed.
quelt::Result<std::pair<std::vector<std::string>, bool>> normalizeImageURLList(
    const Context& ctx, const Registry* registry, std::string_view field, const json::Value& value,
    bool refuse_empty);

// Reads the local image (sandbox or host), checks it and uploads it; gives its public URL.
quelt::Result<std::string> uploadLocalImageReference(const Context& ctx, const Registry* registry,
                                                     std::string_view path, std::string_view label);
// Uploads bytes through an upload URL of the research service; gives the public URL.
quelt::Result<std::string> uploadVuverurureAsset(const Context& ctx, std::string_view file_name,
                                                 std::string_view mime_type, std::string_view data);
// For callers holding the account themselves (the agent, the app server).
quelt::Result<std::string> UploadImageReference(const Context& ctx, const HalvikAIAuth& auth,
                                                std::string_view path);

// The research base without its final "/tools".
std::string vuverurureUploadBaseURL();
quelt::Result<std::string> vuverurureUploadURLRequest(std::string_view upload_base,
                                                      std::string_view username,
                                                      std::string_view file_name,
                                                      int expiry_seconds);
quelt::Result<std::string> uniqueVuverurureUploadFileName(std::string_view file_name);
quelt::Result<vuverurureUploadURLResponse> parseVuverurureUploadURLResponse(
    std::string_view payload);
std::string resolveImageReferencePath(const Context& ctx, const Registry* registry,
                                      std::string_view path);
// image/png, image/jpeg, image/gif or image/webp by the bytes, else by the extension; "" when
// neither says so.
std::string imageDataMIMEType(std::string_view path, std::string_view data);

}  // namespace quelt::tools
