// The chat's state (`model`) and its messages. Only Init, Update and View touch the state; they
// run on the program's one update loop. Everything else reaches it as a message.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/events/events.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "frontend/tui/editdiff.h"
#include "frontend/tui/keys.h"
#include "frontend/tui/markdown.h"
#include "frontend/tui/tui.h"
#include "localization/localization.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "protocol/workspace_records.h"
#include "termui/msg.h"
#include "termui/program.h"
#include "termui/style.h"
#include "termui/textarea.h"
#include "termui/viewport.h"
#include "tools/background_tasks.h"

namespace quelt::tui {

using localization::Text;
using termui::Cmd;
using termui::Msg;
using Event = protocol::Event;
using EventPtr = agent::EventPtr;

// One transcript entry.
struct turn {
  std::string role;
  std::string content;
  std::string detail;
  std::vector<std::string> attachments;
  std::shared_ptr<editDiff> diff;
};

// The 27 named styles.
struct styles {
  termui::Style you, userBlock, bullet, sep, errLabel, toolOk, toolErr, approvalTitle, ask,
      askTitle, reasoning, activity, activityLabel, flat, welcome, panel, approvalCmd, browse,
      browseSel, browseTab, inputBox, toolName, reasoningHead, infoModel, accent, selected, key;
};
styles defaultStyles();
std::pair<termui::TextareaStyle, termui::TextareaStyle> textareaStyles();
termui::ColorProfile colorProfile(const std::function<std::string(const std::string&)>& getenv,
                                  termui::ColorProfile detected);
void applyColorProfile();

// --- Messages -----------------------------------------------------------------------------------
struct streamEventMsg {
  EventPtr ev;
};
struct streamDoneMsg {};
// The subscription overflowed and was made again: events may be lost.
struct streamOverflowMsg {};
struct requestResultMsg {
  std::string kind;
  EventPtr ev;
  Error err;
  std::any ctx;
};
struct clockTickMsg {};
struct delayedQuitMsg {};
struct busyRetryMsg {};
struct stopWatchMsg {
  std::string runID;
  int attempt = 0;
};
struct approvalRequestMsg {
  std::string toolName;
  std::string args;
  Chan<bool> reply{1};
  Context done;
  bool hasDone = false;
  std::string batchID;
  int batchSize = 0;
};
struct askUserReply {
  std::optional<std::map<std::string, std::string>> answers;
  Error err;
};
struct askUserRequestMsg {
  std::vector<protocol::AskUserQuestion> questions;
  Chan<askUserReply> reply{1};
  Context done;
  bool hasDone = false;
};
// The open question set.
struct askState {
  std::shared_ptr<askUserRequestMsg> req;
  int qIdx = 0;
  int cursor = 0;
  std::set<int> selected;
  std::string otherText;
  bool otherMode = false;
  std::string draft;
  std::map<std::string, std::string> answers;
  // The multi-select answer: the ticked labels and the free answer as a JSON array.
  std::optional<std::string> multiAnswer() const;
};
inline const Error& errAskUserDismissed =
    *new Error(NewError("the user dismissed the question without answering"));
struct queuedMsg {
  std::string text;
  std::vector<protocol::Attachment> atts;
  bool echoed = false;
  bool goal = false;
  bool waitRetry = false;
  std::string perm;
};

// The error of a request answered with an error event.
class requestError : public ErrorBase {
 public:
  requestError(std::string code, std::string message)
      : code(std::move(code)), message(std::move(message)) {}
  std::string Message() const override { return message; }
  std::string code;
  std::string message;
};

// --- Operation ids and submissions
// -----------------------------------------------------------------
using submitFunc = std::function<Error(std::unique_ptr<protocol::Op>)>;
std::string newOpIDToken();
std::string newOpID(std::string_view prefix);
struct turnOptions {
  std::string permission;
  std::string model;
  std::string effort;
  std::string collabMode;
  bool goalMode = false;
  std::vector<protocol::Attachment> attachments;
  std::optional<int64_t> editFromEnd;
  std::string workspace;
  bool requireExisting = false;
  std::vector<protocol::CapabilitySelection> capabilities;
};
submitFunc agentSubmit(const std::shared_ptr<agent::Agent>& ag);
std::pair<std::string, Error> submitUserTurn(const submitFunc& submit, const std::string& session,
                                             const std::string& text, const turnOptions& o);
std::pair<std::string, Error> submitSteer(
    const submitFunc& submit, const std::string& session, const std::string& text,
    const std::vector<protocol::Attachment>& atts,
    const std::vector<protocol::CapabilitySelection>& caps = {});
Error submitInterrupt(const submitFunc& submit, const std::string& session,
                      const std::string& run_id);
Cmd requestCmdTimeout(std::shared_ptr<agent::Agent> ag, std::string kind,
                      std::shared_ptr<protocol::Op> op, std::any extra,
                      std::chrono::nanoseconds timeout);

// --- Text helpers
// ----------------------------------------------------------------------------------
std::string oneLine(std::string_view s);
std::string truncate(std::string_view s, int n);
std::string tailBytes(std::string_view s, size_t n);
std::pair<std::vector<std::string>, int> lastLines(std::string_view s, int n);
std::string bulleted(std::string_view prefix, std::string_view body);
std::string formatToolCall(std::string_view name, std::string_view args);
std::string formatToolResult(std::string_view result, bool is_error);
std::string formatElapsed(std::chrono::nanoseconds d);
std::string shortPath(std::string_view p, std::string_view home);
std::string truncateLeft(std::string_view s, int w);
std::string errorHint(std::string_view code);
int inputRows(std::string_view text, int width);
std::string padRight(std::string_view s, int n);
// The words of s: the runs between white space.
std::vector<std::string> Words(std::string_view s);

// --- Slash commands
// --------------------------------------------------------------------------------
struct slashCmd {
  std::string name;
  std::string desc;
  bool skill = false;
  bool plugin = false;
  std::string group;
};
const std::vector<slashCmd>& slashCmds();
std::vector<slashCmd> matchSlash(std::string_view input);
bool isBuiltinCommand(std::string_view name);
std::string commonSlashPrefix(const std::vector<slashCmd>& entries);
std::string slashHelpText();

// The git diff of a folder.
struct gitDiffMsg {
  std::string dir;
  std::string diff;
  std::string status;
  Error err;
};
inline const Error& errNotGitRepo = *new Error(NewError("not a git repository"));
Cmd gitDiffCmd(const std::string& dir);
std::vector<std::string> untrackedFiles(std::string_view status);
std::string renderGitDiff(std::string_view diff, const std::vector<std::string>& untracked,
                          int width);
std::string editedFilesLine(const std::vector<protocol::EditedFile>& files);
std::string humanBytes(int64_t n);

// tui_settings.json.
struct notifySettings {
  bool Enabled = true;
  std::string Method = "auto";
  std::string When = "unfocused";
};
struct tuiSettings {
  notifySettings Notifications;
  std::optional<bool> Mouse;
};
struct notifyTestMsg {};
// The settings of path: defaults for a missing file, defaults and the error otherwise.
std::pair<tuiSettings, Error> loadTUISettings(const std::string& path, const std::string& home);
// Sets one key of the file, keeping its other keys; an unreadable file is replaced.
Error saveSetting(const std::string& path, const std::string& key, const json::Value& value);
// The bytes that raise a notification by method.
std::string notifySequence(const std::string& method, const std::string& text);

// --- Composer: history, search, file mentions and attachments -------------------------------
constexpr size_t maxInputHistory = 1000;
constexpr size_t maxIndexedFiles = 50000;
constexpr size_t maxFileMatches = 8;
struct searchState {
  std::string query;
  int match = -1;
  std::string draft;
};
struct editState {
  int fromEnd = 0;
  size_t historyIdx = 0;
  std::string draft;
};
struct fileIndexMsg {
  std::string root;
  std::vector<std::string> files;
};
std::vector<std::string> loadInputHistory(const std::string& path);
// The session worktrees of tui_worktrees.json (session id to folder); a missing or unreadable
// file gives none, and values that are not text are skipped.
std::map<std::string, std::string> loadWorktrees(const std::string& path);
// Appends one remembered line to the history file; failures are silent.
void appendInputHistory(const std::string& path, const std::string& text);
void walkFiles(const std::string& dir, std::vector<std::string>& out, bool absolute);
Cmd indexFilesCmd(std::string workdir, std::vector<std::string> extra);
std::pair<std::string, bool> currentAtToken(std::string_view value);
std::vector<std::string> matchFilesAs(
    const std::vector<std::string>& paths, std::string_view query,
    const std::function<std::string(const std::string&)>& display);
protocol::Attachment attachmentFor(const std::string& path);
std::vector<protocol::Attachment> atAttachments(std::string_view text, const std::string& workdir,
                                                const std::string& home);

// --- External editor, shell lines and the clipboard -----------------------------------------
struct editorDoneMsg {
  std::string path;
  Error err;
};
struct shellDoneMsg {
  std::string command;
  std::string output;
  int code = 0;
  Error err;
};
struct pastedImageMsg {
  std::string path;
  Error err;
};
struct pastedTextMsg {
  std::string text;
  Error err;
};
inline const Error& errNoClipboardImage = *new Error(NewError("no image in the clipboard"));
// The clipboard programs found on the search path (wl-copy/wl-paste under Wayland, else xclip
// or xsel); the environment is passed in so tests can point it anywhere.
Error writeSystemClipboard(const std::string& text);
Result<std::string> readSystemClipboardText();
// Writes the clipboard's PNG image to path; errNoClipboardImage when it offers none.
Error readSystemClipboardImage(const std::string& path);
Cmd pasteImageCmd(std::string folder);
Cmd pasteTextCmd();
// The file name of a pasted image taken at t.
std::string pasteFileName(Time t);
// The editor's command line: VISUAL, EDITOR or vi, split at blanks, the file appended.
std::vector<std::string> editorArgv(const std::function<std::string(const std::string&)>& getenv,
                                    const std::string& file);
// Makes the editor's temporary file holding text: exclusive, owner-only; removed on failure.
Result<std::string> writeEditorFile(const std::string& dir, const std::string& text);

// --- Work modes, effort and the shortcut panel ------------------------------------------------
struct workMode {
  const char* permission;
  bool plan;
};
const std::vector<workMode>& workModes();
std::string modelSummary(const protocol::CatalogModel& cm);

// --- Background tasks -----------------------------------------------------------------------
struct bgEventMsg {
  std::shared_ptr<const protocol::Event> ev;
  Chan<std::shared_ptr<const protocol::Event>> ch;
};
Cmd waitForBgEvent(Chan<std::shared_ptr<const protocol::Event>> ch);
// "45s", "2m5s", "1h0m3s".
std::string bgAge(std::chrono::nanoseconds d);

// --- Vim keys -----------------------------------------------------------------------------------
struct vimState {
  bool insert = true;
  std::string pending;
  std::string reg;
  bool regLine = false;
  std::vector<std::string> undo;
};
int wordForward(const std::u32string& t, int pos);
int wordBack(const std::u32string& t, int pos);
int wordEnd(const std::u32string& t, int pos, bool stay);
std::pair<std::pair<int, int>, bool> vimMotionRange(const std::u32string& t, int pos, char32_t m,
                                                    bool change);

// --- Copy and export --------------------------------------------------------------------------
// line with every occurrence of the lower-cased query drawn in style.
std::string highlight(const std::string& line, const std::string& query,
                      const termui::Style& style);
std::string transcriptMarkdown(const std::vector<turn>& history, const std::string& sessionID,
                               const std::string& modelLabel, Time now);

// --- The list picker --------------------------------------------------------------------------
class model;
struct pickerItem {
  std::string label;
  std::string detail;
  std::string value;
};
struct pickerState {
  std::string title;
  std::vector<pickerItem> items;
  int cursor = 0;
  std::function<Cmd(model&, const pickerItem&)> onPick;
  std::function<std::pair<bool, Cmd>(model&, const pickerItem&, const std::string&)> onKey;
  std::string hint;
  std::string subtitle;
  bool search = false;
  std::string query;
  bool searchable() const { return items.size() > 9 || search; }
  std::vector<int> shown() const;
};
constexpr int maxPickerVisible = 10;

// The context of a rename, archive or delete request.
struct sessionAction {
  std::string id;
  bool current = false;
  std::string title;
};

// The wanted-session text that asks for the latest session instead of an id.
extern const std::string latestSessionMarker;
bool isSystemReminder(std::string_view text);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string relativeTime(Time t, Time now);
std::string sessionLabel(const protocol::Session& s);
std::string sessionDetail(const protocol::Session& s, Time now);
std::optional<protocol::Session> mostRecent(const std::vector<protocol::Session>& newestFirst);
std::vector<turn> historyTurns(const std::vector<json::RawMessage>& messages);

std::string recapPrompt();
int contextPercent(const protocol::Usage& u);
std::string usageBar(int left);
std::string compactTokens(int64_t n);
std::string groupDigits(int64_t n);
std::string permissionLabel(const std::string& mode);
std::string describeUsage(const std::optional<protocol::Usage>& current,
                          const protocol::Session& s);

// --- Skill and plugin entries ------------------------------------------------------------------
struct skillsMenuMsg {
  std::vector<slashCmd> skills;
  Error err;
};
// The plugin entries of the popup, sorted by id.
std::vector<slashCmd> pluginCommands(const std::vector<PluginEntry>& plugins);
Cmd loadSkillsCmd(std::shared_ptr<agent::Agent> ag,
                  std::function<Result<std::vector<std::string>>()> names,
                  std::function<Result<std::vector<PluginEntry>>()> plugins);

// --- The capability browser -------------------------------------------------------------------
// The name a capability is shown under: the Chinese name in a Chinese system, else the first
// non-blank of name, Chinese name and fallback.
std::string displayName(std::string_view name, std::string_view nameCN, std::string_view fallback);
bool chineseUI();
struct browseAction {
  std::string label;
  std::string hint;
  std::function<Cmd(model&)> run;
};
struct browseItem {
  std::string marker, name, status, detail;
  std::string insert;
  std::string about;
  std::vector<std::pair<std::string, std::string>> info;
  uint64_t tab = 0;  // bit i: shown on tab i; 0: on every tab
  std::function<Cmd(model&)> run;
  std::vector<browseAction> actions;
  std::vector<std::string> preview;
};
struct browserState {
  int kind = 0;  // 0 plugins, 1 skills, 2 MCP servers, 3 workflows
  std::string title;
  std::vector<std::string> summary;
  std::vector<std::string> tabs;
  int tab = 0;
  std::string query;
  std::vector<browseItem> items;
  int cursor = 0;
  std::optional<int> details;  // index into items of the item whose details are open
  int action = 0;
  std::string note;
  // Indexes into items of what the current tab and query show, in display order.
  std::vector<int> visible() const;
};
struct pluginsMsg {
  std::vector<PluginEntry> plugins;
  std::vector<protocol::MCPServer> servers;
  Error err;
};
struct skillsBrowseMsg {
  std::vector<protocol::SkillInfo> skills;
  std::vector<SkillLabel> labels;
  Error err;
};
browserState pluginBrowser(const std::vector<PluginEntry>& plugins,
                           const std::vector<protocol::MCPServer>& servers,
                           const std::string& profile);
browserState skillBrowser(const std::vector<protocol::SkillInfo>& skills,
                          const std::vector<SkillLabel>& labels,
                          const std::set<std::string>& selectable,
                          const std::map<std::string, std::string>& pluginNames);
browserState mcpBrowser(const std::vector<protocol::MCPServer>& servers);
// The agent's MCP servers; empty without an agent or on any failure.
std::vector<protocol::MCPServer> listMCP(const std::shared_ptr<agent::Agent>& ag);

// --- Where a session works ------------------------------------------------------------------
struct projectRef {
  std::string id;
  std::string title;
  std::vector<std::string> extra;     // the additional folders that exist, resolved
  std::vector<std::string> declared;  // the additional folders as stored
};
struct sessionPlace {
  std::string workdir;
  std::string override;  // sent with every turn as the workspace override; empty: the session's own
  std::shared_ptr<const projectRef> project;
  std::string note;
};
inline const Error& errProjectMissing = *new Error(
    NewError("this session's project no longer exists; rebind it in the Quelt desktop app"));
inline const Error& errProjectConflict = *new Error(NewError(
    "this session is bound to more than one project; fix the binding in the Quelt desktop app"));
// path cleaned, absolute, links evaluated, and a folder.
Result<std::string> projectFolder(std::string_view path);
std::vector<std::string> existingFolders(const std::vector<std::string>& paths);
std::vector<std::string> extraFolders(const std::shared_ptr<const projectRef>& p);

// The context of a message request that resumes a session.
struct resumeTarget {
  protocol::Session session;
  sessionPlace place;
};
// The notice that stands for an automatic message of a stored transcript, if it is one.
std::pair<std::string, bool> goalNotice(std::string_view text);
// A stored user message without its workflow reference block, and the workflow's name (empty
// without a block).
std::pair<std::string, std::string> splitWorkflowReference(std::string_view text);

// The chat state.
class model : public termui::Model {
 public:
  model(std::shared_ptr<agent::Agent> ag, std::string session_id, std::string model_name,
        std::string permission);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::optional<termui::CursorPos> Cursor() override;

