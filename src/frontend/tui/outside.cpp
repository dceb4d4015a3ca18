// What the composer reaches outside the program for: the user's editor, "!" shell lines and
// the system clipboard (text and PNG images), and the reply copy and transcript export.
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

// Shell output is cut in stages, keeping the end each time: this many bytes are held from a run,
// then at most shellContextBytes of those go to the agent, while the transcript shows the last
// shellTranscriptLines lines.
constexpr size_t maxShellOutputBytes = 65536;
constexpr size_t shellContextBytes = 8192;
constexpr int shellTranscriptLines = 20;
constexpr auto shellTimeout = std::chrono::seconds(600);

std::string Env(const std::string& key) { return Getenv(key); }

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool Found(const std::string& program) { return LookPath(program).ok(); }

// The wl-clipboard tools need a Wayland session, so being installed is not enough for them to be
// chosen.
bool Wayland() { return !Env("WAYLAND_DISPLAY").empty(); }

// Runs a clipboard program; its standard output, or the failure.
Result<std::string> RunClipboard(std::vector<std::string> argv, std::optional<std::string> input) {
  Command cmd(std::move(argv));
  // Without input the program gets a null stdin, so it cannot take keystrokes from the terminal
  // the interface is using.
  cmd.SetStdin(input ? Stdio::FromString(*input) : Stdio::Null());
  cmd.SetStderr(Stdio::Null());
  return cmd.Output(Background());
}

// The text-reading clipboard program, or none.
std::vector<std::string> TextReader() {
  if (Wayland() && Found("wl-paste")) return {"wl-paste", "--no-newline"};
  if (Found("xclip")) return {"xclip", "-selection", "clipboard", "-o"};
  if (Found("xsel")) return {"xsel", "--clipboard", "--output"};
  return {};
}

// Removes all line feeds at the end, not just one: "a\n\n" becomes "a". Other trailing whitespace
// stays.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Takes the first usable program in the order wl-copy, xclip, xsel and hands it the text on stdin,
// so the text never appears on a command line. Finding none is an error of its own.
Error writeSystemClipboard(const std::string& text) {
  std::vector<std::string> argv;
  if (Wayland() && Found("wl-copy")) {
    argv = {"wl-copy"};
  } else if (Found("xclip")) {
    argv = {"xclip", "-selection", "clipboard", "-in"};
  } else if (Found("xsel")) {
    argv = {"xsel", "--clipboard", "--input"};
  } else {
    return Errorf("no clipboard program found (wl-copy, xclip or xsel)");
  }
  Result<std::string> r = RunClipboard(argv, text);
  return r.ok() ? Error() : r.err();
}

Result<std::string> readSystemClipboardText() {
  std::vector<std::string> argv = TextReader();
  if (argv.empty()) return Errorf("no clipboard program found (wl-paste, xclip or xsel)");
  return RunClipboard(argv, std::nullopt);
}

// Saves the clipboard's PNG at path. A missing program, a failed read, content that is not PNG and
// a failed write all return errNoClipboardImage, which onPastedImage takes as the cue to try text.
Error readSystemClipboardImage(const std::string& path) {
  std::vector<std::string> argv;
  if (Wayland() && Found("wl-paste")) {
    argv = {"wl-paste", "--no-newline", "--type", "image/png"};
  } else if (Found("xclip")) {
    argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"};
  } else {
    return errNoClipboardImage;
  }
  Result<std::string> png = RunClipboard(argv, std::nullopt);
  // Only a real PNG counts: a clipboard of text answers some requests with that text.
  if (!png.ok() || !png->starts_with("\x89PNG\r\n\x1a\n")) return errNoClipboardImage;
  if (WriteFile(path, *png, 0644)) {
    // A failed write may leave part of an image behind.
    Remove(path).IgnoreError();
    return errNoClipboardImage;
  }
  return Error();
}

// The milliseconds keep pastes within the same second apart: 42000000 ns is written as ".042".
std::string pasteFileName(Time t) {
  Time l = t.Local();
  return "paste-" + l.Format("20060102-150405") + Sprintf(".%03d", l.Nanosecond() / 1000000) +
         ".png";
}

