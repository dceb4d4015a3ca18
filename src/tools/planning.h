// Plan mode: a run that explores and plans but does not implement, and ends with a proposed plan
// in its reply. The planning flag of the request context makes the effective permission mode
// "readonly", lets a workflow draft be published and makes ask_user hold its questions to the
// planning rules. The turn loop offers the model only the tools `Registry::PlanningToolAvailable`
// allows, each shown through `PlanningToolDefinition`.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::tools {

// A context whose planning flag is true, for it and every context derived from it.
Context WithPlanning(const Context& ctx);
// True only when a true flag is stored.
bool IsPlanning(const Context& ctx);

// The tool as plan mode shows it: unchanged, except spawn_agent (only read-only exploring and
// planning children) and ask_user (one to three short multiple-choice planning questions).
provider::Tool PlanningToolDefinition(const provider::Tool& tool);

// Holds ask_user's questions to the planning rules: one to three questions of two or three
// mutually exclusive options each. Every question that passes, in order up to the first that
// fails, is changed in place to allow a free answer besides its options.
Error validatePlanningQuestions(std::vector<protocol::AskUserQuestion>& questions);

}  // namespace quelt::tools
