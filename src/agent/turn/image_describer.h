// Fits a turn's attachments and history to two facts about the run: whether the model takes
// image input, and whether the turn runs in a cloud sandbox.
//
// For a text-only model, local images attached to the turn are uploaded through the account's
// research service so that each has an HTTPS address the model can pass to understand_image, and
// every image part is removed from the history before a request. In a cloud sandbox, attachments
// must name sandbox-relative paths: files and folders become references to their sandbox paths,
// images kept there are read through the sandbox and inlined as data URLs.
//
// Nothing here keeps state. Uploads and sandbox reads run on the caller's task under its context,
// so cancelling the turn cancels them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"
#include "tools/halvikai_auth.h"

namespace quelt::agent {

using tools::HalvikAIAuth;
using tools::HalvikAIAuthFromContext;
using tools::WithHalvikAIAuth;

// Uploads a local image (or one in the turn's sandbox) through the research service and gives
// its public HTTPS address. The research tools implement it.
class ImageReferenceUploader {
 public:
  virtual ~ImageReferenceUploader() = default;
  virtual Result<std::string> UploadImageReference(const Context& ctx, const HalvikAIAuth& auth,
                                                   std::string_view path) = 0;
};

// The runtime adapter's attachment preparation (prepareRuntimeAttachments of the agent).
using RuntimeAttachmentPreparer = std::function<Result<std::vector<protocol::Attachment>>(
    const Context& ctx, std::vector<protocol::Attachment> attachments)>;

// What prepareImageAttachmentsForTextModel needs of the agent.
struct TextModelImageServices {
  // Empty: the attachments pass unchanged (no runtime adapter).
  RuntimeAttachmentPreparer prepare_runtime;
  // Null: every upload fails ("image upload service is unavailable").
  std::shared_ptr<ImageReferenceUploader> uploader;
  // The agent's current account login, used when the context carries no account.
  std::function<HalvikAIAuth()> account;
};

// The turn's attachments prepared for its runtime and, for a model without image input, with
// every local image uploaded so that its URL and path are the returned HTTPS address. The first
// failure fails the whole list ("upload %q: %w"). supports_images overrides the model's built-in
// facts (an unknown model takes text only).
Result<std::vector<protocol::Attachment>> prepareImageAttachmentsForTextModel(
    const Context& ctx, const TextModelImageServices& services, std::string_view model,
    std::vector<protocol::Attachment> attachments, std::optional<bool> supports_images);

struct StrippedMessages {
  std::vector<provider::Message> messages;
  // Some image part was dropped.
  bool removed = false;
};
// For a model without image input, copies of the messages without image parts (tool results
// included) and with all-text content flattened; unchanged for a model that takes images.
StrippedMessages stripImagesForTextModel(std::string_view model,
                                         const std::vector<provider::Message>& messages,
                                         std::optional<bool> supports_images);

struct TextOnly {
  std::string text;
  bool all_text = false;
};
// The non-empty texts joined by "\n" when every part is text (an empty list is all text).
TextOnly textOnlyContent(const std::vector<provider::ContentPart>& parts);

// In a turn bound to a sandbox workspace (tools::WithSandboxWorkspace), attachments with checked
// sandbox-relative paths: files and folders as "file_ref", sandbox images as data URLs, image
// URLs HTTPS only. Without a sandbox workspace the list is returned as it is.
Result<std::vector<protocol::Attachment>> prepareSandboxAttachments(
    const Context& ctx, std::vector<protocol::Attachment> attachments);

// The value as a cleaned path inside the sandbox workspace.
Result<std::string> safeSandboxAttachmentPath(std::string_view value);

}  // namespace quelt::agent
