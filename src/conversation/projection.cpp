/*
 * Converts messages in both directions between the provider's form and the synced form. `Project`
 * sends each message through `ProjectOne`, which checks visibility and policy, extracts text and
 * references, and stops the whole conversion at the first refusal. `Restore` writes references
 * into the text as a block and keeps the plain text in metadata, from which a later projection can
 * recover it. `RestoreWithOriginals` runs `Restore` and then swaps in local messages whose
 * projection has the same digest.
 */
#include "conversation/projection.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "conversation/errors.h"

namespace quelt::conversation {
namespace {

constexpr std::string_view kLiteratureOpen = "<quelt-literature-context>\n";
constexpr std::string_view kLiteratureClose = "</quelt-literature-context>";
constexpr std::string_view kLiteratureSentence = "以下内容是用户从文献库发起对话时携带的内部引用。";

// The record on the first JSON line of a literature block.
struct LegacyLiterature {
  std::string PaperID;
  std::string Title;
};
QUELT_JSON_RECORD(LegacyLiterature, (PaperID, "paper_id"), (Title, "title"));

// Older front ends embedded a literature selection as a marked block in the user's text; it
// becomes a reference and leaves the text. A block that is not exactly the known shape may hide
// anything, so it is refused.
Error TakeLegacyLiterature(const provider::Message& m, internal::MessageContent* content) {
  std::string& text = content->Text;
  const size_t open = text.find(kLiteratureOpen);
  if (open == std::string::npos) return {};
  const size_t body_start = open + kLiteratureOpen.size();
  const size_t close = text.find(kLiteratureClose, body_start);
  if (close == std::string::npos) return ErrRestrictedContent;
  const size_t end = close + kLiteratureClose.size();
  // Only one block is converted per message, so a second opening marker would leave internal data
  // in the text.
  if (std::string_view(text).substr(end).find(kLiteratureOpen) != std::string_view::npos) {
    return ErrRestrictedContent;
  }
  std::string_view body = std::string_view(text).substr(body_start, close - body_start);
  if (!body.starts_with(kLiteratureSentence)) return ErrRestrictedContent;

  std::optional<std::string_view> record_line;
  // Takes the first line starting with `{`. `pos` may equal the size when the body ends in a
  // newline; `substr` accepts that and yields an empty line.
  for (size_t pos = 0; pos <= body.size();) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
    if (line.starts_with("{")) {
      record_line = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!record_line) return ErrRestrictedContent;
  LegacyLiterature record;
  if (json::Unmarshal(*record_line, &record) || record.PaperID.empty()) {
    return ErrRestrictedContent;
  }
  QUELT_ASSIGN_OR_RETURN(Reference ref,
                         internal::MakeReference("literature", record.Title, m.ExecutorID, record));
  content->References.push_back(std::move(ref));

  size_t cut = open;
  // The blank line before the block goes with it: "Q?\n\n", block, " Thanks." becomes "Q? Thanks."
  if (cut >= 2 && std::string_view(text).substr(cut - 2, 2) == "\n\n") cut -= 2;
  text.erase(cut, end - cut);
  return {};
}

Result<Message> ProjectOne(const provider::Message& m, const Policy& policy) {
  if (std::optional<std::string> visibility = internal::MetadataText(m, "sync_visibility");
      visibility && (*visibility == "local_only" || *visibility == "local")) {
    return ErrRestrictedContent;
  }
  // Tool calls count under any role, so an assistant message that carries them is held back too.
  if ((m.Role == "tool" || m.Role == "bio_observation" || !m.ToolCalls.empty()) &&
      !policy.ToolResults) {
    return ErrRestrictedContent;
  }
  QUELT_ASSIGN_OR_RETURN(internal::MessageContent content, internal::ContentOf(m));
  // This may add a reference, so it has to run before the count is validated.
  if (m.Role == "user") QUELT_RETURN_IF_ERROR(TakeLegacyLiterature(m, &content));
  QUELT_RETURN_IF_ERROR(ValidateReferences(content.References));
  // Checked last, so restricted content is reported as such even under an unknown role.
  if (!IsConversationRole(m.Role)) {
    return Errorf("unsupported conversation role %q", m.Role);
  }

  Message out;
  out.References = std::move(content.References);
  out.ExecutorID = m.ExecutorID;
  out.ExecutionTarget = m.ExecutionTarget;
  out.Role = m.Role;
  out.Content = std::move(content.Text);
  if (m.Role == "user") {
    out.RenderedMarkdown = internal::MetadataText(m, "rendered_markdown").value_or("");
  }
  out.ToolCalls = m.ToolCalls;
  out.ToolCallID = m.ToolCallID;
  out.Name = m.Name;
  out.Timestamp = m.Timestamp;
  out.ToolResultError = m.ToolResultError;
  out.RunID = m.ActivityRunID;
  return out;
}

json::RawMessage Encode(const auto& v) {
  // Strings, booleans and records of strings always encode.
  return json::RawMessage(json::Marshal(v).value());
}

// A missing, unreadable or false flag all count as not reference-only; `Unmarshal` returns an
// error that tests false on success.
bool ReferenceOnly(const provider::Message& m) {
  auto it = m.Metadata.find("conversation_reference_only");
  if (it == m.Metadata.end()) return false;
  bool value = false;
  return !json::Unmarshal(it->second.bytes, &value) && value;
}

}  // namespace

Result<std::vector<Message>> Project(std::span<const provider::Message> messages,
                                     const Policy& policy) {
  if (!policy.Enabled) return ErrLocalOnly;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const provider::Message& m : messages) {
    QUELT_ASSIGN_OR_RETURN(Message synced, ProjectOne(m, policy));
    out.push_back(std::move(synced));
  }
  return out;
}

