/*
 * Binds each turn event's tag to its C++ record and compiles the JSON codecs of those records. One
 * constant table feeds both functions: registerTurnEvents walks it at start-up to register the
 * kinds, and turnEventKinds hands out the same rows for reading, so the two cannot disagree. A new
 * event needs its record in the header, a row in the table and a codec instantiation, which is in
 * the list below unless the record belongs to another header.
 */
#include "protocol/turn_events.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

// Names the second argument of EventKindOf, which is false when left out, so that a reserved row
// can be told at a glance.
constexpr bool kReserved = true;

// Built at compile time, so it is ready before any start-up code runs. A row is what pairs a tag
// with a type, and the compiler cannot tell whether the two belong together: a wrong type beside a
// tag still compiles. The array takes its size from the rows, so no count needs updating.
constexpr EventKind kTurnEvents[] = {
    EventKindOf<EventAgentMessageDelta>("agent_message_delta"),
    EventKindOf<EventAgentMessage>("agent_message"),
    EventKindOf<EventAgentReasoningDelta>("agent_reasoning_delta"),
    EventKindOf<EventAgentReasoning>("agent_reasoning"),
    EventKindOf<EventAgentStatus>("agent_status"),
    EventKindOf<EventContextUsageUpdated>("context_usage_updated"),
    EventKindOf<EventContextCompaction>("context_compaction"),
    EventKindOf<EventExternalSessionChanged>("external_session_changed"),
    EventKindOf<EventTurnComplete>("turn_complete"),
    EventKindOf<EventSteerAck>("steer_ack"),
    EventKindOf<EventSteerApplied>("steer_applied"),
    EventKindOf<EventError>("error"),
    EventKindOf<EventToolCallBegin>("tool_call_begin"),
    EventKindOf<EventToolCallEnd>("tool_call_end"),
    EventKindOf<EventToolCallOutputDelta>("tool_call_output_delta"),
    EventKindOf<EventSubagentBegin>("subagent_begin"),
    EventKindOf<EventSubagentDelta>("subagent_delta"),
    EventKindOf<EventSubagentToolCallBegin>("subagent_tool_call_begin"),
    EventKindOf<EventSubagentToolCallEnd>("subagent_tool_call_end"),
    EventKindOf<EventSubagentEnd>("subagent_end"),
    EventKindOf<EventTaskSnapshot>("task_snapshot"),
    EventKindOf<EventEditedFiles>("edited_files"),
    EventKindOf<EventBgTaskStarted>("bg_task_started"),
    EventKindOf<EventBgTaskOutput>("bg_task_output"),
    EventKindOf<EventBgTaskStateChange>("bg_task_state_change"),
    EventKindOf<EventToolApprovalRequest>("tool_approval_request"),
    EventKindOf<EventAskUserRequest>("ask_user_request"),
    EventKindOf<EventRunState>("run_state"),
    EventKindOf<EventRunInteraction>("run_interaction"),
    EventKindOf<EventSessionListUpdate>("session_list_update"),
    EventKindOf<EventSessionForked>("session_forked"),
    EventKindOf<EventMessagesSnapshot>("messages_snapshot"),
    EventKindOf<EventSessionGoalUpdate>("session_goal_update"),
    EventKindOf<EventSessionMetadata>("session_metadata"),
    EventKindOf<EventSessionWorkflow>("session_workflow"),
    EventKindOf<EventSessionCompacted>("session_compacted"),
    EventKindOf<EventSubagentsSnapshot>("subagents_snapshot"),
    EventKindOf<EventCollaborationMode>("collaboration_mode"),
    EventKindOf<EventSelectionTranslated>("selection_translated"),
    EventKindOf<EventLegacyHistory>("legacy_history"),
    EventKindOf<EventAgentProfileSwitchCheck>("agent_profile_switch_check"),
    EventKindOf<EventAgentProfileChanged>("agent_profile_changed"),
    EventKindOf<EventModelSelectionResolved>("model_selection_resolved"),
    EventKindOf<EventModelCatalog>("model_catalog"),
    EventKindOf<EventModelCatalogChanged>("model_catalog_changed"),
    EventKindOf<EventExecApprovalRequest>("exec_approval_request", kReserved),
    EventKindOf<EventApplyPatchApprovalRequest>("apply_patch_approval_request", kReserved),
};

}  // namespace

// The span views the static table without copying it and stays valid for the whole program. It
// does not depend on registerTurnEvents having run, and it includes the reserved rows, which a
// caller can tell by their flag.
std::span<const EventKind> turnEventKinds() { return kTurnEvents; }