  // --- set up by Run ---
  std::shared_ptr<agent::Agent> ag;
  submitFunc submit;
  std::string sessionID;
  std::string modelName;
  std::string modelOverride;
  std::string permission;
  std::string launchDir;
  std::string workdir;
  std::string home;  // the user's home folder, for shortPath
  std::string version;
  std::string account;
  Options opts;
  std::function<void(std::string_view)> notify;
  const Clock* clock = &RealClock();
  std::shared_ptr<ProjectStore> projects;
  bool mouse = true;
  keyMap keys = defaultKeys();
  std::string keysPath;
  void applyKeys(const loadedKeys& k);
  std::string describeKeys() const;
  void reloadKeys();
  notifySettings notifyCfg;
  std::string settingsPath;
  std::string termProgram;
  struct startupState {
    std::string resume;
    bool latest = false;
    std::string model;
    std::string prompt;
    bool resuming = false;
    bool sent = false;
  } startup;

  // --- work mode, effort ---
  std::string collabMode = "default";
  std::optional<std::vector<protocol::CatalogModel>> catalog;
  std::string effort, effortOverride;
  bool helpOpen = false;
  void cycleMode();
  Cmd stepEffort(int dir);
  std::string renderShortcuts(int w) const;
  Cmd onRequestResult(const requestResultMsg& r);
  Cmd handleModel(const std::vector<std::string>& args);
  void onModelCatalog(const Event* ev);
  void openEffortPicker(const protocol::CatalogModel& cm);
  void setModel(const std::string& id, const std::string& eff);

