/*
 * Defines two exact name checks and generates the JSON codecs of the conversation records. Each
 * QUELT_JSON_EXTERN line in the header is paired with one instantiation here, so a new record
 * needs both.
 */
#include "protocol/conversation_records.h"

namespace quelt::protocol {

// The empty string fails, so a caller for whom an empty target is allowed must handle it first.
bool ValidExecutionTarget(std::string_view target) {
  return target == "local" || target == "cloud";
}

bool ValidCollaborationMode(std::string_view mode) { return mode == "default" || mode == "plan"; }

// The JSON codecs of the records in "protocol/conversation_records.h", compiled once here.
QUELT_JSON_INSTANTIATE(Usage);
QUELT_JSON_INSTANTIATE(Session);
QUELT_JSON_INSTANTIATE(SessionGoal);
QUELT_JSON_INSTANTIATE(SessionProject);
QUELT_JSON_INSTANTIATE(RemoteSession);
QUELT_JSON_INSTANTIATE(SessionMetadataPatch);
QUELT_JSON_INSTANTIATE(AttachmentSSHSource);
// Its Source member has no line here because AttachmentSource is an alias of a record from the
// conversation namespace.
QUELT_JSON_INSTANTIATE(Attachment);
QUELT_JSON_INSTANTIATE(CapabilitySelection);
QUELT_JSON_INSTANTIATE(ConversationConsent);
QUELT_JSON_INSTANTIATE(MessageWindowRequest);
QUELT_JSON_INSTANTIATE(MessageWindowInfo);
QUELT_JSON_INSTANTIATE(MessageRoute);
QUELT_JSON_INSTANTIATE(EditedFile);
QUELT_JSON_INSTANTIATE(TaskItem);
QUELT_JSON_INSTANTIATE(AskUserOption);
QUELT_JSON_INSTANTIATE(AskUserQuestion);
QUELT_JSON_INSTANTIATE(AgentProfileBlocker);
QUELT_JSON_INSTANTIATE(SubagentState);
QUELT_JSON_INSTANTIATE(LegacyHistoryState);
QUELT_JSON_INSTANTIATE(ChatLiteratureContext);
QUELT_JSON_INSTANTIATE(ChatRequest);

}  // namespace quelt::protocol
