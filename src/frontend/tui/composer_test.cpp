// The composer's helpers and the keys that reach outside the program, driven headless.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "base/file.h"
#include "base/path.h"
#include "frontend/tui/model.h"
#include "termui/text.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

// A name of one character also fills runes, as a typed character does; longer names such as
// "enter" are keys without text.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// Drives the model through Update with made-up keys and messages. Ops land in a list instead of
// reaching an agent, and files live in a temporary home.
class Composer : public ::testing::Test {
 protected:
  Composer() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    auto home = testutil::NewTempHome();
    EXPECT_TRUE(home.ok());
    dir = std::move(home).value();
    m.clock = &clock;
    m.submit = [this](std::unique_ptr<protocol::Op> op) -> Error {
      ops.push_back(std::shared_ptr<protocol::Op>(std::move(op)));
      return Error();
    };
    m.Update(termui::WindowSizeMsg{80, 24});
  }
  // Hands over the whole string as one key message, not one per character.
  void Type(const std::string& s) {
    KeyMsg k;
    k.name = s;
    k.runes = s;
    m.Update(k);
  }
  // Sets the text directly, so the handling of single keys is bypassed until Enter.
  void Send(const std::string& s) {
    m.textarea.SetValue(s);
    m.Update(Key("enter"));
  }
  // Searches from the end and skips ops of other types. The list owns the op, so the pointer is
  // good only until ops is cleared.
  protocol::OpUserTurn* LastTurn() {
    for (size_t i = ops.size(); i-- > 0;) {
      if (auto* t = dynamic_cast<protocol::OpUserTurn*>(ops[i].get())) return t;
    }
    return nullptr;
  }
  void EndTurn() {
    auto tc = std::make_shared<protocol::EventTurnComplete>();
    // The completion carries the id of the running turn, so that the model takes it as the end of
    // that turn. The next Send then starts a new one.
    tc->ID = m.currentOpID;
    tc->Outcome = "completed";
    m.Update(streamEventMsg{tc});
  }

  // Declared before m, which keeps a pointer to it, so the clock is destroyed after the model.
  FakeClock clock;
  std::unique_ptr<testutil::TempHome> dir;
  model m;
  std::vector<std::shared_ptr<protocol::Op>> ops;
};

TEST_F(Composer, HistoryFileRemembersLoadsAndSkipsBadLines) {
  std::string path = filepath::Join(dir->Path(), "h", "tui_history.jsonl");
  m.histPath = path;
  for (const char* s : {"ls", "ls", "pwd", "ls", "a <b> & c"}) m.rememberInput(s);
  EXPECT_EQ(m.inputHist, (std::vector<std::string>{"ls", "pwd", "ls", "a <b> & c"}));
  Result<std::string> raw = ReadFile(path);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "\"ls\"\n\"pwd\"\n\"ls\"\n\"a \\u003cb\\u003e \\u0026 c\"\n");
  Result<FileInfo> fi = Stat(path);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->Perm(), 0600u);

  std::string big;
  for (int i = 0; i < 1500; ++i) big += "\"m" + std::to_string(i) + "\"\n";
  big += "42\n{\"a\":1}\n\"\"\nnot json\n\"last\"\n";
  ASSERT_FALSE(WriteFile(path, big));
  std::vector<std::string> h = loadInputHistory(path);
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front(), "m501");
  EXPECT_EQ(h.back(), "last");
  // A line over 4 MiB ends the reading; what came before stays.
  ASSERT_FALSE(WriteFile(path, "\"a\"\n\"" + std::string(5 << 20, 'x') + "\"\n\"b\"\n"));
  EXPECT_EQ(loadInputHistory(path), std::vector<std::string>{"a"});
  EXPECT_TRUE(loadInputHistory(dir->Join("missing")).empty());
}