  // --- composer ---
  std::string histPath;
  std::vector<std::string> inputHist;
  int histIdx = -1;
  std::string histDraft;
  std::optional<searchState> search;
  std::optional<editState> edit;
  std::vector<std::string> files;
  bool indexing = false;
  std::vector<std::string> fileMatches;
  int fileCursor = 0;
  bool mentionPending = false;
  std::vector<protocol::Attachment> attachments;
  std::vector<std::string> extraFolders;
  void rememberInput(const std::string& text);
  bool historyStep(int dir);
  void openSearch();
  void updateSearch(int before);
  void handleSearchKey(const termui::KeyMsg& k);
  std::string renderSearch(int w) const;
  bool beginEdit(int fromEnd);
  void cancelEdit();
  std::string displayPath(const std::string& path) const;
  Cmd updateFilePopup();
  void onFileIndex(const fileIndexMsg& m);
  void acceptFileMatch();
  std::string renderFilePopup() const;
  bool overlayOpen() const;

  // --- outside the program ---
  std::function<void()> shellCancel;
  std::optional<Time> shellStarted;
  std::vector<std::string> shellContext;
  std::string pasteDir;
  std::function<std::string(const std::string&)> getenv;
  Cmd openEditor();
  void onEditorDone(const editorDoneMsg& m);
  Cmd runShell(const std::string& line);
  void onShellDone(const shellDoneMsg& m);
  std::string withShellContext(const std::string& text);
  void onPastedImage(const pastedImageMsg& m, Cmd& out);

