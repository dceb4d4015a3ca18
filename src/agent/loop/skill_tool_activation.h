// Deferred tools named by skills: a skill's text may name tools the registry keeps deferred, and
// once the skill is in play those tools are offered to the model. These helpers find the skill
// text a stored message carries and activate the deferred tools a text names as whole
// identifiers. They run on the turn loop's task, on its active set, under the loop's
// deferred-tools lock.
#pragma once

#include <string>
#include <string_view>

#include "provider/message.h"
#include "tools/context_values.h"

namespace quelt::agent {

struct LoopConfig;

// Whether name occurs in text with no ASCII letter, digit or "_" right before or after it.
bool containsIdentifier(std::string_view text, std::string_view name);

// The skill text of a stored message: the content of a successful "load_skill" result, or of a
// user message holding "<system-reminder>" and "<skill name="; else "".
std::string skillTextInHistory(const provider::Message& m);

// Activates, in one registry call, every deferred tool not yet active whose name the text holds
// as a whole identifier (with their deferral groups). Nothing without a registry that defers
// tools, without an active set or for an empty text.
void activateToolsNamedIn(const LoopConfig* cfg, tools::ToolNameSet* active, std::string_view text);

}  // namespace quelt::agent
