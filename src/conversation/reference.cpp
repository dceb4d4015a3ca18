/*
 * Turns a provider message into plain text plus references, and attaches further references to a
 * message. ContentOf picks one source in a fixed order: references already recorded in the
 * metadata, then the attachments a user message displays, then the message's own content and
 * parts. AddReferences reads through ContentOf and writes the combined list and the clean text
 * back as metadata, so a later ContentOf takes the recorded path and does not pick up the block
 * appended for the model. AttachmentReferences reaches the same path through a temporary message.
 */
#include "conversation/reference.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "conversation/errors.h"

namespace quelt::conversation {
namespace {

// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr size_t kReferenceIDLength = 64;
constexpr size_t kMaxReferenceName = 4096;
constexpr size_t kMaxExecutorID = 256;
constexpr std::array<std::string_view, 6> kReferenceKinds = {"url",    "file",     "image",
                                                             "folder", "file_ref", "literature"};

// Holds for an empty string too; WellFormed tests the length first, so an empty id still fails.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty Name passes, since ReferenceDisplay can fall back to Kind, but an empty ExecutorID does
// not. Lengths count bytes, so 4096 leaves room for 1365 characters of three bytes each.
bool WellFormed(const Reference& ref) {
  return ref.ID.size() == kReferenceIDLength && IsLowerHex(ref.ID) &&
         std::find(kReferenceKinds.begin(), kReferenceKinds.end(), ref.Kind) !=
             kReferenceKinds.end() &&
         ref.Name.size() <= kMaxReferenceName && !ref.ExecutorID.empty() &&
         ref.ExecutorID.size() <= kMaxExecutorID;
}

}  // namespace

Error ValidateReferences(std::span<const Reference> refs) {
  // The count is tested before any record, so an over-long list reports its length even when it
  // also holds a malformed reference.
  if (refs.size() > kMaxReferences) return NewError("too many attachment references");
  for (const Reference& ref : refs) {
    if (!WellFormed(ref)) return ErrRestrictedContent;
  }
  return {};
}

}  // namespace quelt::conversation