TEST_F(Composer, UpAndDownBrowseTheHistoryAndKeepTheDraft) {
  m.inputHist = {"first", "second"};
  m.textarea.SetValue("line one\nline two");
  m.Update(Key("up"));  // on the second line: the cursor moves
  EXPECT_EQ(m.textarea.Value(), "line one\nline two");
  m.Update(Key("up"));
  EXPECT_EQ(m.textarea.Value(), "second");
  m.Update(Key("up"));
  EXPECT_EQ(m.textarea.Value(), "first");
  // "first" is the oldest entry, so there is no step further back, and the two steps down lead
  // over "second" to the draft.
  EXPECT_FALSE(m.historyStep(-1));
  m.Update(Key("down"));
  m.Update(Key("down"));
  EXPECT_EQ(m.textarea.Value(), "line one\nline two");
  EXPECT_EQ(m.histIdx, -1);
}

TEST_F(Composer, ReverseSearchIgnoresCaseAndLooksFurtherBack) {
  // "LS" is found in entries 2 and 0 but not in "make", so one Ctrl+R jumps from 2 to 0.
  m.inputHist = {"git ls-files", "make", "ls -la"};
  m.textarea.SetValue("draft");
  m.Update(Key("ctrl+r"));
  ASSERT_TRUE(m.search);
  EXPECT_EQ(m.search->match, 2);
  Type("LS");
  EXPECT_EQ(m.search->match, 2);
  m.Update(Key("ctrl+r"));
  EXPECT_EQ(m.search->match, 0);
  m.Update(Key("ctrl+r"));  // nothing older: the match stays
  EXPECT_EQ(m.search->match, 0);
  EXPECT_NE(termui::StripEscapes(m.View()).find("history search: LS▏  → git ls-files"),
            std::string::npos);
  m.Update(Key("enter"));
  EXPECT_FALSE(m.search);
  EXPECT_EQ(m.textarea.Value(), "git ls-files");
  m.Update(Key("ctrl+r"));
  Type("zz");
  EXPECT_NE(termui::StripEscapes(m.View()).find("(no match)"), std::string::npos);
  // Esc restores the text from when this second search opened, which is the entry accepted above
  // and no longer "draft".
  m.Update(Key("esc"));
  EXPECT_EQ(m.textarea.Value(), "git ls-files");
}

TEST(FileMentions, TokensMatchingAndDisplay) {
  struct {
    const char* input;
    const char* token;
    bool found;
  } tokens[] = {{"see @src", "src", true}, {"see @src ", "", false}, {"see x@src", "", false},
                {"see @", "", true},       {"", "", false},          {"a\n@b", "b", true}};
  for (const auto& c : tokens) {
    auto [tok, found] = currentAtToken(c.input);
    EXPECT_EQ(tok, c.token) << c.input;
    EXPECT_EQ(found, c.found) << c.input;
  }
  auto same = [](const std::string& p) { return p; };
  // No base name can contain the slash of the query, so only the displayed path matches. The two
  // hits have the same score and the shorter one comes first.
  EXPECT_EQ(matchFilesAs({"src/model.txt", "lib/model.txt", "src/mode.txt", "docs/model.md"},
                         "src/mo", same),
            (std::vector<std::string>{"src/mode.txt", "src/model.txt"}));
  // The score goes before the length: a/remodel.txt is shorter than lib/app/model.txt, but its
  // base name only contains the query instead of starting with it.
  EXPECT_EQ(matchFilesAs({"lib/app/model.txt", "model.txt", "a/remodel.txt"}, "MOD", same),
            (std::vector<std::string>{"model.txt", "lib/app/model.txt", "a/remodel.txt"}));
  std::vector<std::string> many;
  // The names are 12 down to 1 characters long. An empty query scores them all the same, so the
  // shortest leads, and the list is cut at eight.
  for (int i = 0; i < 12; ++i) many.push_back(std::string(static_cast<size_t>(12 - i), 'f'));
  std::vector<std::string> eight = matchFilesAs(many, "", same);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front(), "f");

  model m(nullptr, "s", "x", "confirm");
  m.extraFolders = {"/data/other", "/srv/lib"};
  EXPECT_EQ(m.displayPath("/srv/lib/a/b.txt"), "lib/a/b.txt");
  // Sharing the first letters with an extra folder is not enough: /srv/library is not inside
  // /srv/lib.
  EXPECT_EQ(m.displayPath("/srv/library/x"), "/srv/library/x");
  EXPECT_EQ(m.displayPath("rel/x"), "rel/x");
}

