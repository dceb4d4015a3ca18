// Keeps office documents, PDFs, large files and very long history texts out of the prompt: their
// content is stored in the session's "uploads" folder under a name made from its SHA-256 digest,
// a JSON manifest is written beside it, and the model gets a short reference instead.
//
// A stored copy is never overwritten and never seen half-written: it is written to a temporary
// name in the uploads folder, flushed, and renamed into place only if nothing has that name yet.
// An existing copy is reused only when its digest matches the content; a copy that does not match
// (torn by a crash of an older writer, or damaged since) is removed and written again. A crash
// can leave a temporary file (".<name>.tmp<random>") behind, which is never read.
//
// Free functions without state; they run on the task of the turn that calls them. Two turns
// storing the same content race only on the final rename, which one of them wins; the other
// reuses the winner's copy after checking it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::agent {

// Files and history texts larger than this are stored aside.
inline constexpr int64_t kExternalizeThresholdBytes = 32768;

// The JSON manifest beside a stored copy.
struct attachmentManifest {
  std::string Kind;
  std::string Original;
  int64_t SizeBytes = 0;
  std::string SkillHint;

  friend bool operator==(const attachmentManifest&, const attachmentManifest&) = default;
};
QUELT_JSON_RECORD(attachmentManifest, (Kind, "kind"), (Original, "original"),
                  (SizeBytes, "size_bytes"), (SkillHint, "skill_hint", kOmitEmpty));
QUELT_JSON_EXTERN(attachmentManifest);

// A copy of attachments whose "file" entries that qualify are replaced by references to stored
// copies. An empty workspace, or anything that cannot be stored, leaves an attachment as it is.
std::vector<protocol::Attachment> prepareAttachmentsForPrompt(
    std::string_view workspace, const std::vector<protocol::Attachment>& attachments);

// Office documents and PDFs always; other files over 32768 bytes.
bool shouldExternalizeAttachment(std::string_view path, int64_t size);

// Stores the attachment's file and returns its "file_ref" reference. size is what the file's
// status said before the copy.
Result<protocol::Attachment> externalizeAttachment(std::string_view workspace,
                                                   const protocol::Attachment& attachment,
                                                   int64_t size);

// Stores a history text as "<digest>-recovered-attachment.txt" and returns its reference.
Result<protocol::Attachment> externalizeTextContent(std::string_view workspace,
                                                    std::string_view text);

struct ExternalizedMessages {
  std::vector<provider::Message> messages;
  bool changed = false;
};
// The messages with every text part over 32768 bytes replaced by a reference to a stored copy.
ExternalizedMessages externalizeLargeContentParts(std::string_view workspace,
                                                  const std::vector<provider::Message>& messages);

// The skill that reads the name's format: "docx", "ppt-reader", "pdf", "xlsx", or "".
std::string attachmentSkillHint(std::string_view name);

// The text the model sees for a "file_ref" attachment.
std::string attachmentReferenceContent(const protocol::Attachment& attachment);

}  // namespace quelt::agent