// Reserved rows are registered like the rest, since the flag is not looked at here. The call
// through `add` relies on every row coming from EventKindOf, which fills that pointer; a row
// written by hand without it would hold null and crash here.
void registerTurnEvents() {
  for (const EventKind& kind : kTurnEvents) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/turn_events.h", compiled once here.
QUELT_JSON_INSTANTIATE(EventAgentMessageDelta);
QUELT_JSON_INSTANTIATE(EventAgentMessage);
QUELT_JSON_INSTANTIATE(EventAgentReasoningDelta);
QUELT_JSON_INSTANTIATE(EventAgentReasoning);
QUELT_JSON_INSTANTIATE(EventAgentStatus);
QUELT_JSON_INSTANTIATE(EventContextUsageUpdated);
QUELT_JSON_INSTANTIATE(EventContextCompaction);
QUELT_JSON_INSTANTIATE(EventExternalSessionChanged);
QUELT_JSON_INSTANTIATE(EventTurnComplete);
QUELT_JSON_INSTANTIATE(EventSteerAck);
QUELT_JSON_INSTANTIATE(EventSteerApplied);
QUELT_JSON_INSTANTIATE(EventError);
QUELT_JSON_INSTANTIATE(EventToolCallBegin);
// "is_error" is left out when false, so a reader has to take its absence as success.
QUELT_JSON_INSTANTIATE(EventToolCallEnd);
QUELT_JSON_INSTANTIATE(EventToolCallOutputDelta);
QUELT_JSON_INSTANTIATE(EventSubagentBegin);
QUELT_JSON_INSTANTIATE(EventSubagentDelta);
QUELT_JSON_INSTANTIATE(EventSubagentToolCallBegin);
QUELT_JSON_INSTANTIATE(EventSubagentToolCallEnd);
QUELT_JSON_INSTANTIATE(EventSubagentEnd);
// Stands beside the other sub-agent records here but further down in the table. Each instantiation
// is independent, so the order of this list carries no meaning.
QUELT_JSON_INSTANTIATE(EventSubagentsSnapshot);
QUELT_JSON_INSTANTIATE(EventTaskSnapshot);
QUELT_JSON_INSTANTIATE(EventEditedFiles);
QUELT_JSON_INSTANTIATE(EventBgTaskStarted);
QUELT_JSON_INSTANTIATE(EventBgTaskOutput);
QUELT_JSON_INSTANTIATE(EventBgTaskStateChange);
QUELT_JSON_INSTANTIATE(EventToolApprovalRequest);
QUELT_JSON_INSTANTIATE(EventAskUserRequest);
QUELT_JSON_INSTANTIATE(EventRunState);
QUELT_JSON_INSTANTIATE(EventRunInteraction);
QUELT_JSON_INSTANTIATE(EventSessionListUpdate);
QUELT_JSON_INSTANTIATE(EventSessionForked);
QUELT_JSON_INSTANTIATE(EventMessagesSnapshot);
QUELT_JSON_INSTANTIATE(EventSessionGoalUpdate);
QUELT_JSON_INSTANTIATE(EventSessionMetadata);
QUELT_JSON_INSTANTIATE(EventSessionWorkflow);
QUELT_JSON_INSTANTIATE(EventSessionCompacted);
QUELT_JSON_INSTANTIATE(EventCollaborationMode);
// The table has "selection_translated" before this kind, but the codec of that record is compiled
// in translation.cpp; listing it here as well would instantiate it twice.
QUELT_JSON_INSTANTIATE(EventLegacyHistory);
// With no blockers the list is left out, so the event is written with just its id and "type"; a
// missing "profile_blockers" therefore means that the switch may proceed.
QUELT_JSON_INSTANTIATE(EventAgentProfileSwitchCheck);
QUELT_JSON_INSTANTIATE(EventAgentProfileChanged);
QUELT_JSON_INSTANTIATE(EventModelSelectionResolved);
QUELT_JSON_INSTANTIATE(EventModelCatalog);
// This record has no members, but the header declares its codec extern like the others, so it
// needs its line here too.
QUELT_JSON_INSTANTIATE(EventModelCatalogChanged);
// The two reserved records need codecs as well: nothing emits them, but their rows are registered
// and the header declares their codecs extern.
QUELT_JSON_INSTANTIATE(EventExecApprovalRequest);
QUELT_JSON_INSTANTIATE(EventApplyPatchApprovalRequest);

}  // namespace quelt::protocol
