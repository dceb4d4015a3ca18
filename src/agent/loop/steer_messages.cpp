#include "agent/loop/steer_messages.h"

#include <string>
#include <utility>

#include "agent/loop/edited_files.h"
#include "agent/loop/loop_config.h"
#include "agent/steer/steer_box.h"
#include "base/json.h"
#include "protocol/conversation_records.h"

namespace quelt::agent {

namespace {

// How a steer message is shown in "steer_applied": the display text of a steer that had
// attachments, with those attachments; else its text.
std::pair<std::string, std::vector<protocol::Attachment>> steerMessageDisplay(
    const provider::Message& m) {
  auto text = m.Metadata.find("display_text");
  if (text == m.Metadata.end()) return {m.TextContent(), {}};
  std::vector<protocol::Attachment> attachments;
  if (auto it = m.Metadata.find("display_attachments"); it != m.Metadata.end()) {
    json::Unmarshal(it->second.bytes, &attachments).IgnoreError();
  }
  return {m.MetadataString("display_text"), std::move(attachments)};
}

// Whether the archive holds the steer message after all: a user message with the same client
// message id, run id and content.
bool storedInArchive(const Context& ctx, session::Session& session, const provider::Message& m) {
  const std::string id = m.MetadataString("client_message_id");
  if (id.empty()) return false;
  Result<std::vector<provider::Message>> archived = session.ReadArchivedMessages(ctx);
  if (!archived.ok()) return false;
  for (const provider::Message& stored : *archived) {
    if (stored.Role == "user" && stored.MetadataString("client_message_id") == id &&
        stored.ActivityRunID == m.ActivityRunID && stored.Content == m.Content &&
        stored.ContentParts == m.ContentParts) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error appendSteerMessages(const Context& ctx, session::Session* session,
                          std::vector<provider::Message>& history,
                          const std::vector<provider::Message>& steers) {
  std::shared_ptr<steerBox> box = steerBoxFromContext(ctx);
  auto mark = [&](std::string_view status, const provider::Message& m) {
    if (box) box->setApplication(status, m);
  };
  for (size_t i = 0; i < steers.size(); ++i) {
    const provider::Message& m = steers[i];
    mark(kSteerUnknown, m);
    Error err = loopAppend(ctx, session, history, m);
    if (!err) {
      mark(kSteerApplied, m);
      emitSteerApplied(ctx, {m}, steerMessageDisplay);
      continue;
    }
    if (session != nullptr && storedInArchive(ctx, *session, m)) {
      mark(kSteerApplied, m);
      emitSteerApplied(ctx, {m}, steerMessageDisplay);
    }
    for (size_t j = i + 1; j < steers.size(); ++j) mark(kSteerUnapplied, steers[j]);
    return err;
  }
  return Error();
}

}  // namespace quelt::agent
