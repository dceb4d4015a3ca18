// The slash command table, its dispatch, the /help text and the commands that need no Part of
// their own.
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/tui/model.h"

namespace quelt::tui {

namespace {

// One titled section of the command table. The pointers refer to string literals, so nothing has
// to be freed and they stay valid for the whole run.
struct commandGroup {
  const char* name;
  std::vector<std::pair<const char*, const char*>> rows;
};

// Flattens the sections into one list, each entry carrying its section title. The order is visible
// to users: matchSlash returns matches in it, and slashHelpText relies on the entries of a section
// being adjacent. A new row also makes its name built-in, which hides a skill of that name.
std::vector<slashCmd> groupedCommands() {
  const std::vector<commandGroup> groups = {
      {"Common",
       {{"/model", "choose model and reasoning effort (or /model <id> [effort])"},
        {"/new", "start a fresh session (chat_<timestamp>_<hex>)"},
        {"/resume", "pick an earlier session to continue (or /resume <id>)"},
        {"/sessions",
         "open the session center: every session by project and status (← on an empty input)"},
        {"/init", "have the agent write an AGENTS.md for this folder"},
        {"/status", "show session, model, mode, goal and context usage"},
        {"/plugins", "list this mode's enabled plugins with their skills and MCP servers"},
        {"/skills", "list installed skills, /skills reload to rescan"},
        {"/review",
         "have the agent review the uncommitted changes, read-only (/review <branch> for a "
         "branch)"},
        {"/workflow",
         "pick a saved workflow or template, or design one in this conversation; show to view "
         "it, export to save it as Markdown"},
        {"/diff", "show git diff of the working folder (or the files the agent changed)"},
        {"/compact", "summarize older messages now to free up context"},
        {"/mention", "pick a file from the working folder to attach (same as typing @)"},
        {"/recap", "summarize the conversation so far: requests, changes, decisions, open items"}}},
      {"Session",
       {{"/rename", "rename this session: /rename <title>"},
        {"/fork", "copy this conversation into a new session and continue there"},
        {"/side",
         "side chat on a copy of this conversation; it stays out of the main context (/side "
         "[question])"},
        {"/back", "leave the side chat and return to the main session"},
        {"/project", "start a new chat in a desktop project, in its folder (/project [name])"},
        {"/worktree",
         "new session in a git worktree on a new branch (/worktree [branch], list, "
         "remove)"},
        {"/archive", "archive this session and start a new one"},
        {"/delete", "delete this session for good (asks first)"},
        {"/clear", "clear transcript (keep session)"},
        {"/goal",
         "show the goal, /goal <objective> to start one, edit|pause|resume|done, budget "
         "<tokens>, clear"},
        {"/plan", "toggle plan mode: plan first, change nothing until agreed"},
        {"/usage", "show cumulative tokens / iterations for this session"}}},
      {"Agent and tools",
       {{"/profile", "switch agent mode: general | bioinformatics"},
        {"/permissions", "show or set tool permission mode: confirm | full | readonly"},
        {"/mcp", "list MCP servers, /mcp on|off <server> to toggle"},
        {"/agents", "list this session's sub-agents"},
        {"/ps", "list this session's background tasks"},
        {"/stop", "stop a background task: /stop <id> | all"}}},
      {"Output",
       {{"/copy", "copy the latest reply to the clipboard (/copy 2 for the one before)"},
        {"/export", "save the transcript as Markdown (/export [path])"},
        {"/raw", "print the transcript into the terminal for native scroll and selection"},
        {"/workspace", "print workspace path and top-level contents"}}},
      {"Settings",
       {{"/notify",
         "notifications: on|off, how (auto|osc9|osc777|bel), when (unfocused|always), test"},
        {"/mouse",
         "mouse wheel scrolls the conversation; /mouse off gives the mouse back for selecting "
         "text"},
        {"/keys", "show the shortcuts from ~/.quelt/tui_keys.json, /keys reload after editing"},
        {"/vim", "toggle Vim keys in the input (Esc normal mode, i insert)"},
        {"/help", "show all slash commands"},
        {"/quit", "exit the chat TUI (same as Ctrl+C)"}}},
  };
  std::vector<slashCmd> out;
  for (const auto& g : groups) {
    for (const auto& [name, desc] : g.rows)
      out.push_back(slashCmd{name, desc, false, false, g.name});
  }
  return out;
}

// The leading newline leaves a blank line after the last command in the help text.
constexpr std::string_view kInputHelp =
    "\ninput:\n"
    "  @path        attach a file from the launch directory (Tab completes)\n"
    "  !command     run a shell command there; its output goes with your next message\n"
    "  Ctrl+V       paste an image from the clipboard (falls back to text)\n"
    "  Ctrl+G       write the message in $VISUAL / $EDITOR\n"
    "  ↑ / ↓        previous / next message you sent      Ctrl+R  search them\n"
    "  Esc Esc      edit your previous message (Esc again for older ones)\n"
    "  Enter        while a turn runs: steer it            Esc     stop it\n"
    "  Ctrl+T       show / hide full thinking              PgUp/PgDn scroll\n"
    "  Ctrl+J       newline                                Ctrl+C  quit\n";

}  // namespace

// Built on the first call and kept for the rest of the run, so callers may hold the reference.
const std::vector<slashCmd>& slashCmds() {
  static const std::vector<slashCmd> cmds = groupedCommands();
  return cmds;
}

// Matches on the first word alone, so "/model x" still finds "/model". The comparison is
// case-sensitive and keeps table order: "/re" gives /resume, /review, /recap and /rename.
std::vector<slashCmd> matchSlash(std::string_view input) {
  std::string_view t = TrimSpace(input);
  if (t.empty() || t[0] != '/') return {};
  // Without a space find returns npos, and substr then takes the whole text.
  std::string_view word = t.substr(0, t.find(' '));
  std::vector<slashCmd> out;
  for (const auto& c : slashCmds()) {
    if (c.name.compare(0, word.size(), word) == 0 && c.name.size() >= word.size()) {
      out.push_back(c);
    }
  }
  return out;
}

// True for an exact name in the table, and for two aliases that handleSlash accepts but the table
// does not list. The skill code asks this to keep those names for the built-in commands.
bool isBuiltinCommand(std::string_view name) {
  if (name == "/?" || name == "/exit") return true;
  for (const auto& c : slashCmds()) {
    if (c.name == name) return true;
  }
  return false;
}

// Longest text that all entries begin with. It starts as the first name and loses characters at
// the end until each other name fits: "/resume" and "/review" leave "/re". The loop is sure to
// stop, as an empty prefix matches every name.
std::string commonSlashPrefix(const std::vector<slashCmd>& entries) {
  if (entries.empty()) return "";
  std::string prefix = entries[0].name;
  for (size_t i = 1; i < entries.size(); ++i) {
    while (entries[i].name.compare(0, prefix.size(), prefix) != 0) prefix.pop_back();
  }
  return prefix;
}

std::string slashHelpText() {
  std::string out;
  std::string group;
  bool first = true;
  for (const auto& c : slashCmds()) {
    // A heading is printed whenever the section differs from the last one, with a blank line
    // before each heading but the first. If a section's entries were split up in the table, its
    // heading would appear twice.
    if (c.group != group) {
      if (!first) out += "\n";
      first = false;
      group = c.group;
      out += Text(group) + "\n";
    }
    // Names are padded to 12 columns, exactly the length of "/permissions"; a longer one would
    // push its description out of line.
    out += Sprintf("  %-12s %s\n", c.name, Text(c.desc));
  }
  out += Text(kInputHelp);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The ID joins the current time in milliseconds and random hex digits, so two sessions started in
// the same millisecond still differ. If no random bytes can be had, zeros fill in and the time
// alone tells IDs apart.
std::string newChatSessionID() {
  Result<std::string> hex = ReadRandomHex(4);
  std::string digits = hex.ok() ? *hex : "00000000";
  return Sprintf("chat_%d_%s", Time::Now().UnixMilli(), digits);
}

// Ignores case and surrounding blanks, so " Full " gives "full". It changes no state, which lets
// the caller keep its current mode on an error.
Result<std::string> ParsePermissionMode(std::string_view text) {
  std::string m = ToLower(TrimSpace(text));
  if (m == "confirm" || m == "full" || m == "readonly") return m;
  return Errorf("unknown permission mode %q (want confirm, full or readonly)", std::string(text));
}

std::string model::describeWorkspace() const {
  // The launch folder wins; the agent's workspace for this session is used only when there is
  // none. With neither, the path is empty.
  std::string dir = !workdir.empty() ? workdir : (ag ? ag->SessionWorkspace(sessionID) : "");
  std::string out = "workspace: " + dir + "\n";
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  // A folder that cannot be read is shown the same way as an empty one.
  if (!entries.ok() || entries->empty()) return out + Text("(empty)");
  for (const auto& e : *entries) {
    if (e.IsDir()) {
      // Looks one level down just to count. A subfolder that cannot be read is listed with 0
      // entries.
      Result<std::vector<DirEntry>> inner = ReadDir(filepath::Join(dir, e.name));
      int n = inner.ok() ? static_cast<int>(inner->size()) : 0;
      out += Sprintf(Text("  %s/  (%d entries)\n"), e.name, n);
    } else {
      out += "  " + e.name + "\n";
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// With no argument it explains the modes and changes nothing. Words after the first are ignored.
void model::handlePermissions(const std::vector<std::string>& args) {
  if (args.empty()) {
    appendTurn("system",
               Sprintf(Text("permission mode: %s\n  confirm   read-only tools run, everything else "
                            "asks first\n  full      run every tool without asking\n  readonly  "
                            "read-only tools run, everything else is refused"),
                       permission));
    return;
  }
  Result<std::string> mode = ParsePermissionMode(args[0]);
  if (!mode.ok()) {
    appendTurn("system", mode.err().Message());
    return;
  }
  permission = *mode;
  // The model's copy is what gets displayed and the agent's is the one it works with, so both are
  // set together. Without an agent only the model's copy changes.
  if (ag) ag->SetPermissionMode(permission);
  std::string note = Sprintf(Text("permission mode set to %s"), permission);
  if (inflight) note += Text(" (applies from your next message)");
  appendTurn("system", note);
}

// The first value says whether the line was taken as a command, the second is work for the event
// loop or null. An unknown command also returns true, after a message. Skills and plugins are not
// looked up here, so a line naming one has to go through sendWithSkill first or it is answered as
// unknown.
std::pair<bool, Cmd> model::handleSlash(const std::string& text) {
  if (text.empty() || text[0] != '/') return {false, nullptr};
  std::vector<std::string> words = Words(text);
  if (words.empty()) return {false, nullptr};
  // A reference into words, which therefore has to stay unchanged until the function ends.
  const std::string& cmd = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (cmd == "/help" || cmd == "/?") {
    appendTurn("help", slashHelpText());
    return {true, nullptr};
  }
  if (cmd == "/quit" || cmd == "/exit") return {true, termui::Quit()};
  if (cmd == "/clear") {
    // Refused while a turn runs, because the steps below drop the indexes and pending tools that
    // belong to it.
    if (inflight) {
      appendTurn("system", Text("cannot /clear during a turn"));
      return {true, nullptr};
    }
    edit.reset();
    history.clear();
    agentIdx = reasoningIdx = -1;
    pendingTools.clear();
    // The caches hold output rendered from the old history, so they are dropped before the
    // viewport is drawn again.
    resetRenderCaches();
    viewport.SetContent("");
    refreshViewport();
    return {true, nullptr};
  }
  if (cmd == "/diff") {
    // Without a working folder there is nowhere to run git, so the diff is described from what the
    // model has. Otherwise the work is handed back as a command.
    if (workdir.empty()) {
      appendTurn("system", describeDiff());
      return {true, nullptr};
    }
    return {true, gitDiffCmd(workdir)};
  }
  if (cmd == "/notify") return {true, handleNotify(args)};
  if (cmd == "/keys") {
    if (!args.empty() && args[0] == "reload") {
      reloadKeys();
    } else {
      appendTurn("system", describeKeys());
    }
    return {true, nullptr};
  }
  if (cmd == "/mouse") return {true, handleMouse(args)};
  if (cmd == "/workspace") {
    appendTurn("system", describeWorkspace());
    return {true, nullptr};
  }
  if (cmd == "/copy") return {true, handleCopy(args)};
  if (cmd == "/raw") return {true, enterRaw()};
  if (cmd == "/ps") {
    appendTurn("system", describeBgTasks());
    return {true, nullptr};
  }
  if (cmd == "/stop") {
    handleStop(args);
    return {true, nullptr};
  }
  if (cmd == "/vim") {
    toggleVim();
    return {true, nullptr};
  }
  if (cmd == "/new") {
    // refuseWhileInflight returns true when it has turned the command down, so a new session
    // starts only between turns.
    if (!refuseWhileInflight("/new")) startNewSession();
    return {true, nullptr};
  }
  if (cmd == "/fork") return {true, handleFork()};
  if (cmd == "/resume") return {true, handleResume(args)};
  if (cmd == "/init") {
    handleInit();
    return {true, nullptr};
  }
  if (cmd == "/compact") return {true, handleCompact()};
  if (cmd == "/status") return {true, handleStatus()};
  if (cmd == "/mention") return {true, handleMention()};
  if (cmd == "/recap") {
    handleRecap();
    return {true, nullptr};
  }
  if (cmd == "/usage") return {true, handleUsage()};
  if (cmd == "/model") return {true, handleModel(args)};
  if (cmd == "/rename") {
    // Cut from the original text and not joined from args, which keeps the spacing inside a title:
    // "/rename a  b" gives "a  b". The text begins with cmd, since its first character is the
    // slash, so the length of cmd is the right offset.
    std::string rest(TrimSpace(std::string_view(text).substr(cmd.size())));
    return {true, handleRename(rest)};
  }
  if (cmd == "/archive") return {true, handleArchive(sessionID, true)};
  if (cmd == "/delete") {
    confirmDelete(sessionID, true);
    return {true, nullptr};
  }
  if (cmd == "/mcp") return {true, handleMCP(args)};
  if (cmd == "/skills") {
    // The popup's entries are loaded again with the list.
    skillsLoaded = false;
    // With an argument only handleSkills runs. The cleared flag still makes the next
    // ensureSkillsLoaded fetch the popup's entries anew.
    if (!args.empty()) return {true, handleSkills(args)};
    Cmd list = handleSkillsBrowser();
    Cmd menu = ensureSkillsLoaded();
    // menu is null when a load is already under way or there is nothing to load from; the list
    // command then goes back alone.
    return {true, menu ? termui::Batch({list, menu}) : list};
  }
  if (cmd == "/plugins" || cmd == "/plugin") return {true, handlePlugins()};
  if (cmd == "/plan") {
    handlePlan(args);
    return {true, nullptr};
  }
  if (cmd == "/export") {
    handleExport(args);
    return {true, nullptr};
  }
  if (cmd == "/permissions") {
    handlePermissions(args);
    return {true, nullptr};
  }
  // Has to stay below all the branches above: isBuiltinCommand is true for each name in the table,
  // so a branch placed after this one would never be reached for them. The two plural names are
  // not in the table and are listed here to get the same answer.
  if (isBuiltinCommand(cmd) || cmd == "/projects" || cmd == "/workflows") {
    appendTurn("system", Sprintf(Text("%s is not available in this build yet"), cmd));
    return {true, nullptr};
  }
  appendTurn("system", "unknown command: " + cmd + " (try /help)");
  return {true, nullptr};
}

}  // namespace quelt::tui