TEST_F(Composer, WalkSkipsFoldersAndThePopupAcceptsAPath) {
  std::string root = dir->Join("work");
  for (const char* f : {"src/model.txt", "src/mode.txt", ".env", "node_modules/x.js", ".git/HEAD",
                        ".github/ci.yml", "build/o.o", "a/.hidden"}) {
    ASSERT_FALSE(MkdirAll(filepath::Dir(filepath::Join(root, f)), 0755));
    ASSERT_FALSE(WriteFile(filepath::Join(root, f), "x"));
  }
  std::vector<std::string> files;
  walkFiles(root, files, false);
  // What is left are the files outside skipped and hidden folders, in name order at each level,
  // with paths relative to the root.
  EXPECT_EQ(files,
            (std::vector<std::string>{".env", "a/.hidden", "src/mode.txt", "src/model.txt"}));

  m.workdir = root;
  // The command that would build the index is dropped here; the test plays its answers itself.
  Type("fix @src/mo");
  EXPECT_TRUE(m.indexing);
  // An index for a folder other than workdir must not be taken over, or the popup would offer
  // files that are not there.
  m.Update(fileIndexMsg{"/elsewhere", {"src/zzz"}});
  EXPECT_TRUE(m.fileMatches.empty());
  m.Update(fileIndexMsg{root, files});
  EXPECT_EQ(m.fileMatches, (std::vector<std::string>{"src/mode.txt", "src/model.txt"}));
  EXPECT_NE(termui::StripEscapes(m.View()).find("› src/mode.txt"), std::string::npos);
  m.Update(Key("down"));
  m.Update(Key("tab"));
  EXPECT_EQ(m.textarea.Value(), "fix @src/model.txt ");
  EXPECT_TRUE(m.fileMatches.empty());
  // The accepted mention is resolved again on sending: the op carries the file as an attachment,
  // and the history entry keeps its name.
  m.Update(Key("enter"));
  auto* t = LastTurn();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Attachments.size(), 1u);
  EXPECT_EQ(t->Attachments[0].Name, "model.txt");
  EXPECT_EQ(t->Attachments[0].Kind, "file");
  EXPECT_EQ(m.history.back().attachments, std::vector<std::string>{"model.txt"});
}

TEST_F(Composer, AtWordsBecomeAttachments) {
  std::string work = dir->Join("w"), home = dir->Join("home");
  ASSERT_FALSE(MkdirAll(filepath::Join(work, "sub"), 0755));
  ASSERT_FALSE(MkdirAll(home, 0755));
  ASSERT_FALSE(WriteFile(filepath::Join(work, "notes.txt"), "n"));
  ASSERT_FALSE(WriteFile(filepath::Join(home, "a.PNG"), "p"));
  // Only two of the seven mentions count. The comma and the full stop are cut off, the second
  // notes.txt resolves to the path of the first, a lone "@" names nothing, "@missing" does not
  // exist and "@sub" is a folder.
  auto atts =
      atAttachments("see @./notes.txt, and @~/a.PNG. @notes.txt @ @missing @sub", work, home);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(atts[0].Path, filepath::Join(work, "notes.txt"));
  EXPECT_EQ(atts[0].Kind, "file");
  EXPECT_EQ(atts[1].Path, filepath::Join(home, "a.PNG"));
  EXPECT_EQ(atts[1].Kind, "image");
  EXPECT_EQ(atts[1].Name, "a.PNG");
}

