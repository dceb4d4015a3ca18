/*
 * Turns images a run cannot use directly into something it can: an uploaded address for a
 * text-only model, a data URL or checked address in a sandbox, and text in the history sent to
 * such a model. The upload and history paths ask the same question of the model, where an explicit
 * flag beats the model facts; the sandbox path ignores the model and depends on a workspace in the
 * context. Lists of attachments are taken by value and rewritten or rebuilt, while history is
 * copied first, so the caller's messages stay as they were.
 */
#include "agent/turn/image_describer.h"

#include "agent/turn/user_message.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "modelinfo/modelinfo.h"
#include "tools/context_values.h"

namespace quelt::agent {
namespace {

using protocol::Attachment;

bool TakesImages(std::string_view model, std::optional<bool> supports_images) {
  return supports_images.value_or(modelinfo::SupportsImageInput(model));
}

bool IsImageAttachment(const Attachment& att) {
  return att.Kind == "image" || (att.Kind == "file" && isImageAttachmentPath(att.Path));
}

// Called once a message's parts have changed, because the raw forms beside them would still carry
// the earlier content.
void ClearRaw(provider::Message& msg) {
  msg.RawAssistant = json::RawMessage();
  msg.RawProtocol.clear();
}

// Merges the text of a tool result's parts into its content without repeating it.
void MergeToolText(std::string& content, const std::string& text) {
  // With content "ran", the text "ran\nmore" replaces it, while "page 1" is appended after a blank
  // line. A text found anywhere inside the content, like "page" in "x page y", adds nothing.
  if (content.empty()) {
    content = text;
  } else if (text.starts_with(content + "\n")) {
    content = text;
  } else if (!text.empty() && content.find(text) == std::string::npos) {
    content += "\n\n" + text;
  }
}

bool StripToolResultImages(provider::Message& msg) {
  std::vector<provider::ContentPart> kept;
  for (provider::ContentPart& part : msg.ToolResultParts) {
    if (part.Type != "image_url") kept.push_back(std::move(part));
  }
  bool dropped = kept.size() != msg.ToolResultParts.size();
  if (!dropped) return false;
  msg.ToolResultParts = std::move(kept);
  // An empty remainder also counts as text; its empty string then leaves the content alone.
  if (TextOnly text = textOnlyContent(msg.ToolResultParts); text.all_text) {
    msg.ToolResultParts.clear();
    MergeToolText(msg.Content, text.text);
  }
  ClearRaw(msg);
  return true;
}

bool StripContentImages(provider::Message& msg) {
  // Without this return, the empty list would count as all text and overwrite Content with an
  // empty string.
  if (msg.ContentParts.empty()) return false;
  std::vector<provider::ContentPart> kept;
  for (provider::ContentPart& part : msg.ContentParts) {
    // An image part with a missing or blank URL is not counted as an image and stays, which also
    // keeps the list from being flattened.
    bool image = part.Type == "image_url" && part.ImageURL.has_value() &&
                 !TrimSpace(part.ImageURL->URL).empty();
    if (!image) kept.push_back(part);
  }
  bool dropped = kept.size() != msg.ContentParts.size();
  if (TextOnly text = textOnlyContent(kept); text.all_text) {
    msg.Content = std::move(text.text);
    msg.ContentParts.clear();
    ClearRaw(msg);
  } else if (dropped) {
    msg.ContentParts = std::move(kept);
    msg.Content.clear();
    ClearRaw(msg);
  }
  return dropped;
}

Result<Attachment> SandboxAttachment(const Context& ctx, tools::SandboxWorkspace& workspace,
                                     Attachment att) {
  const std::string kind(TrimSpace(att.Kind));
  if (kind == "image") {
    std::string address(TrimSpace(att.URL));
    if (!address.empty()) {
      Result<url::URL> parsed = url::Parse(address);
      if (!parsed.ok() || AsciiLower(parsed->Scheme) != "https" || parsed->Host.empty()) {
        return NewError("cloud image attachment URL must use HTTPS");
      }
      att.Path = std::move(address);
      return att;
    }
    Result<std::string> path = safeSandboxAttachmentPath(att.Path);
    if (!path.ok()) return path.err();
    Result<std::string> data = workspace.ReadFile(ctx, *path);
    if (!data.ok()) return Errorf("read sandbox image attachment %q: %w", *path, data.err());
    if (static_cast<int64_t>(data->size()) > kMaxImageAttachmentBytes) {
      return Errorf("sandbox image attachment %q is too large", *path);
    }
    std::string mime = imageMIMEType(*path, *data);
    if (mime.empty()) return Errorf("sandbox image attachment %q has an unsupported type", *path);
    att.URL = Sprintf("data:%s;base64,%s", mime, base64::StdEncoding.EncodeToString(*data));
    att.Path = std::move(*path);
    return att;
  }
  // file_ref is accepted too, so a reference already prepared passes a second time with the same
  // result. An inlined image would not, as its data URL fails the HTTPS test.
  if (kind == "file" || kind == "folder" || kind == "file_ref") {
    Result<std::string> path = safeSandboxAttachmentPath(att.Path);
    if (!path.ok()) return path.err();
    att.Kind = "file_ref";
    att.Path = std::move(*path);
    att.URL.clear();
    return att;
  }
  return Errorf("unsupported cloud attachment kind %q", kind);
}

}  // namespace


Result<std::vector<Attachment>> prepareImageAttachmentsForTextModel(
    const Context& ctx, const TextModelImageServices& services, std::string_view model,
    std::vector<Attachment> attachments, std::optional<bool> supports_images) {
  // Runs before the model is looked at, so a refusal by the runtime also stops a turn whose model
  // takes images.
  if (services.prepare_runtime) {
    Result<std::vector<Attachment>> prepared =
        services.prepare_runtime(ctx, std::move(attachments));
    if (!prepared.ok()) return prepared.err();
    attachments = std::move(*prepared);
  }
  if (TakesImages(model, supports_images) || attachments.empty()) return attachments;
  // The login in the context wins; the agent's own is asked for only when there is none, and an
  // empty login is passed if both are missing.
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  if (!auth && services.account) auth = services.account();
  for (Attachment& att : attachments) {
    if (!IsImageAttachment(att) || !imageAttachmentURL(att).empty()) continue;
    Result<std::string> url =
        services.uploader
            ? services.uploader->UploadImageReference(ctx, auth.value_or(HalvikAIAuth{}), att.Path)
            : Result<std::string>(NewError("image upload service is unavailable"));
    if (!url.ok()) return Errorf("upload %q: %w", att.Name, url.err());
    att.URL = *url;
    att.Path = std::move(*url);
  }
  return attachments;
}

StrippedMessages stripImagesForTextModel(std::string_view model,
                                         const std::vector<provider::Message>& messages,
                                         std::optional<bool> supports_images) {
  StrippedMessages out{.messages = messages};
  if (TakesImages(model, supports_images)) return out;
  for (provider::Message& msg : out.messages) {
    // Held in two variables because calls joined by || would skip the content strip once a tool
    // image had gone.
    bool tool_dropped = StripToolResultImages(msg);
    bool content_dropped = StripContentImages(msg);
    out.removed = out.removed || tool_dropped || content_dropped;
  }
  return out;
}

TextOnly textOnlyContent(const std::vector<provider::ContentPart>& parts) {
  TextOnly out{.all_text = true};
  for (const provider::ContentPart& part : parts) {
    // The text gathered so far is thrown away, so callers must test all_text before using text.
    if (part.Type != "text") return TextOnly{};
    if (part.Text.empty()) continue;
    if (!out.text.empty()) out.text.push_back('\n');
    out.text += part.Text;
  }
  return out;
}

Result<std::vector<Attachment>> prepareSandboxAttachments(const Context& ctx,
                                                          std::vector<Attachment> attachments) {
  std::shared_ptr<tools::SandboxWorkspace> workspace = tools::SandboxWorkspaceFromContext(ctx);
  if (!workspace || attachments.empty()) return attachments;
  std::vector<Attachment> out;
  out.reserve(attachments.size());
  for (Attachment& att : attachments) {
    Result<Attachment> prepared = SandboxAttachment(ctx, *workspace, std::move(att));
    if (!prepared.ok()) return prepared.err();
    out.push_back(std::move(*prepared));
  }
  return out;
}

Result<std::string> safeSandboxAttachmentPath(std::string_view value) {
  std::string_view trimmed = TrimSpace(value);
  if (trimmed.empty() || trimmed.starts_with('/') || trimmed == "~" || trimmed.starts_with("~/")) {
    return NewError("cloud attachments must use a sandbox-relative path");
  }
  // Cleaning comes before the escape test because it folds inner steps: a/../b becomes b, but
  // a/../../x becomes ../x and is refused. The slash after the dots matters, as a name such as ..a
  // is allowed.
  std::string cleaned = filepath::Clean(trimmed);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return NewError("cloud attachment path escapes the sandbox workspace");
  }
  return cleaned;
}

}  // namespace quelt::agent