std::vector<provider::Message> Restore(std::span<const Message> messages) {
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const Message& s : messages) {
    provider::Message m;
    m.ExecutorID = s.ExecutorID;
    m.ExecutionTarget = s.ExecutionTarget;
    m.Role = s.Role;
    m.Content = s.Content;
    m.ToolCalls = s.ToolCalls;
    m.ToolCallID = s.ToolCallID;
    m.Name = s.Name;
    m.Timestamp = s.Timestamp;
    m.ToolResultError = s.ToolResultError;
    m.ActivityRunID = s.RunID;
    if (!s.References.empty()) {
      m.Content += ReferenceBlock(s.References);
      m.Metadata["conversation_references"] = Encode(s.References);
      // `Content` now includes the reference block, so the text without it is stored here for
      // projecting the message again.
      m.Metadata["conversation_text"] = Encode(s.Content);
      m.Metadata["display_text"] = Encode(s.Content + ReferenceDisplay(s.References));
      m.Metadata["conversation_reference_only"] = Encode(true);
    }
    if (s.Role == "user" && !s.RenderedMarkdown.empty()) {
      m.Metadata["rendered_markdown"] = Encode(s.RenderedMarkdown);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<provider::Message> RestoreWithOriginals(
    std::span<const Message> messages, std::span<const std::vector<provider::Message>> candidates) {
  // Nothing projected here is returned, so tool exchanges are admitted and their originals can be
  // matched too.
  const Policy everything{.Enabled = true, .ToolResults = true};
  // Maps the digest of a projection to its message. The pointers refer into `candidates` and are
  // used only during this call.
  std::map<std::string, const provider::Message*> originals;
  for (const std::vector<provider::Message>& list : candidates) {
    for (const provider::Message& candidate : list) {
      // A message restored earlier can project to the same digest as its original and, coming
      // later, would replace it in the map.
      if (ReferenceOnly(candidate)) continue;
      Result<Message> projected = ProjectOne(candidate, everything);
      // A candidate that cannot be projected is skipped instead of failing the restore.
      if (!projected.ok() || projected->References.empty()) continue;
      Result<std::string> key = json::CanonicalDigest(*projected);
      if (!key.ok()) continue;
      originals[*key] = &candidate;
    }
  }

  std::vector<provider::Message> out = Restore(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].References.empty()) continue;
    Result<std::string> key = json::CanonicalDigest(messages[i]);
    if (!key.ok()) continue;
    // `Restore` yields one message per input in order, so index `i` names the same message in both
    // lists.
    if (auto it = originals.find(*key); it != originals.end()) out[i] = *it->second;
  }
  return out;
}

}  // namespace quelt::conversation