TEST_F(Composer, DoubleEscEditsAndResendsFromThere) {
  m.Update(Key("esc"));
  // The first Esc arms and the second looks for a message; with none sent yet only a note is
  // added.
  m.Update(Key("esc"));
  EXPECT_EQ(m.history.back().content, "no earlier message to edit");
  Send("one");
  EndTurn();
  Send("two");
  EndTurn();
  m.Update(Key("esc"));
  EXPECT_TRUE(m.escArmed);
  Type("x");  // another key disarms
  EXPECT_FALSE(m.escArmed);
  m.textarea.Reset();
  m.Update(Key("esc"));
  m.Update(Key("esc"));
  ASSERT_TRUE(m.edit);
  EXPECT_EQ(m.textarea.Value(), "two");
  EXPECT_NE(termui::StripEscapes(m.View()).find("── editing from here"), std::string::npos);
  // While an edit is open, one Esc is enough to move on to the next older message.
  m.Update(Key("esc"));
  EXPECT_EQ(m.textarea.Value(), "one");
  m.textarea.SetValue("one again");
  ops.clear();
  m.Update(Key("enter"));
  auto* t = LastTurn();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->EditUserMessageFromEnd);
  // Counted from the end: "two" is 0 and "one" is 1.
  EXPECT_EQ(*t->EditUserMessageFromEnd, 1);
  // Sending the edit removes the old message and everything after it from the transcript. Only the
  // note from the start stands before the new text.
  ASSERT_EQ(m.history.size(), 2u);  // the note, then the re-sent message
  EXPECT_EQ(m.history[1].content, "one again");
  EXPECT_FALSE(m.edit);
  // Clearing the transcript ends an open edit: a re-send never cuts at a stale index.
  EndTurn();
  m.Update(Key("esc"));
  m.Update(Key("esc"));
  ASSERT_TRUE(m.edit);
  m.Update(Key("ctrl+l"));
  EXPECT_FALSE(m.edit);
}