  // --- picker ---
  std::optional<pickerState> picker;
  void openPicker(std::string title, std::vector<pickerItem> items, int cursor,
                  std::function<Cmd(model&, const pickerItem&)> onPick);
  Cmd handlePickerKey(const termui::KeyMsg& k);
  Cmd pick(int idx);
  void closePicker();
  std::string renderPicker(int w) const;

  // --- session actions and small commands ---
  std::string sessionTitle;
  std::map<std::string, std::string> titles;
  Cmd request(const std::string& kind, std::shared_ptr<protocol::Op> op, std::any ctx = {});
  bool refuseWhileInflight(const std::string& cmd);
  void switchSession(const std::string& id);
  void startNewSession();
  Cmd handleFork();
  Cmd onForked(const requestResultMsg& r);
  Cmd handleRename(const std::string& title);
  Cmd handleArchive(const std::string& id, bool current);
  void confirmDelete(const std::string& id, bool current);
  void rememberTitles(const std::vector<protocol::Session>& sessions);
  Cmd listSessionsFor(const std::string& wanted);
  Cmd handleResume(const std::vector<std::string>& args);
  Cmd onSessionList(const Event* ev, const std::string& wanted);
  Cmd loadSession(const protocol::Session& s);
  void onSessionMessages(const Event* ev, const resumeTarget& target);
  Cmd recoverRun();
  void startupResumed(bool ok);
  bool compacting = false;
  std::optional<Time> compactStarted;
  void handleInit();
  Cmd handleCompact();
  void onCompacted(const Event* ev);
  Cmd handleStatus();
  Cmd handleMention();
  void openMentionPicker();
  void handleRecap();
  Cmd handleUsage();
  void onStatus(const Event* ev);
  void onUsage(const Event* ev);
  std::string describeStatusWith(const std::optional<protocol::Session>& s) const;
  void onSessionAction(const std::string& kind, const sessionAction& a);
  Cmd handleMCP(const std::vector<std::string>& args);
  void onMCP(const Event* ev, bool listing);
  Cmd handleSkills(const std::vector<std::string>& args);
  void onSkills(const Event* ev);
  void handlePlan(const std::vector<std::string>& args);