// The work happens in the returned command, which captures only the folder and reports through its
// message, so it does not touch the model.
Cmd pasteImageCmd(std::string folder) {
  return [folder](const Context&) -> Msg {
    pastedImageMsg m;
    if (Error err = MkdirAll(folder, 0755)) {
      // The real error is kept here, unlike for the failures below, so onPastedImage shows it and
      // does not fall back to text.
      m.err = err;
      return m;
    }
    std::string path = filepath::Join(folder, pasteFileName(Time::Now()));
    Error err = readSystemClipboardImage(path);
    Result<FileInfo> fi = Stat(path);
    if (err || !fi.ok() || fi->size <= 0) {
      Remove(path).IgnoreError();
      m.err = errNoClipboardImage;
      return m;
    }
    m.path = path;
    return m;
  };
}

Cmd pasteTextCmd() {
  return [](const Context&) -> Msg {
    pastedTextMsg m;
    Result<std::string> r = readSystemClipboardText();
    if (!r.ok()) {
      m.err = r.err();
    } else {
      m.text = *r;
    }
    return m;
  };
}

// Takes VISUAL, then EDITOR, then vi, treating a blank value as unset. The value is split into
// words so that it may carry options: "code --wait" becomes code, --wait and the file, which has
// to come last.
std::vector<std::string> editorArgv(const std::function<std::string(const std::string&)>& getenv,
                                    const std::string& file) {
  std::string line = getenv("VISUAL");
  if (Blank(line)) line = getenv("EDITOR");
  if (Blank(line)) line = "vi";
  std::vector<std::string> argv = Words(line);
  argv.push_back(file);
  return argv;
}

Result<std::string> writeEditorFile(const std::string& dir, const std::string& text) {
  // Made exclusively and owner-only: it holds the draft.
  Result<File> f = CreateTemp(dir, "quelt-prompt-*.md");
  if (!f.ok()) return f.err();
  std::string path = f->Name();
  Error err = f->Write(text);
  // Closed even after a failed write. A close error counts as well, since written data can still
  // fail at that point, but the write error takes precedence.
  Error cerr = f->Close();
  if (!err) err = cerr;
  if (err) {
    // A cut file would come back from the editor as the whole draft: give up instead.
    Remove(path).IgnoreError();
    return err;
  }
  return path;
}

// --- model ------------------------------------------------------------------------------------

Cmd model::openEditor() {
  Result<std::string> path = writeEditorFile(TempDir(), textarea.Value());
  if (!path.ok()) {
    appendTurn("error", Text("editor: ") + path.err().Message());
    return nullptr;
  }
  // The model's own getenv is used when it is set, otherwise the process environment.
  auto lookup = getenv ? getenv : std::function<std::string(const std::string&)>(Env);
  std::vector<std::string> argv = editorArgv(lookup, *path);
  std::string file = *path;
  return termui::Exec(
      [argv] {
        Command cmd(argv);
        return cmd.Run(Background());
      },
      [file](Error err) -> Msg {
        return editorDoneMsg{file, err};
      });
}

// The temporary file is removed on every path. If the editor or the read fails, the composer keeps
// the draft it had.
void model::onEditorDone(const editorDoneMsg& m) {
  if (m.err) {
    Remove(m.path).IgnoreError();
    appendTurn("error", Text("editor: ") + m.err.Message());
    return;
  }
  Result<std::string> text = ReadFile(m.path);
  // Removed before the read result is checked, so a failed read leaves no file behind either.
  Remove(m.path).IgnoreError();
  if (!text.ok()) {
    appendTurn("error", Text("editor: ") + text.err().Message());
    return;
  }
  // Editors usually end a file with a newline, which would otherwise show as an empty last line in
  // the composer.
  textarea.SetValue(TrimTrailingNewlines(*text));
  growInput();
  updatePopup();
}

