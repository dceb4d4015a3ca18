// The one-line tags under which attachments are shown inside a user message's text parts
// ("<attachment kind=\"file\" name=... path=...>", "<image name=... path=...>"). The display of a
// user message turns them back into attachments, and the task-scope rules leave them out of the
// request text.
#pragma once

#include <string>
#include <string_view>

namespace quelt::agent {

struct AttachmentDisplayTag {
  std::string kind;  // "file", "folder" or "image"
  std::string name;
  std::string path;
  bool ok = false;
};

// The tag on the first line of the trimmed text: "<attachment " with kind "file" or "folder", or
// "<image " (kind "image"); ok is false for anything else.
AttachmentDisplayTag parseAttachmentDisplayTag(std::string_view text);

// The value of name="..." in a tag line, decoded as a double-quoted literal with backslash
// escapes (the quotes merely stripped when it does not decode); empty when absent or unquoted.
std::string parseQuotedTagAttr(std::string_view line, std::string_view name);

}  // namespace quelt::agent