  // --- proposed plans ---
  std::pair<std::string, bool> latestPlan() const;
  void offerPlan();
  void implementPlan(const std::string& plan, const std::string& dir);

  // --- skill and plugin entries ---
  std::vector<slashCmd> skillMenu;
  bool skillsLoaded = false, skillsLoading = false;
  std::function<Result<std::vector<std::string>>()> skillNames;
  std::function<Result<std::vector<PluginEntry>>()> plugins;
  std::vector<protocol::CapabilitySelection> nextCaps;
  std::string nextCapLabel;
  Cmd ensureSkillsCmd();
  Cmd ensureSkillsLoaded();
  void onSkillsMenu(const skillsMenuMsg& m);
  std::vector<slashCmd> matchCommands(std::string_view input) const;
  // (name without "/", request, found)
  std::tuple<std::string, std::string, bool> leadingSkill(std::string_view text) const;
  std::pair<std::string, bool> uniqueSkillMatch(std::string_view text) const;
  bool sendWithSkill(const std::string& text);
  bool isPlugin(std::string_view name) const;

  // --- capability browser ---
  std::optional<browserState> browser;
  std::set<std::string> browseSelectable;
  std::function<Result<std::vector<PluginEntry>>()> installedPlugins;
  std::function<Result<std::vector<SkillLabel>>()> skillLabels;
  Cmd handlePlugins();
  Cmd handleSkillsBrowser();
  void onPlugins(const pluginsMsg& m);
  void onSkillsBrowse(const skillsBrowseMsg& m);
  std::map<std::string, std::string> pluginNames() const;
  void openBrowser(browserState b);
  void closeBrowser();
  Cmd handleBrowserKey(const termui::KeyMsg& k);
  void insertCapability(const std::string& text);
  std::string renderBrowser(int w) const;
  std::string renderBrowseDetails(int w) const;

