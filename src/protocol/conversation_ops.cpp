/*
 * Ties each conversation operation's tag to its record type in one constexpr table, and compiles
 * the JSON codecs of the records its header defines. registerConversationOps walks the table to
 * fill the registry, while ConversationOpKinds shows the same rows to callers that want to inspect
 * them. A new operation needs both a row in the table and a codec line further down.
 */
#include "protocol/conversation_ops.h"

#include "protocol/catalog.h"

namespace quelt::protocol::internal {
namespace {

// Gives a name to KindOf's second argument, which is false when left out.
constexpr bool kReserved = true;

// Each row holds function pointers already bound to its record type, so the loop below needs no
// type of its own. The record for "translate_selection" is not defined in this file's header, so
// it has a row here but no codec line below.
constexpr OpKind kConversationOps[] = {
    KindOf<OpUserTurn>("user_turn"),
    KindOf<OpInterrupt>("interrupt"),
    KindOf<OpSteer>("steer"),
    KindOf<OpCreateSession>("create_session"),
    KindOf<OpForkSession>("fork_session"),
    KindOf<OpDeleteSession>("delete_session"),
    KindOf<OpListSessions>("list_sessions"),
    KindOf<OpGetMessages>("get_messages"),
    KindOf<OpGetSessionGoal>("get_session_goal"),
    KindOf<OpUpdateSessionGoal>("update_session_goal"),
    KindOf<OpCompactSession>("compact_session"),
    KindOf<OpGetRunState>("get_run_state"),
    KindOf<OpCommitRunInteraction>("commit_run_interaction"),
    KindOf<OpUpdateSessionMetadata>("update_session_metadata"),
    KindOf<OpGetSessionMetadata>("get_session_metadata"),
    KindOf<OpSessionWorkflow>("session_workflow"),
    KindOf<OpListSubagents>("list_subagents"),
    KindOf<OpTranslateSelection>("translate_selection"),
    KindOf<OpEnsureLegacyHistory>("ensure_legacy_history"),
    KindOf<OpGetLegacyHistory>("get_legacy_history"),
    KindOf<OpCheckAgentProfileSwitch>("check_agent_profile_switch"),
    KindOf<OpSwitchAgentProfile>("switch_agent_profile"),
    KindOf<OpResolveModelSelection>("resolve_model_selection"),
    KindOf<OpGetModelCatalog>("get_model_catalog"),
    KindOf<OpToolApprovalResponse>("tool_approval_response", kReserved),
    KindOf<OpApproveExec>("approve_exec", kReserved),
    KindOf<OpApproveApplyPatch>("approve_apply_patch", kReserved),
    KindOf<OpAmendExecPolicy>("amend_exec_policy", kReserved),
    KindOf<OpAmendNetworkPolicy>("amend_network_policy", kReserved),
};

}  // namespace

// The view points at static storage and stays valid after the call; reserved rows are included.
std::span<const OpKind> ConversationOpKinds() { return kConversationOps; }

void registerConversationOps() {
  // `add` is registerOp for the row's type; the pointer carries no tag, so the tag is passed
  // along. Reserved kinds are registered like the rest.
  for (const OpKind& kind : kConversationOps) kind.add(kind.tag);
}

}  // namespace quelt::protocol::internal

namespace quelt::protocol {

// The JSON codecs of the records in "protocol/conversation_ops.h", compiled once here.
QUELT_JSON_INSTANTIATE(OpUserTurn);
// Each of these lines pairs with a QUELT_JSON_EXTERN in the header; a row in the table does not
// replace it.
QUELT_JSON_INSTANTIATE(OpInterrupt);
QUELT_JSON_INSTANTIATE(OpSteer);
QUELT_JSON_INSTANTIATE(OpCreateSession);
QUELT_JSON_INSTANTIATE(OpForkSession);
QUELT_JSON_INSTANTIATE(OpDeleteSession);
QUELT_JSON_INSTANTIATE(OpListSessions);
QUELT_JSON_INSTANTIATE(OpGetMessages);
QUELT_JSON_INSTANTIATE(OpGetSessionGoal);
QUELT_JSON_INSTANTIATE(OpUpdateSessionGoal);
QUELT_JSON_INSTANTIATE(OpCompactSession);
QUELT_JSON_INSTANTIATE(OpGetRunState);
QUELT_JSON_INSTANTIATE(OpCommitRunInteraction);
QUELT_JSON_INSTANTIATE(OpUpdateSessionMetadata);
QUELT_JSON_INSTANTIATE(OpGetSessionMetadata);
QUELT_JSON_INSTANTIATE(OpListSubagents);
QUELT_JSON_INSTANTIATE(OpSessionWorkflow);
QUELT_JSON_INSTANTIATE(OpEnsureLegacyHistory);
QUELT_JSON_INSTANTIATE(OpGetLegacyHistory);
QUELT_JSON_INSTANTIATE(OpCheckAgentProfileSwitch);
QUELT_JSON_INSTANTIATE(OpSwitchAgentProfile);
QUELT_JSON_INSTANTIATE(OpResolveModelSelection);
QUELT_JSON_INSTANTIATE(OpGetModelCatalog);
// The reserved records from here on are declared extern in the header too, so they need their
// codecs although nothing submits them.
QUELT_JSON_INSTANTIATE(OpToolApprovalResponse);
QUELT_JSON_INSTANTIATE(OpApproveExec);
QUELT_JSON_INSTANTIATE(OpApproveApplyPatch);
QUELT_JSON_INSTANTIATE(OpAmendExecPolicy);
QUELT_JSON_INSTANTIATE(OpAmendNetworkPolicy);

}  // namespace quelt::protocol
