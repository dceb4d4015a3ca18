// The agent's basic file tools: read_file shows a text file page by page with line numbers and
// hands images and office documents to their readers; write_file creates or replaces a whole file;
// list_dir lists one directory. Each works on the local computer, or inside the cloud sandbox when
// the call's context carries a sandbox workspace.
//
// read_file feeds the read-before-write guard; write_file consults it and records what it wrote,
// and saves atomically (a failed write leaves the old content). The tools keep no state of their
// own and take no lock; the turn loop runs two writes of one file in a batch one after the other.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quelt::tools {

class Registry;

// Registers read_file, write_file and list_dir, in this order, into the "workspace" module.
void RegisterFile(Registry& registry);

// A line count argument: a JSON number or a number sent as a JSON string; absent, null or 0 give
// def; a negative or non-integer value fails.
quelt::Result<int64_t> optionalLineArg(std::string_view name, const json::RawMessage& raw,
                                       int64_t def);

}  // namespace quelt::tools