// Starts one "!" line in the user's shell. shellCancel doubles as the running flag: it is set here
// and cleared in onShellDone, and while it is set a second command is refused.
Cmd model::runShell(const std::string& line) {
  if (shellCancel) {
    appendTurn("system", Text("a ! command is already running (Esc to stop it)"));
    return nullptr;
  }
  auto [tctx, tcancel] = WithTimeout(Background(), shellTimeout);
  // Nested so that either event ends ctx, and its error then tells them apart: cancel gives
  // Canceled, the time limit gives DeadlineExceeded. onShellDone words the status from that.
  auto [ctx, cancel] = WithCancel(tctx);
  shellCancel = cancel;
  shellStarted = clock->Now();
  appendTurn("system", Sprintf(Text("! running in %s: %s"), workdir, line));
  // The command gets copies of what it needs, so later changes to the model do not affect a
  // running shell.
  std::string dir = workdir;
  std::string shell = Env("SHELL");
  if (Blank(shell)) shell = "/bin/sh";
  return [ctx = ctx, tcancel = tcancel, line, dir, shell](const Context&) -> Msg {
    shellDoneMsg m;
    m.command = line;
    Command cmd({shell, "-c", line});
    if (!dir.empty()) cmd.SetDir(dir);
    cmd.SetStdin(Stdio::Null());
    // Its own group, so stopping it also stops what the shell started.
    cmd.SetProcessGroup(true);
    Result<std::string> out = cmd.CombinedOutput(ctx);
    // The output collected so far is kept on every way out.
    m.output = out.ok() ? *out : cmd.CapturedStdout();
    std::optional<ExitStatus> st = cmd.Status();
    // The context is checked first because a process killed by a stop or timeout may also have an
    // exit status, which would hide the cause. A non-zero exit is not an error here: it is
    // reported as a code.
    if (Error e = ctx.Err()) {
      m.err = e;
    } else if (st) {
      m.code = st->code;
    } else if (!out.ok()) {
      m.err = out.err();
    }
    m.output = tailBytes(m.output, maxShellOutputBytes);
    tcancel();
    return m;
  };
}

// Ends the running state, then records the result twice: shortened in the transcript for the user,
// and as a fenced block in shellContext for the agent.
void model::onShellDone(const shellDoneMsg& m) {
  if (shellCancel) shellCancel();
  shellCancel = nullptr;
  shellStarted.reset();
  // The running notice is replaced by the result only while it is still the last entry; anything
  // added after it keeps it in place.
  if (!history.empty() && history.back().content.starts_with("! running")) history.pop_back();
  std::string status;
  if (Is(m.err, Canceled)) {
    status = Text("stopped");
  } else if (Is(m.err, DeadlineExceeded)) {
    status = Text("timed out");
  } else if (m.err) {
    status = m.err.Message();
  } else {
    status = Sprintf("exit %d", m.code);
  }
  std::string out = TrimTrailingNewlines(m.output);
  // With 25 lines of output, the last 20 are shown under a note that 5 earlier ones were left out.
  auto [lines, dropped] = lastLines(out, shellTranscriptLines);
  std::string detail;
  if (dropped > 0) detail = Sprintf(Text("… %d earlier lines"), dropped) + "\n";
  for (size_t i = 0; i < lines.size(); ++i) detail += (i ? "\n" : "") + lines[i];
  history.push_back(turn{"shell", m.command + "  (" + status + ")", detail, {}});
  refreshViewport();
  shellContext.push_back(Sprintf("I ran `%s` in %s (%s):", m.command, workdir, status) + "\n```\n" +
                         TrimTrailingNewlines(tailBytes(m.output, shellContextBytes)) + "\n```");
}

// Puts the collected shell results before the message, separated by blank lines, and clears them
// so that each goes out once.
std::string model::withShellContext(const std::string& text) {
  if (shellContext.empty()) return text;
  std::string out;
  for (size_t i = 0; i < shellContext.size(); ++i) out += (i ? "\n\n" : "") + shellContext[i];
  shellContext.clear();
  return out + "\n\n" + text;
}

// When the clipboard holds no image, out receives a command that reads it as text. Otherwise out
// is left untouched.
void model::onPastedImage(const pastedImageMsg& m, Cmd& out) {
  if (Is(m.err, errNoClipboardImage)) {
    out = pasteTextCmd();
    return;
  }
  if (m.err) {
    appendTurn("error", Text("paste image: ") + m.err.Message());
    return;
  }
  attachments.push_back(attachmentFor(m.path));
  relayout();
}

// --- copy and export --------------------------------------------------------------------------