TEST_F(Composer, WorkModeCycleEffortStepsAndShortcutPanel) {
  // Each row is the state after one more Shift+Tab, starting from confirm without plan mode. The
  // fourth press is back at the start.
  struct {
    const char* perm;
    const char* collab;
    const char* hint;
  } cycle[] = {{"confirm", "plan", "confirm · plan mode"},
               {"full", "default", "full"},
               {"readonly", "default", "readonly"},
               {"confirm", "default", "confirm"}};
  for (const auto& c : cycle) {
    m.Update(Key("shift+tab"));
    EXPECT_EQ(m.permission, c.perm);
    EXPECT_EQ(m.collabMode, c.collab);
    EXPECT_EQ(m.currentFlash(), c.hint);
  }
  // Full together with plan is not a state of the round above. A step from there goes to confirm
  // and keeps plan mode.
  m.permission = "full";
  m.collabMode = "plan";
  m.cycleMode();
  EXPECT_EQ(m.permission, "confirm");
  EXPECT_EQ(m.collabMode, "plan");

  // Before the catalogue is known a step asks for it and changes nothing.
  m.modelName = "lv";
  Cmd c = m.Update(Key("alt+."));
  ASSERT_TRUE(c);
  EXPECT_TRUE(m.effort.empty());
  protocol::CatalogModel lv, flat;
  lv.Callable = flat.Callable = true;
  lv.ID = "lv";
  lv.ReasoningDefault = "medium";
  lv.ReasoningLevels =
      std::vector<protocol::CatalogReasoningLevel>{{"low", {}}, {"medium", {}}, {"high", {}}};
  flat.ID = "flat";
  auto ev = std::make_shared<protocol::EventModelCatalog>();
  ev->Catalog.Models = std::vector<protocol::CatalogModel>{lv, flat};
  requestResultMsg r;
  r.kind = "effort_step";
  r.ev = ev;
  // Stands for one step up, which the waiting key press asked for. No effort is set yet, so the
  // step counts from the default: medium becomes high.
  r.ctx = 1;
  m.Update(r);
  EXPECT_EQ(m.effort, "high");
  // High is the last level, so another step up stays there but still shows the flash.
  m.Update(Key("alt+."));
  EXPECT_EQ(m.effort, "high");
  EXPECT_EQ(m.currentFlash(), "reasoning effort: high");
  m.Update(Key("alt+,"));
  EXPECT_EQ(m.effort, "medium");
  // A value that is not among the model's levels does not block the keys; the step ends on a level
  // that exists.
  m.effort = "bogus";
  m.Update(Key("alt+,"));
  EXPECT_EQ(m.effort, "low");
  m.modelName = "flat";
  m.Update(Key("alt+."));
  EXPECT_EQ(m.currentFlash(), "flat has no reasoning levels to choose from");
  m.modelName = "lv";
  Send("go");
  auto* t = LastTurn();
  // The chosen effort, model and mode all travel with the user turn.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ReasoningEffort, "low");
  EXPECT_EQ(t->Model, "lv");
  EXPECT_EQ(t->CollaborationMode, "plan");
  EndTurn();

  Type("?");
  EXPECT_TRUE(m.helpOpen);
  std::string v = termui::StripEscapes(m.View());
  EXPECT_NE(v.find("Keyboard shortcuts"), std::string::npos) << v;
  EXPECT_NE(v.find("cycle mode: confirm → plan → full → readonly"), std::string::npos) << v;
  // The key that closes the panel is used up by that and is not typed into the composer.
  Type("x");
  EXPECT_FALSE(m.helpOpen);
  EXPECT_TRUE(m.textarea.Value().empty());
  // A 40-cell panel with the widest key column gives descriptions the rest, at least 10.
  std::string narrow = termui::StripEscapes(m.renderShortcuts(20));
  EXPECT_NE(narrow.find("  quit"), std::string::npos);
}

TEST_F(Composer, ShellLinesReportAndGoWithTheNextMessage) {
  m.workdir = dir->Path();
  // An exit code of -1 stands for a command ended by a signal, as the shell that kills itself. Of
  // the 25 lines of seq the last 20 are shown, so five are counted as earlier and the text goes on
  // at 6.
  struct {
    const char* line;
    const char* entry;
    const char* detail;
  } cases[] = {{"!true", "true  (exit 0)", ""},
               {"!false", "false  (exit 1)", ""},
               {"!echo hi", "echo hi  (exit 0)", "hi"},
               {"!kill -9 $$", "kill -9 $$  (exit -1)", ""},
               {"!seq 25", "seq 25  (exit 0)", "… 5 earlier lines\n6\n7"}};
  for (const auto& c : cases) {
    m.textarea.SetValue(c.line);
    Cmd cmd = m.Update(Key("enter"));
    ASSERT_TRUE(cmd) << c.line;
    EXPECT_TRUE(m.shellCancel);
    // The returned command runs the shell line to its end right here; its result goes back in as a
    // message.
    m.Update(cmd(Background()));
    EXPECT_EQ(m.history.back().role, "shell");
    EXPECT_EQ(m.history.back().content, c.entry);
    EXPECT_EQ(m.history.back().detail.substr(0, std::string(c.detail).size()), c.detail);
  }
  // One context was kept for each of the five commands. Removing the first two and cutting to one
  // leaves just "echo hi".
  m.shellContext.erase(m.shellContext.begin(), m.shellContext.begin() + 2);
  m.shellContext.resize(1);
  Send("and now?");
  auto* t = LastTurn();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Text, "I ran `echo hi` in " + dir->Path() + " (exit 0):\n```\nhi\n```\n\nand now?");
  EndTurn();
  Send("again");
  // The shell output goes along once; the following message is sent without it.
  EXPECT_EQ(LastTurn()->Text, "again");
  EndTurn();

  Send("!");
  EXPECT_EQ(m.history.back().content, "usage: !<shell command>  (runs in the launch directory)");
  m.textarea.SetValue("!sleep 100");
  Cmd sleep = m.Update(Key("enter"));
  // The command blocks until the shell line ends, so it runs on another thread while this one
  // presses keys.
  auto f = std::async(std::launch::async, [&] { return sleep(Background()); });
  m.textarea.SetValue("!true");
  m.Update(Key("enter"));
  EXPECT_EQ(m.history.back().content, "a ! command is already running (Esc to stop it)");
  m.textarea.Reset();
  // With an empty composer Esc stops the running command. Only then can f.get() return, well
  // before the 100 seconds are over.
  m.Update(Key("esc"));
  m.Update(f.get());
  EXPECT_EQ(m.history.back().content, "sleep 100  (stopped)");
}

