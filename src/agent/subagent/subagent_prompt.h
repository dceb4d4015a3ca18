// The texts a sub-agent starts from: its system prompt (the type's base prompt, the working
// directory, the reply language and the scope rule) and, for a type that inherits context, the
// parent conversation rendered as one bounded text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

std::string buildSubAgentSystemPrompt(std::string_view base, std::string_view workspace,
                                      std::string_view language = "");

// The parent's messages as text (system messages skipped; long tool results and arguments cut),
// at most 100,000 bytes plus a truncation note.
std::string inheritParentContext(const std::vector<provider::Message>& messages);

}  // namespace quelt::agent