  // --- place and projects ---
  std::string override;
  std::shared_ptr<const projectRef> project;
  std::map<std::string, std::string> worktrees;
  std::string worktreesPath;
  sessionPlace launchPlace() const;
  void applyPlace(const sessionPlace& p);
  Result<sessionPlace> placeFor(const protocol::Session& s);
  Result<std::optional<Project>> localProjectFor(const std::string& id);
  std::string sessionDir(const std::string& id) const;
  Cmd bindProjectCmd(const std::string& id, std::shared_ptr<const projectRef> ref);
  // A recorded worktree's place and whether it is usable; a gone one carries only its note.
  std::pair<sessionPlace, bool> worktreePlace(const std::string& id) const;
  std::string placeLine() const;

  // --- background tasks ---
  int bgRunning = 0;
  std::map<std::string, std::string> bgAnnounced;
  // The registry's task list and stop, set from the agent; tests point them elsewhere.
  std::function<std::vector<tools::BackgroundTaskInfo>()> listBgTasks;
  std::function<Result<tools::BackgroundTaskInfo>(const std::string&)> stopBgTask;
  std::vector<tools::BackgroundTaskInfo> sessionBgTasks() const;
  void onBgEvent(const Event* ev);
  std::string describeBgTasks() const;
  void handleStop(const std::vector<std::string>& args);