namespace quelt::conversation {
namespace {

// Begins with a blank line because AddReferences may append the block directly to the message's
// text.
constexpr std::string_view kBlockOpen = "\n\n<quelt-attachment-references>\n";
constexpr std::string_view kBlockInstruction =
    "以下附件只保留引用，原始内容仍在来源电脑，尚未传到当前执行环境。不要把引用当作本机路径，"
    "也不要假定已经读过原始内容；需要内容时请用户明确传输。";
constexpr std::string_view kBlockClose = "\n</quelt-attachment-references>";
constexpr std::string_view kDisplayOpen = "\n\n附件引用：";
constexpr std::string_view kDisplaySeparator = "、";
constexpr std::string_view kDisplayClose = "（原始内容留在来源电脑，需明确传输后使用）";
constexpr std::string_view kImageName = "图片";

bool ReferenceWellFormed(const Reference& ref) {
  return !ValidateReferences(std::span<const Reference>(&ref, 1));
}

// Step one: a message that already carries its references (restored from a replica, or given
// references by AddReferences) is taken at its word, as long as the record is sound.
Result<internal::MessageContent> RecordedContent(const provider::Message& m,
                                                 const json::RawMessage& value) {
  std::vector<Reference> refs;
  if (json::Unmarshal(value.bytes, &refs)) return ErrRestrictedContent;
  // Records are checked one at a time, so their number is not limited here; AddReferences applies
  // kMaxReferences to the combined list.
  if (!std::all_of(refs.begin(), refs.end(), ReferenceWellFormed)) return ErrRestrictedContent;
  // The text must have been recorded along with the references. Falling back to Content would
  // return the reference block as if it were part of the message.
  std::optional<std::string> text = internal::MetadataText(m, "conversation_text");
  if (!text) return ErrRestrictedContent;
  return internal::MessageContent{std::move(*text), std::move(refs)};
}

// Step two: the attachments a user message shows; nullopt when it shows none.
Result<std::optional<internal::MessageContent>> AttachmentContent(const provider::Message& m,
                                                                  const json::RawMessage& value) {
  std::vector<Attachment> attachments;
  if (json::Unmarshal(value.bytes, &attachments)) return ErrRestrictedContent;
  // An empty list counts as no attachments, so ContentOf goes on to PartsContent and display_text
  // is not consulted.
  if (attachments.empty()) return std::optional<internal::MessageContent>();
  internal::MessageContent out;
  // A missing display_text just gives empty text, whereas a missing conversation_text is an error
  // in RecordedContent.
  out.Text = internal::MetadataText(m, "display_text").value_or("");
  for (const Attachment& a : attachments) {
    // An attachment that came from the cloud is credited to "cloud" whatever executor produced the
    // message. Otherwise the message's executor is used, and MakeReference turns an empty one into
    // "origin".
    const bool from_cloud = a.Source && a.Source->ExecutionTarget == "cloud";
    // The whole attachment record is the identity, so the same path under two names gives two
    // different ids.
    QUELT_ASSIGN_OR_RETURN(
        Reference ref,
        internal::MakeReference(a.Kind, a.Name, from_cloud ? "cloud" : m.ExecutorID, a));
    // One attachment of an unknown kind refuses the whole message; it is not silently dropped.
    if (!ReferenceWellFormed(ref)) return ErrRestrictedContent;
    out.References.push_back(std::move(ref));
  }
  return std::optional<internal::MessageContent>(std::move(out));
}

// Step three: the message's own text, with images named by their URL. Anything else a part may
// hold cannot be named and so may not leave the device.
Result<internal::MessageContent> PartsContent(const provider::Message& m) {
  internal::MessageContent out;
  out.Text = m.Content;
  // Content wins over text parts: with Content "hi" and a text part "hi", Text stays "hi". With
  // empty Content, parts "a" and "b" join to "ab" without a separator, content parts before tool
  // result parts.
  const bool take_part_text = m.Content.empty();
  for (const auto* parts : {&m.ContentParts, &m.ToolResultParts}) {
    for (const provider::ContentPart& part : *parts) {
      // Type and ImageURL must agree. A text part that also carries an image, or an image part
      // without one, falls through to the refusal below.
      if (part.Type == "text" && !part.ImageURL) {
        if (take_part_text) out.Text += part.Text;
      } else if (part.Type == "image_url" && part.ImageURL) {
        // The URL enters only as the digest behind the id; the name is the fixed kImageName, so
        // the URL itself does not appear in the reference.
        QUELT_ASSIGN_OR_RETURN(
            Reference ref, internal::MakeReference("image", std::string(kImageName), m.ExecutorID,
                                                   part.ImageURL->URL));
        out.References.push_back(std::move(ref));
      } else {
        return ErrRestrictedContent;
      }
    }
  }
  return out;
}

json::RawMessage EncodeMetadata(const std::vector<Reference>& refs) {
  // Records of strings always encode.
  return json::RawMessage(json::Marshal(refs).value());
}

json::RawMessage EncodeMetadata(const std::string& text) {
  return json::RawMessage(json::Marshal(text).value());
}

}  // namespace

std::optional<std::string> internal::MetadataText(const provider::Message& message,
                                                  const std::string& key) {
  auto it = message.Metadata.find(key);
  if (it == message.Metadata.end()) return std::nullopt;
  std::string_view bytes = it->second.bytes;
  size_t first = bytes.find_first_not_of(" \t\r\n");
  // Looking for the opening quote turns away null, numbers and lists before decoding, whatever the
  // decoder would make of them. The npos test comes first so that a blank value is not indexed.
  if (first == std::string_view::npos || bytes[first] != '"') return std::nullopt;
  std::string text;
  if (json::Unmarshal(bytes, &text)) return std::nullopt;
  return text;
}

Result<internal::MessageContent> internal::ContentOf(const provider::Message& message) {
  // Must come before the attachment branch: AddReferences leaves display_attachments in place
  // after folding their references into the recorded list. This step applies to every role, the
  // next one only to "user".
  if (auto it = message.Metadata.find("conversation_references"); it != message.Metadata.end()) {
    return RecordedContent(message, it->second);
  }
  if (message.Role == "user") {
    if (auto it = message.Metadata.find("display_attachments"); it != message.Metadata.end()) {
      QUELT_ASSIGN_OR_RETURN(std::optional<MessageContent> shown,
                             AttachmentContent(message, it->second));
      if (shown) return std::move(*shown);
    }
  }
  return PartsContent(message);
}

std::string ReferenceBlock(std::span<const Reference> refs) {
  if (refs.empty()) return "";
  // References are records of strings: their canonical JSON always encodes.
  std::string list = json::Canonical(std::vector<Reference>(refs.begin(), refs.end())).value();
  std::string out;
  out.append(kBlockOpen).append(kBlockInstruction).append("\n").append(list).append(kBlockClose);
  return out;
}

std::string ReferenceDisplay(std::span<const Reference> refs) {
  if (refs.empty()) return "";
  std::string out(kDisplayOpen);
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out.append(kDisplaySeparator);
    // A nameless reference shows its kind, so "a.pdf" followed by an unnamed "url" reads
    // "a.pdf、url".
    out.append(refs[i].Name.empty() ? refs[i].Kind : refs[i].Name);
  }
  out.append(kDisplayClose);
  return out;
}