Cmd model::handleCopy(const std::vector<std::string>& args) {
  int64_t n = 1;
  if (!args.empty()) {
    Result<int64_t> v = ParseInt(args[0], 10, 64);
    if (!v.ok() || *v <= 0) {
      appendTurn("system", Text("usage: /copy [n]  (n = how many replies back, 1 is the latest)"));
      return nullptr;
    }
    n = *v;
  }
  const std::string* reply = nullptr;
  int64_t seen = 0;
  // The test compares before it decrements, so the unsigned index reaches 0 without wrapping.
  for (size_t i = history.size(); i-- > 0;) {
    if (history[i].role != "agent" || Blank(history[i].content)) continue;
    if (++seen == n) {
      // Points into history, so it must not be used after a turn is added; the last use, counting
      // characters, is evaluated before appendTurn runs.
      reply = &history[i].content;
      break;
    }
  }
  if (!reply) {
    appendTurn("system", Text("no agent reply to copy yet"));
    return nullptr;
  }
  if (Error err = writeSystemClipboard(*reply)) {
    appendTurn("error",
               Sprintf(Text("copy failed: %v (try /export or /raw instead)"), err.Message()));
    return nullptr;
  }
  appendTurn("system",
             Sprintf(Text("copied reply to the clipboard (%d characters, Markdown source)"),
                     utf8::RuneCount(*reply)));
  return nullptr;
}

// Turns the history into Markdown, choosing the form by role. Roles without a branch, such as
// "system", are left out.
std::string transcriptMarkdown(const std::vector<turn>& history, const std::string& sessionID,
                               const std::string& modelLabel, Time now) {
  std::string out = Sprintf("# Quelt session %s\n\n", sessionID);
  out += Sprintf("- model: %s\n- exported: %s\n\n", modelLabel,
                 now.Local().Format("2006-01-02T15:04:05Z07:00"));
  for (const auto& t : history) {
    const std::string& r = t.role;
    if (r == "you" || r == "steer") {
      out += "## You\n\n" + t.content + "\n";
      for (const auto& a : t.attachments) out += "\n- attachment: " + a + "\n";
      out += "\n";
    } else if (r == "agent") {
      out += "## Quelt\n\n" + std::string(TrimSpace(t.content)) + "\n\n";
    } else if (r == "reasoning") {
      out += "<details><summary>thinking</summary>\n\n" + std::string(TrimSpace(t.content)) +
             "\n\n</details>\n\n";
    } else if (r == "tool_ok" || r == "tool_err" || r == "tool_pending") {
      std::string c = t.content;
      // A backtick would close the inline code span that the tool line is written in.
      for (auto& ch : c) {
        if (ch == '`') ch = '\'';
      }
      const char* mark = r == "tool_ok" ? "ok" : (r == "tool_err" ? "error" : "running");
      out += Sprintf("- tool (%s): `%s`\n\n", mark, c);
    } else if (r == "shell") {
      out += Sprintf("## Shell\n\n```\n$ %s\n%s\n```\n\n", t.content, t.detail);
    } else if (r == "error") {
      out += "> error: " + t.content + "\n\n";
    }
  }
  return out;
}

// The alternate screen is left first, so the printed history lands in the terminal's normal
// scrollback, where it can be scrolled and selected.
Cmd model::enterRaw() {
  raw = true;
  return termui::Sequence({termui::ExitAltScreen(), termui::Println(renderHistory())});
}

std::string model::rawView() const {
  return st.sep.Render(
      " " + Text("raw mode: scroll and select in your terminal · Enter to return to Quelt"));
}

// Expects query already in lower case. Matches are found in the lowered copy, and their byte
// offsets are applied to the original line to keep its capitals.
std::string highlight(const std::string& line, const std::string& query,
                      const termui::Style& style) {
  std::string lower = ToLower(line);
  // Lowering some characters changes their byte length, which would shift the offsets. Such a line
  // is styled as a whole.
  if (lower.size() != line.size()) return style.Render(line);
  std::string out;
  size_t at = 0;
  for (;;) {
    // An empty query would match at the same position forever.
    size_t p = query.empty() ? std::string::npos : lower.find(query, at);
    if (p == std::string::npos) break;
    out += line.substr(at, p - at) + style.Render(line.substr(p, query.size()));
    at = p + query.size();
  }
  return out + line.substr(at);
}