  // --- Vim keys ---
  std::optional<vimState> vim;
  void toggleVim();
  std::string vimLabel() const;
  bool handleVimKey(const termui::KeyMsg& k);
  void vimCommand(char32_t c);
  void vimRangeOp(char32_t op, const std::u32string& t, int from, int to);
  void vimLineOp(char32_t op, const std::u32string& t, int pos);
  void vimPut(const std::u32string& t, int pos, bool before);
  void vimVertical(bool down);
  std::pair<std::u32string, int> vimBuffer() const;
  void vimMove(const std::u32string& t, int index);
  void vimSet(const std::u32string& t, int index);
  void vimSnapshot();
  void vimEdit(const std::u32string& t, int index);

  // --- raw view and find ---
  struct findState {
    std::string query;
    std::vector<int> matches;
    int cur = -1;
  };
  bool raw = false;
  std::optional<findState> find;
  Cmd enterRaw();
  Cmd leaveRawForPanel();
  std::string rawView() const;
  void handleFindKey(const termui::KeyMsg& k);
  std::string viewportContent();
  void scrollToFind();
  std::string renderFind(int w) const;

  // --- copy and export ---
  Cmd handleCopy(const std::vector<std::string>& args);
  void handleExport(const std::vector<std::string>& args);

  // --- screen ---
  int width = 0, height = 0;
  bool ready = false;
  bool quitting = false;
  bool focused = true, focusKnown = false;
  bool escArmed = false;
  std::vector<Cmd> pendingCmds;

  // --- transcript ---
  std::vector<turn> history;
  termui::Viewport viewport;
  bool showReasoning = false;
  // Rendered entries by index, as lines, with what they were drawn from.
  struct rendered {
    std::string role, content, detail;
    int flags = 0;  // entryFlags
    int width = 0;
    termui::LineBlock lines;
  };
  std::vector<rendered> entryCache;
  markdown md;
  // Forgets every rendering (the transcript was cut, cleared or renumbered).
  void resetRenderCaches() {
    entryCache.clear();
    md.cache.clear();
  }

  // --- running turn ---
  bool inflight = false;
  std::string currentOpID;
  int agentIdx = -1, reasoningIdx = -1;
  std::map<std::string, int> pendingTools;
  std::map<std::string, int> subagentIdx;
  int turnCount = 0;
  std::optional<Time> turnStarted;
  std::optional<protocol::Usage> contextUsage;
  std::string agentStatus, agentStatusKind;
  std::string taskSummary;
  std::vector<queuedMsg> queued;
  std::map<std::string, std::string> pendingSteers;
  bool turnRejected = false;
  int busyRetries = 0;
  std::optional<queuedMsg> lastSent;
  std::string nextPermission;

  // --- layout ---
  int spinFrame = 0;
  int workspaceFiles = 0;
  bool popupActive = false;
  std::vector<slashCmd> popupCmds;
  int popupCursor = 0, popupTop = 0;
  std::string flash;
  std::optional<Time> flashUntil;
  styles st;
  termui::Textarea textarea;

  // --- approvals ---
  std::vector<std::shared_ptr<approvalRequestMsg>> approvals;
  int approvalCursor = 0;
  std::optional<Time> panelShown;
  std::set<std::string> allowed;
  std::set<std::string> allowedBatches;

  std::optional<askState> ask;
  std::vector<protocol::EditedFile> editedFiles;
  void recordEditedFiles(const std::vector<protocol::EditedFile>& files);
  std::string describeDiff() const;
  void onGitDiff(const gitDiffMsg& m);

  void attention(const std::string& text, std::chrono::nanoseconds waited);
  void sendNotification(const std::string& text);
  Cmd handleNotify(const std::vector<std::string>& args);
  std::string describeNotify() const;
  Cmd handleMouse(const std::vector<std::string>& args);

