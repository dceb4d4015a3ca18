// Built-in facts about well-known model names: the input and output kinds a model takes and
// the context window the program fixes for it. The agent asks here whether images may be sent
// to a model and which window to budget for.
//
// Names are compared in a normal form (`NormalizeName`) that ignores case, surrounding blanks
// and a provider prefix, so "openrouter/deepseek/DeepSeek-V4-Pro" finds "deepseek-v4-pro".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::modelinfo {

struct Capabilities {
  // Accepted input kinds: "text" and possibly "image".
  std::vector<std::string> Input;
  // Produced output kinds: "text" for every model.
  std::vector<std::string> Output;
  // Context window in tokens; 0 when the table fixes none (callers use the configured window).
  int64_t ContextWindow = 0;
};

// Trims surrounding white space, drops everything up to and including the last "/" and
// lower-cases the rest.
std::string NormalizeName(std::string_view model);

// The table row of the model's normal name, or nullptr. Rows live as long as the program and
// never change.
const Capabilities* Lookup(std::string_view model);

// The table row, or text-only with no fixed window for a model the table does not know.
const Capabilities& ForModel(std::string_view model);

// The fixed context window of the model, 0 when none.
int64_t ContextWindow(std::string_view model);

// True when the model accepts image input.
bool SupportsImageInput(std::string_view model);

}  // namespace quelt::modelinfo
