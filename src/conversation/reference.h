// References that stand in for content a synced message may not carry (attachments, images,
// literature): they name the content and the executor holding it, never the content itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/message.h"

namespace quelt::conversation {

// At most this many references ride on one message.
inline constexpr size_t kMaxReferences = 256;

struct Reference {
  std::string ID;  // SHA-256 of the canonical JSON of the content's identity, lower-case hex
  std::string Kind;
  std::string Name;
  std::string ExecutorID;

  friend bool operator==(const Reference&, const Reference&) = default;
};
QUELT_JSON_RECORD(Reference, (ID, "id"), (Kind, "kind"), (Name, "name", kOmitEmpty),
                  (ExecutorID, "executor_id"));
QUELT_JSON_EXTERN(Reference);

// Refuses more than kMaxReferences references ("too many attachment references") and any
// reference with a malformed id, an unknown kind, an over-long name or a missing or over-long
// executor id (ErrRestrictedContent).
Error ValidateReferences(std::span<const Reference> refs);

// Where a displayed attachment came from.
struct AttachmentSource {
  std::string ExecutionTarget;
  std::string SessionID;
  std::string AccountID;

  friend bool operator==(const AttachmentSource&, const AttachmentSource&) = default;
};
QUELT_JSON_RECORD(AttachmentSource, (ExecutionTarget, "execution_target"),
                  (SessionID, "session_id"), (AccountID, "account_id"));
QUELT_JSON_EXTERN(AttachmentSource);

// One entry of a user message's "display_attachments". Every key is written, so the record's
// canonical JSON is a stable identity for its reference.
struct Attachment {
  std::string Kind;
  std::string Name;
  std::string Path;
  std::string URL;
  std::optional<AttachmentSource> Source;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};
QUELT_JSON_RECORD(Attachment, (Kind, "kind"), (Name, "name"), (Path, "path"), (URL, "url"),
                  (Source, "source"));
QUELT_JSON_EXTERN(Attachment);

// The reference block appended to a message's text for the model: a fixed instruction and the
// canonical JSON of refs inside <quelt-attachment-references>; empty for no references.
std::string ReferenceBlock(std::span<const Reference> refs);

// The line appended to a message's display text naming refs; empty for no references.
std::string ReferenceDisplay(std::span<const Reference> refs);

// The references a user message of executor_id would carry when its "display_attachments" is
// attachments and its "display_text" is empty. Fails with ErrRestrictedContent for a value that
// is not a list of attachment records or an attachment that makes a malformed reference.
Result<std::vector<Reference>> AttachmentReferences(std::string_view executor_id,
                                                    const json::RawMessage& attachments);

// Attaches refs to a user turn whose content stays on another executor: the metadata records the
// combined references and the text without them, and the reference block of refs is appended to
// what the model reads. On failure (a malformed reference, more than kMaxReferences in all,
// content that may not be synced) *message is unchanged.
Error AddReferences(provider::Message* message, std::span<const Reference> refs);

namespace internal {

// A reference of kind naming content whose identity value is identity; an empty executor id
// stands for "origin", the producer without an executor id of its own.
template <class Identity>
Result<Reference> MakeReference(std::string kind, std::string name, std::string_view executor_id,
                                const Identity& identity) {
  QUELT_ASSIGN_OR_RETURN(std::string id, json::CanonicalDigest(identity));
  return Reference{
      .ID = std::move(id),
      .Kind = std::move(kind),
      .Name = std::move(name),
      .ExecutorID = executor_id.empty() ? std::string("origin") : std::string(executor_id)};
}

// A metadata value that is a JSON string, decoded; nullopt for anything else, null included.
std::optional<std::string> MetadataText(const provider::Message& message, const std::string& key);

// What a provider message says once its attachments, images and recorded references are
// replaced by references.
struct MessageContent {
  std::string Text;
  std::vector<Reference> References;
};

// The text and references of one provider message, or ErrRestrictedContent for content that
// cannot be named by references.
Result<MessageContent> ContentOf(const provider::Message& message);

}  // namespace internal

}  // namespace quelt::conversation