TEST(Editor, CommandLineAndFileRules) {
  // A VISUAL of blanks counts as not set, so EDITOR is used. Its value is split into words, and
  // the file comes as the last argument.
  std::map<std::string, std::string> env = {{"VISUAL", "  "}, {"EDITOR", "code --wait"}};
  auto get = [&](const std::string& k) { return env[k]; };
  EXPECT_EQ(editorArgv(get, "/t/f.md"), (std::vector<std::string>{"code", "--wait", "/t/f.md"}));
  // The lambda holds env by reference, so it now sees no variables at all and the choice falls
  // back to vi.
  env = {};
  EXPECT_EQ(editorArgv(get, "/t/f.md"), (std::vector<std::string>{"vi", "/t/f.md"}));
}

TEST_F(Composer, EditorReplacesTheDraftAndAFailedWriteKeepsIt) {
  std::string script = dir->Join("ed.sh");
  // The script overwrites the file it is given. The blank lines at the end check that they are
  // removed from the new draft.
  ASSERT_FALSE(WriteFile(script, "#!/bin/sh\nprintf 'from editor\\n\\n\\n' > \"$1\"\n", 0755));
  m.getenv = [&](const std::string& k) { return k == "VISUAL" ? script : std::string(); };
  m.textarea.SetValue("draft");
  Cmd c = m.Update(Key("ctrl+g"));
  ASSERT_TRUE(c);
  // The command only describes the program to run. The test then does what the event loop would
  // do: it calls run, passes the result to done and feeds that message back.
  Msg exec = c(Background());
  const auto* em = std::any_cast<termui::ExecMsg>(&exec);
  ASSERT_NE(em, nullptr);
  Msg done = em->done(em->run());
  std::string path = std::any_cast<editorDoneMsg>(done).path;
  Result<FileInfo> fi = Stat(path);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->Perm(), 0600u);
  m.Update(done);
  EXPECT_EQ(m.textarea.Value(), "from editor");
  // The temporary file is gone once its text has been taken over.
  EXPECT_FALSE(Stat(path).ok());

  // A draft bigger than the file size limit: the write fails, the draft stays, no editor runs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit applies to a whole process and would break later writes of the tests, so this part
  // runs in a child.
  if (pid == 0) {
    // Going over the file size limit raises SIGXFSZ, which ends a process by default. Ignored, it
    // lets the write fail with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string draft(100, 'd');
    m.textarea.SetValue(draft);
    size_t before = m.history.size();
    Cmd none = m.Update(Key("ctrl+g"));
    bool ok = !none && m.history.size() == before + 1 && m.history.back().role == "error" &&
              m.history.back().content.starts_with("editor: ") && m.textarea.Value() == draft;
    // _exit runs no destructors, so the child leaves the parent's temporary home alone. The exit
    // code carries the result of the checks.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Composer, PasteFallsBackToTextAndCopyExport) {
  // Clipboard stand-ins on a private search path.
  std::string bin = dir->Join("bin");
  ASSERT_FALSE(MkdirAll(bin, 0755));
  std::string got = dir->Join("clip");
  // This xclip saves its input for a copy, fails when asked for an image and prints a text
  // otherwise. The paste therefore has to try the image first and then fall back.
  ASSERT_FALSE(WriteFile(filepath::Join(bin, "xclip"),
                         "#!/bin/sh\ncase \"$*\" in *-in*) cat > " + got +
                             ";; *image/png*) exit 1;; *) printf 'pasted text';; esac\n",
                         0755));
  std::string old_path = Getenv("PATH");
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  m.pasteDir = dir->Join("paste");
  Cmd c = m.Update(Key("ctrl+v"));
  Msg pm = c(Background());
  EXPECT_TRUE(Is(std::any_cast<pastedImageMsg>(pm).err, errNoClipboardImage));
  Cmd text = m.Update(pm);
  ASSERT_TRUE(text);
  m.Update(text(Background()));
  EXPECT_EQ(m.textarea.Value(), "pasted text");
  EXPECT_TRUE(m.attachments.empty());

  // The answer of a successful image paste is fed in directly; no clipboard and no real image are
  // needed.
  m.Update(pastedImageMsg{filepath::Join(dir->Path(), "paste", "x.png"), Error()});
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].Kind, "image");
  EXPECT_NE(termui::StripEscapes(m.View()).find("+1 attached (Ctrl+X clear)"), std::string::npos);
  m.Update(Key("ctrl+x"));
  EXPECT_TRUE(m.attachments.empty());

  Send("/copy");
  EXPECT_EQ(m.history.back().content, "no agent reply to copy yet");
  Send("/copy 0");
  EXPECT_EQ(m.history.back().content,
            "usage: /copy [n]  (n = how many replies back, 1 is the latest)");
  // The reply has 15 characters but 16 bytes, since é takes two in UTF-8. The note must count
  // characters.
  m.history.push_back(turn{"agent", "**héllo** world", "", {}});
  Send("/copy");
  EXPECT_EQ(m.history.back().content,
            "copied reply to the clipboard (15 characters, Markdown source)");
  Result<std::string> clip = ReadFile(got);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(*clip, "**héllo** world");
  // The search path now names a folder that does not exist, so no clipboard program can be found
  // and the copy has to fail.
  setenv("PATH", dir->Join("none").c_str(), 1);
  Send("/copy");
  EXPECT_TRUE(m.history.back().content.starts_with("copy failed: ")) << m.history.back().content;
  setenv("PATH", old_path.c_str(), 1);

  m.workdir = dir->Path();
  m.history.push_back(turn{"tool_ok", "exec `ls`", "", {}});
  m.history.push_back(turn{"shell", "echo hi  (exit 0)", "hi", {}});
  Send("/export");
  std::string out = dir->Join("quelt-chat_1_abcdef01.md");
  Result<std::string> doc = ReadFile(out);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(
      doc->starts_with("# Quelt session chat_1_abcdef01\n\n- model: fake-model\n- exported: "))
      << *doc;
  // Backticks inside a tool entry are turned into quotes, because they would end the code span
  // around it: exec `ls` is written as exec 'ls'. Shell entries become a fenced block with the
  // command after "$" and its output below.
  for (const char* part : {"## Quelt\n\n**héllo** world\n\n", "> error: copy failed: ",
                           "- tool (ok): `exec 'ls'`\n\n## Shell\n\n```\n$ echo hi  (exit 0)\nhi\n"
                           "```\n\n"}) {
    EXPECT_NE(doc->find(part), std::string::npos) << part << "\n" << *doc;
  }
  Result<FileInfo> fi = Stat(out);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->Perm(), 0644u);
  // A missing target folder is not created; the export reports the failure in the transcript.
  Send("/export /no/such/folder/x.md");
  EXPECT_TRUE(m.history.back().content.starts_with("export failed: "));
}

}  // namespace
}  // namespace quelt::tui