Result<std::vector<Reference>> AttachmentReferences(std::string_view executor_id,
                                                    const json::RawMessage& attachments) {
  provider::Message m;
  // ContentOf looks at display_attachments only for this role. For an empty list it falls through
  // to PartsContent, which finds nothing in this message and yields no references.
  m.Role = "user";
  m.ExecutorID = std::string(executor_id);
  m.Metadata["display_attachments"] = attachments;
  QUELT_ASSIGN_OR_RETURN(internal::MessageContent content, internal::ContentOf(m));
  return std::move(content.References);
}

Error AddReferences(provider::Message* message, std::span<const Reference> refs) {
  QUELT_RETURN_IF_ERROR(ValidateReferences(refs));
  // Read before anything is appended, so that content.Text is free of the new block.
  QUELT_ASSIGN_OR_RETURN(internal::MessageContent content, internal::ContentOf(*message));
  std::vector<Reference> combined = std::move(content.References);
  combined.insert(combined.end(), refs.begin(), refs.end());
  // The sum can pass the limit when each part does not: 200 existing and 100 new make 300, over
  // 256. Every returned error comes at or before this step, which is what keeps *message unchanged
  // on failure.
  QUELT_RETURN_IF_ERROR(ValidateReferences(combined));

  message->Metadata["conversation_references"] = EncodeMetadata(combined);
  message->Metadata["conversation_text"] = EncodeMetadata(content.Text);
  message->Metadata["display_text"] = EncodeMetadata(content.Text + ReferenceDisplay(refs));
  // With no refs the metadata above is still written; only what the model reads stays as it was.
  std::string block = ReferenceBlock(refs);
  if (block.empty()) return {};  // an empty text part is refused by some providers
  if (!message->ContentParts.empty()) {
    message->ContentParts.push_back(
        provider::ContentPart{.Type = "text", .Text = std::move(block)});
  } else {
    message->Content += block;
  }
  return {};
}

// The JSON codecs of the records in "conversation/reference.h", compiled once here.
QUELT_JSON_INSTANTIATE(Reference);
QUELT_JSON_INSTANTIATE(AttachmentSource);
QUELT_JSON_INSTANTIATE(Attachment);

}  // namespace quelt::conversation
