// The memory as text for the model's context, and as the JSON the extraction prompt shows.
#pragma once

#include <string>

#include "base/result.h"
#include "memory/entries.h"

namespace quelt::memory {

// "## User profile" with "- <field>: <content>" lines in field order, then "## Facts" with
// "- [<category>] <content>" lines; empty for an empty memory.
std::string RenderContext(const Snapshot& snapshot);

// The snapshot's compact JSON, with both entry lists written as lists even when empty.
Result<std::string> SnapshotJSON(const Snapshot& snapshot);

}  // namespace quelt::memory
