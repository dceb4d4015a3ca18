// The pieces of the session log archive: one entry from bytes, and the conversation's training
// data set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "archive/zip_writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/response_writer.h"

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

// Opens a plain log file of a session folder for reading.
using LogFileOpener =
    std::function<Result<std::unique_ptr<archive::ByteSource>>(const std::string& path)>;
// Streams the archive of the session folder dir into w, whose head has been written: the
// session's log files and records, then its training entries. A failure once bytes may have
// gone out aborts the response.
void streamSessionLogArchive(const Context& ctx, net::ResponseWriter& w, std::string_view dir,
                             std::string_view sessions_dir, std::string_view session_id,
                             const LogFileOpener& open);

}  // namespace quelt::appserver
