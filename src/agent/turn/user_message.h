// The user message of a turn: what the user typed plus the turn's attachments, made into the one
// provider message with role "user" that is stored and sent to the model.
//
// Images become a label text part and an image part; files and folders are inlined as text;
// large documents stored aside (attachment_preprocess.h) become short references. An attachment
// that cannot be read becomes a text part telling the model so: an attachment never fails the
// turn. Everything here is a free function without state; it only reads files and may run on
// any task.
//
// Only regular files are ever opened: a named pipe, socket or device (attached directly, reached
// through a link, or met inside a folder) is refused before it is opened, since opening or
// reading one can block the turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::agent {

using protocol::Attachment;

// Largest image file read from disk.
inline constexpr int64_t kMaxImageAttachmentBytes = 20971520;
// Text inlined from one file attachment.
inline constexpr int64_t kMaxTextAttachmentBytes = 204800;
// Files inlined from one folder.
inline constexpr int kMaxFolderAttachmentFiles = 30;
// Text inlined from one folder in all.
inline constexpr int64_t kMaxFolderAttachmentBytes = 614400;
// How far undecodable content is searched for a zero byte before it is called binary.
inline constexpr size_t kBinarySniffBytes = 8000;
// Entries a folder walk looks at, at most. A folder inlines at most 30 files, so this only stops
// a walk through a huge tree (a home folder, a dependency cache) from taking the turn's time and
// memory; below it the folder's listing is complete.
inline constexpr int kMaxFolderWalkEntries = 10000;

// The user message of a turn. The attachments are first prepared for the prompt with the
// workspace (large documents stored aside); an empty workspace (the steering path) leaves them.
provider::Message buildUserMessageForWorkspace(std::string_view text,
                                               const std::vector<Attachment>& attachments,
                                               std::string_view workspace);

// The text with the internal literature-context block appended when the turn's params carry a
// "literature_context" object with a non-blank string "paper_id"; otherwise the text unchanged.
std::string literatureContextMessage(std::string_view text,
                                     const std::map<std::string, json::RawMessage>& params);

// "display_text" and "display_attachments" for the front ends, or nothing when there is neither.
std::optional<std::map<std::string, json::RawMessage>> userDisplayMetadata(
    std::string_view display_text, const std::vector<Attachment>& attachments);

// Appends the label and image parts of an image attachment, or one text part with its error.
std::vector<provider::ContentPart> appendImageAttachmentPart(
    std::vector<provider::ContentPart> parts, const Attachment& attachment);

struct ImageAttachmentPart {
  provider::ContentPart part;
  std::string label;
};
// The image part and label of an image attachment given by URL or read from its local path.
Result<ImageAttachmentPart> imageAttachmentContentPart(const Attachment& attachment);

// The trimmed URL; else the trimmed path when it is an HTTP(S) address (case ignored); else "".
std::string imageAttachmentURL(const Attachment& attachment);

// The inlined text of a file attachment ("<attachment kind=\"file\" ...>"), or of a folder when
// the attachment is a folder or names a directory.
Result<std::string> textAttachmentContent(const Attachment& attachment);
// The inlined texts of a folder's files, at most 30 files and 614400 bytes in all.
Result<std::string> folderAttachmentContent(const Attachment& attachment);

struct TextAttachmentFile {
  std::string text;
  bool truncated = false;
};
// At most limit bytes of a text file, decoded to UTF-8 and cut at a character boundary.
// "file appears to be binary" for undecodable content with a zero byte near its start.
Result<TextAttachmentFile> readTextAttachmentFile(std::string_view path, int64_t limit);

// What the model is told about an attachment that could not be read.
std::string attachmentErrorText(const Attachment& attachment, const Error& err);
bool isBinaryAttachmentError(const Error& err);

// "image/gif", "image/png", "image/jpeg" or "image/webp" from the content, else from the
// extension; "" when neither gives one.
std::string imageMIMEType(std::string_view path, std::string_view data);
// True for the extensions .gif, .jpg, .jpeg, .png and .webp (case ignored).
bool isImageAttachmentPath(std::string_view path);

// Opens path for reading when it is a regular file once links are followed: a directory gives
// "path is a directory", any other kind "path is not a regular file", without opening it.
Result<File> OpenAttachmentFile(std::string_view path);
// At most limit bytes from the start of an open file.
Result<std::string> ReadAttachmentPrefix(File& file, int64_t limit);

}  // namespace quelt::agent