// Renders the history and, while find is open, rebuilds find->matches and marks the hits. Matches
// are line indexes, so a line with several hits counts once; scrollToFind relies on these indexes.
std::string model::viewportContent() {
  std::string text = renderHistory();
  if (!find) return text;
  if (find->query.empty()) {
    find->matches.clear();
    return text;
  }
  std::string q = ToLower(find->query);
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t p = text.find('\n', start);
    lines.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  find->matches.clear();
  std::vector<std::string> plain(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The search runs on text without escape sequences, which could otherwise split a word or
    // match by themselves. Matching lines are drawn from this plain text and so lose their own
    // styling.
    plain[i] = termui::StripEscapes(lines[i]);
    if (ToLower(plain[i]).find(q) != std::string::npos)
      find->matches.push_back(static_cast<int>(i));
  }
  int n = static_cast<int>(find->matches.size());
  if (n == 0) return text;
  // A cursor of -1, set whenever the query changes, selects the last match, the one nearest the
  // end of the conversation. The same rule catches a cursor left beyond a list that has shrunk.
  if (find->cur < 0 || find->cur >= n) find->cur = n - 1;
  termui::Style hit = termui::Style().Reverse();
  termui::Style current = termui::Style().Fg(0).Bg(3);
  for (int i = 0; i < n; ++i) {
    size_t li = static_cast<size_t>(find->matches[static_cast<size_t>(i)]);
    lines[li] = highlight(plain[li], q, i == find->cur ? current : hit);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Needs find to be set. Moving uses the matches from the last viewportContent call, while editing
// the query resets the cursor so that the next call picks one.
void model::handleFindKey(const termui::KeyMsg& k) {
  const std::string& key = k.name;
  int n = static_cast<int>(find->matches.size());
  if (key == "esc" || key == "ctrl+f") {
    find.reset();
  } else if (key == "down" || key == "enter" || key == "ctrl+n") {
    if (n > 0) find->cur = (find->cur + 1) % n;
  } else if (key == "up" || key == "ctrl+p") {
    // Adding n first keeps the remainder from going negative: from 0 with 5 matches, (0 - 1 + 5) %
    // 5 is 4.
    if (n > 0) find->cur = (find->cur - 1 + n) % n;
  } else if (key == "backspace") {
    if (!find->query.empty()) {
      // Removes a whole UTF-8 character, not a single byte, so the query stays decodable.
      utf8::Decoded last = utf8::DecodeLastRune(find->query, find->query.size());
      find->query.resize(find->query.size() - last.size);
    }
    find->cur = -1;
  } else if (!k.runes.empty() || key == "space") {
    find->query += k.runes.empty() ? " " : k.runes;
    find->cur = -1;
  } else {
    return;
  }
  relayout();
}

void model::scrollToFind() {
  if (!find || find->matches.empty() || find->cur < 0) return;
  int line = find->matches[static_cast<size_t>(find->cur)];
  viewport.SetYOffset(std::max(line - viewport.Height() / 3, 0));
}

// Needs find to be set. The counter is one-based, so a cursor of 0 among 5 matches reads 1/5.
std::string model::renderFind(int w) const {
  std::string count;
  if (!find->matches.empty()) {
    count = Sprintf("%d/%d", find->cur + 1, find->matches.size());
  } else if (find->query.empty()) {
    count = Text("type to search the conversation");
  } else {
    count = Text("no matches");
  }
  return st.askTitle.Render(Text("find: ")) +
         termui::Sanitize(truncate(find->query, std::max(w - 30, 10))) + "▏  " +
         st.sep.Render(count) + "\n" + st.sep.Render(Text("Enter/↓ next · ↑ previous · Esc close"));
}

void model::handleExport(const std::vector<std::string>& args) {
  std::string path = args.empty() ? Sprintf("quelt-%s.md", sessionID) : args[0];
  // Only a leading "~/" is expanded, and only when home is known; no shell is involved that would
  // do it.
  if (path.starts_with("~/") && !home.empty()) path = filepath::Join(home, path.substr(2));
  if (path.empty() || path[0] != '/') {
    // Relative names are resolved against the model's workdir, not the process's current
    // directory.
    path = filepath::Join(workdir, path);
  } else {
    path = filepath::Clean(path);
  }
  std::string label = modelName;
  if (!effort.empty()) label += " · " + effort;
  std::string doc = transcriptMarkdown(history, sessionID, label, clock->Now());
  if (Error err = WriteFile(path, doc, 0644)) {
    appendTurn("error", "export failed: " + err.Message());
    return;
  }
  // WriteFile keeps an existing file's mode; the document is meant to be shared.
  Chmod(path, 0644).IgnoreError();
  appendTurn("system", Sprintf(Text("exported the transcript to %s"), path));
}

}  // namespace quelt::tui
