// /init (an AGENTS.md written by the agent) and /compact (the session's history compacted now).
#include "agent/agent.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "frontend/tui/model.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::tui {

namespace {

// A compaction summarizes the whole history with the model: it may take a while.
constexpr auto compactTimeout = std::chrono::seconds(180);

// Sent to the model as it is; the user sees "/init".
constexpr const char* initInstruction =
    "Create an AGENTS.md file in the root of the current working folder (%s) that documents this "
    "project for coding agents.\n\nFirst inspect the project: README and other docs, build and "
    "package files, the directory layout, test setup, CI configuration and any existing "
    "contributor guides. Then write a concise AGENTS.md covering:\n- what the project is and what "
    "its main directories contain;\n- how to set it up, build, run and test it, with the exact "
    "commands;\n- coding conventions and style rules you can see in the code;\n- anything an "
    "agent must not do or should be careful with.\n\nOnly state facts you verified in the files "
    "and never invent commands. Write it in the language the project's own docs use. Do not "
    "overwrite an existing AGENTS.md. When you are done, summarize what you wrote in a few lines.";

}  // namespace

// Each refusal leaves a note and returns before anything is sent. The file check comes before the
// permission check, so in readonly mode an existing AGENTS.md is reported as existing, not as a
// permission problem.
void model::handleInit() {
  if (refuseWhileInflight("/init")) return;
  if (workdir.empty()) {
    appendTurn("system", Text("no working folder to initialize"));
    return;
  }
  std::string path = filepath::Join(workdir, "AGENTS.md");
  Result<FileInfo> info = Stat(path);
  if (info.ok()) {
    appendTurn("system", Sprintf(Text("%s already exists; /init does not overwrite it"),
                                 shortPath(path, home)));
    return;
  }
  // Only ErrNotExist proves the file is missing. After another Stat error it is unknown whether an
  // AGENTS.md is there, so the error is shown and no turn starts.
  if (!Is(info.err(), ErrNotExist)) {
    appendTurn("error", "/init: " + info.err().Message());
    return;
  }
  if (permission == "readonly") {
    appendTurn("system", Text("readonly mode cannot write files; switch with Shift+Tab or "
                              "/permissions confirm first"));
    return;
  }
  // The history gets the short command, while the model gets the long instruction with the working
  // folder filled in.
  history.push_back(turn{"you", "/init"});
  refreshViewport();
  submitTurnWith(Sprintf(initInstruction, workdir), false, {});
}

Cmd model::handleCompact() {
  if (refuseWhileInflight("/compact")) return nullptr;
  if (compacting) return nullptr;
  // Set before the request goes out, so a second /compact returns nullptr until the answer to the
  // first has come.
  compacting = true;
  compactStarted = clock->Now();
  auto op = std::make_shared<protocol::OpCompactSession>();
  op->ID = newOpID("req");
  op->SessionID = sessionID;
  return requestCmdTimeout(ag, "compact", op, {}, compactTimeout);
}

void model::onCompacted(const Event* ev) {
  // The cast gives null for a null event or one of another type; both leave the model as it is.
  const auto* c = dynamic_cast<const protocol::EventSessionCompacted*>(ev);
  if (!c) return;
  if (!c->Compacted) {
    appendTurn("system", Text("nothing to compact yet: the conversation is still short"));
    return;
  }
  // A percentage needs a known window above zero, since it is the divisor below. Without one only
  // the note is added.
  if (contextUsage && contextUsage->ModelContextWindow > 0) {
    protocol::Usage u = *contextUsage;
    u.ContextTokens = c->TokensAfter;
    // Multiplied before the integer division, which rounds down: 30000 * 100 / 200000 = 15, while
    // 30000 / 200000 alone would give 0.
    u.ContextPercent = c->TokensAfter * 100 / u.ModelContextWindow;
    u.Estimated = true;
    contextUsage = u;
  }
  appendTurn("system", Sprintf(Text("  ⟳ compacted the context: about %d → %d tokens (older "
                                    "messages are summarized; the full history is kept)"),
                               c->TokensBefore, c->TokensAfter));
}

}  // namespace quelt::tui
