// The files a turn produced or changed, reported to the front ends when the turn ends, and the
// notice that steering messages were folded into a running turn.
//
// The report comes from the turn's file change set in the context (or, without one, from the
// explicit records of the file tools): the deliverable files that still exist, keyed by path, at
// most kEditedFilesReportLimit of them, as one "edited_files" event. Errors of the change set are
// logged and never end the turn.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::tools {
class Registry;
}

namespace quelt::agent {

inline constexpr size_t kEditedFilesReportLimit = 100;

// What the report needs of a run of the turn loop.
struct EditedFilesRun {
  // Sub-agent runs report nothing; their parent turn does.
  bool IsSubAgent = false;
  // A background wake waits only for tasks of the change set that still run.
  bool IsBackgroundWake = false;
  // Without a registry nothing is reported.
  const tools::Registry* Registry = nullptr;
};

// Reports the turn's edited files as one "edited_files" event and closes the change set, unless
// background tasks of the change set keep it open (any task in an ordinary run, running tasks in
// a background wake). Returns the reported list, empty when nothing was reported.
std::vector<protocol::EditedFile> emitEditedFiles(const Context& ctx, const EditedFilesRun& run);

// The edited files of the context's change set (or explicit records), tracked under the
// registry's effective root or a project folder of the context, existing now, keyed by absolute
// path in order of first record, at most kEditedFilesReportLimit; with the change set's error.
std::pair<std::vector<protocol::EditedFile>, Error> collectEditedFilesWithError(
    const Context& ctx, const tools::Registry& registry);

// The protocol record of one edited file; path is shown relative to root where it lies inside it.
protocol::EditedFile protocolEditedFile(std::string_view path, std::string_view status,
                                        std::string_view root);

// True when path exists (links followed) and is not a folder.
bool editedFileExistsAtTurnEnd(std::string_view path);

// The text and attachments under which a user message is shown.
using UserMessageDisplayFunc =
    std::function<std::pair<std::string, std::vector<protocol::Attachment>>(
        const provider::Message&)>;

// One "steer_applied" event for every visible user message among messages that shows something
// (display gives its text and attachments).
void emitSteerApplied(const Context& ctx, const std::vector<provider::Message>& messages,
                      const UserMessageDisplayFunc& display);

}  // namespace quelt::agent
