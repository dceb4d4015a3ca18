// The pieces of the session log archive: one entry from bytes, and the conversation's training
// data set.
#pragma once

#include <string_view>

#include "archive/zip_writer.h"
#include "base/context.h"
#include "base/error.h"

namespace quelt::appserver {

// One Deflate entry with the given name and content and no modification time.
Error writeSessionZipBytes(archive::ZipWriter& zw, std::string_view name, std::string_view bytes);

struct TrainingExportResult {
  Error err;
  // Whether an entry had been begun when err came: the archive is then no longer whole.
  bool begun = false;
};
// Appends "llamafactory/quelt-agent.jsonl" (the conversation's sample, reasoning included) and
// "llamafactory/dataset_info.json"; nothing for a conversation without a complete assistant
// trajectory.
TrainingExportResult appendSessionLLaMAFactoryExport(const Context& ctx, archive::ZipWriter& zw,
                                                     std::string_view sessions_dir,
                                                     std::string_view session_id);

}  // namespace quelt::appserver