  // --- operations (public for the tests that drive them) ---
  void handleAgentEvent(const Event& ev);
  Cmd endTurn(const protocol::EventTurnComplete& ev);
  void settlePendingTools();
  void noteTurnOutcome(const std::string& outcome);
  Cmd send();
  void resendEdit(const std::string& text, const std::vector<protocol::Attachment>& atts);
  std::optional<int64_t> pendingEdit;
  void startTurnWith(const std::string& text, bool goal,
                     const std::vector<protocol::Attachment>& atts);
  void submitTurnWith(const std::string& text, bool goal,
                      const std::vector<protocol::Attachment>& atts);
  void steer(const std::string& text, const std::vector<protocol::Attachment>& atts);
  void queueMessage();
  bool unqueueLast();
  void flushQueued();
  void requeueBusy();
  std::string renderQueue() const;
  Cmd interruptTurn();
  Cmd onStopWatchTick(const stopWatchMsg& m);
  Cmd onStopWatchResult(const requestResultMsg& r);
  Cmd handleEsc();
  std::pair<bool, Cmd> handleSlash(const std::string& text);
  void handlePermissions(const std::vector<std::string>& args);
  std::string describeWorkspace() const;
  void appendTurn(std::string role, std::string content);
  void relayout();
  void refreshViewport();
  void growInput();
  bool fitInput();
  void updatePopup();
  void acceptPopup(int i);
  bool popupChoosing() const;
  std::string renderHistory();
  // The transcript as blocks of lines for the viewport: one per entry, with the blank lines
  // between entries as blocks of their own.
  std::vector<termui::LineBlock> historyBlocks();
  std::vector<termui::LineBlock> viewportBlocks();
  // A floor of the transcript's lines from the entries whose rendering is still valid.
  int cachedLines() const;
  // What else an entry's drawing depends on: its diff, streaming reasoning, expanded reasoning
  // and the edit marker, as bits.
  int entryFlags(size_t i) const;
  bool cacheValid(const rendered& r, size_t i) const;
  std::string renderTurn(size_t idx, const turn& t);
  std::string renderUser(const turn& t) const;
  std::string renderReasoning(const std::string& text, bool streaming) const;
  std::string renderPopup() const;
  std::string activityLine() const;
  std::string inputBox() const;
  std::string infoLine() const;
  std::string statusLine() const;
  std::string renderWelcome(bool withTips) const;
  std::string styleHelp(const std::string& text) const;
  std::string modelLabel() const;
  void flashMessage(const std::string& text);
  std::string currentFlash() const;
  void refreshWorkspaceFiles();
  void sendStartupPrompt();
  Cmd startupCmd();

  // approvals
  void receiveApproval(std::shared_ptr<approvalRequestMsg> req);
  void pruneInteractions();
  void clearInteractions();
  bool panelSettling() const;
  Cmd handleApprovalKey(const termui::KeyMsg& k);
  Cmd resolveApproval(bool approved, bool always);
  void approveBatch();
  Cmd stopAfterDenial();
  std::string renderApproval(int w) const;
  void receiveAskUser(std::shared_ptr<askUserRequestMsg> req);
  Cmd handleAskKey(const termui::KeyMsg& k);
  void answerAsk(const std::string& answer);
  void enterOtherMode();
  std::string leaveOtherMode();
  void endAsk(std::optional<std::map<std::string, std::string>> answers, Error err);
  std::string renderAsk(int w) const;
  std::string renderInteraction() const;

 private:
  Cmd routeKey(const termui::KeyMsg& k, bool& taken);
  Cmd defaultPath(const Msg& msg);
  Cmd streamEvent(const EventPtr& ev);
  std::chrono::nanoseconds SinceTurn() const {
    return turnStarted ? clock->Since(*turnStarted) : std::chrono::nanoseconds(0);
  }
  bool anyPanelOpen() const { return !approvals.empty() || ask.has_value() || picker.has_value(); }
  int vpLines_ = 0;
};

// The approval callback over the program's send operation.
std::function<bool(const Context&, std::string_view, std::string_view)> newApprovalFunc(
    std::function<void(Msg)> send);

// The ask-user callback over the program's send operation.
std::function<Result<std::map<std::string, std::string>>(
    const Context&, const std::vector<protocol::AskUserQuestion>&)>
newAskUserFunc(std::function<void(Msg)> send);

// The key the "a" choice of an approval covers.
std::string approvalKey(const std::string& tool, const std::string& args);
std::vector<std::string> approvalText(const std::string& tool, const std::string& args);

}  // namespace quelt::tui
