// `quelt chat` end to end: the real program in a private tmux server, keys in through
// send-keys, the screen out through capture-pane, against the scripted OpenAI-compatible fake on
// loopback.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "desktop/projects.h"
#include "desktop/store.h"
#include "termui/text.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;
using Strings = std::vector<std::string>;

// The stdout of a short command (tmux's own), or "" on failure.
std::string Output(Strings args) {
  // Only standard output is returned; the exit status is ignored. A command that finds nothing,
  // such as pgrep without a match, therefore looks the same as one that failed.
  Command cmd(args);
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  // Start returns an error that converts to true, so this branch is the failure.
  if (cmd.Start()) return "";
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  (void)cmd.Wait(ctx);
  cancel();
  return cmd.CapturedStdout();
}

// Wraps a text in single quotes for sh. A quote inside closes the quoting, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each test drives one chat in a tmux server with its own socket. Keys go in with Type and Keys,
// and results are polled from the screen, from files the shell writes, or from the requests the
// fake recorded. A test may start a second chat with the same home, but must first remove the old
// status file and choose a new socket name.
class ChatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    home_ = root_->Join("home");
    cwd_ = root_->Join("cwd");
    ASSERT_FALSE(MkdirAll(home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    // The random part keeps tests that run at the same time from sharing a tmux server.
    socket_ = "quelt-chat-test-" + RandomHex(6);
  }
  // Takes the whole server down, so a chat that a failed test left open does not outlive it.
  void TearDown() override { Output({"tmux", "-L", socket_, "kill-server"}); }

  // The extra entries come last because env lets a later assignment win, so a test can replace
  // PATH from Base.
  Strings Env() const {
    Strings env = Base();
    for (const auto& e : extra_env_) env.push_back(e);
    return env;
  }
  Strings Base() const {
    // HOME is the parent of the working folder, which is why the tests expect "~/cwd" on the
    // screen.
    return {"QUELT_HOME=" + home_, "HOME=" + root_->Path(), "PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US", "TERM=xterm-256color",
            "QUELT_API_BASE=" + fake_->BaseURL(), "QUELT_API_KEY=K", "QUELT_MODEL=fake-model",
            // The maker's model gateway is a setting: point it where nothing listens.
            "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
            "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  }

  // Starts `quelt chat args` in a 100x30 pane; a shell around it records the exit status and
  // the terminal modes afterwards and keeps the pane open.
  void Start(const Strings& args, int width = 100, int height = 30) {
    // The whole line is run by sh inside the pane, so paths, environment entries and arguments are
    // quoted one by one.
    std::string cmd = "cd " + ShellQuote(cwd_) + " && env";
    for (const auto& e : Env()) cmd += " " + ShellQuote(e);
    cmd += " " + ShellQuote(QUELT_BINARY) + " chat";
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    // The status is written before the terminal modes, so a test that needs both waits for each
    // file. The final sleep keeps the pane alive, which lets Format ask about the terminal after
    // the chat has gone.
    cmd += "; echo $? > " + ShellQuote(root_->Join("status")) + "; stty -a > " +
           ShellQuote(root_->Join("stty")) + "; exec sleep 1000";
    // With /dev/null as its configuration, tmux ignores the settings of the user who runs the
    // tests.
    Output({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
            std::to_string(width), "-y", std::to_string(height), "sh", "-c", cmd});
    // With this on, a clipboard escape that reached tmux would create a paste buffer.
    // OutsideEscapesNeverReachTheTerminal relies on that when it expects no buffers.
    Output({"tmux", "-L", socket_, "set-option", "-g", "set-clipboard", "on"});
  }

  // Gives the visible rows as plain text, without colours. Text that has scrolled out of the pane
  // is not in it.
  std::string Screen() { return Output({"tmux", "-L", socket_, "capture-pane", "-p"}); }
  // Polls the screen until it no longer holds text.
  bool WaitGone(const std::string& text, int seconds = 30) {
    // Twenty polls a second, 50 ms apart. The time spent on the captures themselves comes on top,
    // so the limit is a lower bound.
    for (int i = 0; i < seconds * 20; ++i) {
      if (Screen().find(text) == std::string::npos) return true;
      usleep(50000);
    }
    ADD_FAILURE() << "screen kept \"" << text << "\":\n" << Screen();
    return false;
  }
  // Asks tmux for a value of the pane: "#{alternate_on}" gives "1" while a program uses the
  // alternate screen. The line break that tmux adds is removed so that values compare directly.
  std::string Format(const std::string& f) {
    std::string s = Output({"tmux", "-L", socket_, "display-message", "-p", f});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Takes tmux key names such as Enter, C-c or BTab, sent in the order given.
  void Keys(Strings keys) {
    Strings args = {"tmux", "-L", socket_, "send-keys"};
    for (auto& k : keys) args.push_back(k);
    Output(args);
  }
  // With -l tmux takes the text literally, so a word that is also a key name is typed as letters.
  void Type(const std::string& text) { Keys({"-l", text}); }

  // Polls the screen until it holds text; a generous guard, not a measure of speed.
  bool WaitScreen(const std::string& text, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      usleep(50000);
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n" << Screen();
    return false;
  }
  // The shell creates the file before it writes to it, so an empty file counts as not ready. After
  // about 30 seconds it returns "", which fails the caller's comparison.
  std::string WaitFile(const std::string& name) {
    for (int i = 0; i < 600; ++i) {
      Result<std::string> s = ReadFile(root_->Join(name));
      if (s.ok() && !s->empty()) return *s;
      usleep(50000);
    }
    return "";
  }
  // Waits until the approval panel has been up longer than its settle delay.
  void Settle() { usleep(800000); }

  // Writes an executable script.
  void Script(const std::string& path, const std::string& body) {
    ASSERT_FALSE(MkdirAll(filepath::Dir(path), 0755));
    ASSERT_FALSE(WriteFile(path, "#!/bin/sh\n" + body, 0755));
  }
  // The chat's session id, from its log.
  std::string SessionID() {
    // Finds the first "session=" in the log, eight characters long, and reads up to the next space
    // or line end. The log is appended to, so this stays the id of the first chat in this home,
    // even after /new or a restart.
    Result<std::string> log = ReadFile(filepath::Join(home_, "logs", "tui.log"));
    if (!log.ok()) return "";
    size_t p = log->find("session=");
    if (p == std::string::npos) return "";
    p += 8;
    size_t e = log->find_first_of(" \n", p);
    return log->substr(p, e - p);
  }
  // Counts requests since the fake was made, so those of an earlier chat in the same test are
  // included. A timeout returns false and records no failure, so the caller has to assert it.
  bool WaitRequests(size_t n) {
    for (int i = 0; i < 600; ++i) {
      if (fake_->Requests().size() >= n) return true;
      usleep(50000);
    }
    return false;
  }
  std::string LastRequest() {
    auto reqs = fake_->Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }

  // root_ and fake_ live through the whole test, which is what lets a second chat find the stored
  // sessions and the replies still queued.
  std::unique_ptr<testutil::TempHome> root_;
  std::string home_, cwd_, socket_;
  Strings extra_env_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

TEST_F(ChatE2ETest, WelcomeStreamedReplyAndQuitRestoresTheTerminal) {
  // The reply arrives in several pieces that cut through the text, so the screen has to show them
  // joined: "Hello " and "from **Quelt**." become one line without the asterisks.
  fake_->Enqueue(OpenAIStream()
                     .Content("## Plan\n\n- first\n- second\n\n```sh\necho hi\n```\n\n")
                     .Content("| name | size |\n|---|--:|\n| alpha | 10 |\n| beta | 2 |\n\n")
                     .Content("Hello ")
                     .Content("from **Quelt**.")
                     .Finish("stop")
                     .Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  std::string s = Screen();
  EXPECT_NE(s.find("model:"), std::string::npos);
  EXPECT_NE(s.find("fake-model"), std::string::npos);
  EXPECT_NE(s.find("general · confirm"), std::string::npos);
  EXPECT_NE(s.find("folder:"), std::string::npos);
  EXPECT_NE(s.find("~/cwd"), std::string::npos);
  // The hint line is cut to fit the 100 columns, hence "edito…", while the turn counter at the
  // right end stays whole.
  EXPECT_NE(s.find(" Enter send · ↑ history · ← sessions · Ctrl+R search · @ file · ! shell · "
                   "Ctrl+G edito…  ·  turn 0"),
            std::string::npos)
      << s;
  // The chat draws on the alternate screen and has asked the terminal for mouse events; the first
  // of these must be undone at exit, as checked below.
  EXPECT_EQ(Format("#{alternate_on}"), "1");
  EXPECT_EQ(Format("#{mouse_any_flag}"), "1");

  Type("hello");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("from Quelt."));
  ASSERT_TRUE(WaitScreen("Worked for"));
  s = Screen();
  EXPECT_NE(s.find("• Plan"), std::string::npos) << s;
  EXPECT_NE(s.find("• first"), std::string::npos) << s;
  EXPECT_NE(s.find("    echo hi"), std::string::npos) << s;
  // The second column is marked as right-aligned in the Markdown, so "10" ends under the last
  // letter of "size".
  EXPECT_NE(s.find("   name     size"), std::string::npos) << s;
  EXPECT_NE(s.find("━━━━━━━  ━━━━━━"), std::string::npos) << s;
  EXPECT_NE(s.find("   alpha      10"), std::string::npos) << s;
  EXPECT_NE(s.find("› hello"), std::string::npos) << s;
  EXPECT_NE(s.find("turn 1"), std::string::npos) << s;
  auto reqs = fake_->Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_NE(reqs.back().body.find("hello"), std::string::npos);

  Result<std::string> log = ReadFile(filepath::Join(home_, "logs", "tui.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("TUI started"), std::string::npos);
  EXPECT_NE(log->find("session=chat_"), std::string::npos);

  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
  // After the exit the alternate screen must be left and the cursor visible again, or the user's
  // shell would be unusable.
  EXPECT_EQ(Format("#{alternate_on}"), "0");
  EXPECT_EQ(Format("#{cursor_flag}"), "1");
  std::string stty = WaitFile("stty");
  // The leading space matters: stty prints "-icanon" when line input is off, and that does not
  // contain " icanon".
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" echo"), std::string::npos) << stty;
}

TEST_F(ChatE2ETest, EscInterruptsAHeldStreamAndSteeringReachesTheModel) {
  testutil::Gate started, release;
  // The stream stays open after its text, so the turn cannot finish by itself and only Escape can
  // end it.
  fake_->Enqueue(OpenAIStream().Content("working on it").Signal(started).Hang());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("long task");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("working on it"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitScreen("(cancelled by user)"));
  ASSERT_TRUE(WaitScreen("◼ interrupted"));
  // The normal hint line is back once the chat is idle. Waiting for it makes the next Ctrl+C a
  // plain quit and not a quit in the middle of a turn.
  ASSERT_TRUE(WaitScreen("Enter send"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ApprovalPanelRunsOrDeniesACommand) {
  // Two replies make up one turn: the model asks for the command, and after the result of the
  // command it answers with "made it".
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_1", "exec", R"({"command":"touch made.txt"})")
                     .Finish("tool_calls")
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("made it").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("make a file");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Would you like to run the following command?"));
  std::string s = Screen();
  EXPECT_NE(s.find("$ touch made.txt"), std::string::npos) << s;
  EXPECT_NE(s.find("1. Yes, proceed (y)"), std::string::npos) << s;
  EXPECT_NE(s.find("3. No, and tell Quelt what to do differently (n)"), std::string::npos) << s;
  // The answer key is held back until the panel has been up for a while; a key sent at once could
  // be ignored.
  Settle();
  Keys({"y"});
  ASSERT_TRUE(WaitScreen("✓ approved: exec touch made.txt"));
  ASSERT_TRUE(WaitScreen("made it"));
  // The file must be in the working folder, which shows that the command really ran and where it
  // ran.
  EXPECT_TRUE(Stat(filepath::Join(cwd_, "made.txt")).ok()) << Screen();
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, SlashCommands) {
  // No reply is queued, because these commands are handled by the chat itself and do not need the
  // model.
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/frobnicate");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("unknown command: /frobnicate (try /help)"));
  Type("/permissions readonly");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("permission mode set to readonly"));
  ASSERT_TRUE(WaitScreen("fake-model · readonly"));
  Type("/model");
  Keys({"Enter"});
  // The gateway address in the environment leads nowhere, so the list of models cannot be fetched
  // and the command has to say so.
  ASSERT_TRUE(WaitScreen("model catalog unavailable"));
  Type("/help");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Ctrl+C  quit"));
  // The help is longer than the pane and the view ends at its last lines, so the test scrolls to
  // the top to see the first heading.
  Keys({"C-Home"});
  ASSERT_TRUE(WaitScreen("Common"));
  Type("/quit");
  Keys({"Enter"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, NeedsATerminal) {
  // Started directly, without tmux: standard input is the null device and standard output is
  // captured, so neither is a terminal.
  Command cmd({QUELT_BINARY, "chat"});
  cmd.SetEnv(Env());
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  ASSERT_FALSE(cmd.Start());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  (void)cmd.Wait(ctx);
  cancel();
  // There is no status if the program did not end within the minute, so this is checked before the
  // code is read.
  ASSERT_TRUE(cmd.Status());
  EXPECT_EQ(cmd.Status()->code, 2);
  EXPECT_EQ(cmd.CapturedStderr(),
            "quelt chat requires an interactive terminal (TTY).\n"
            "For non-interactive use:  quelt exec --query \"...\"\n");
}

TEST_F(ChatE2ETest, SteerQueueAndPasteDuringAHeldStream) {
  // The gate holds the first reply open, so the steering text and the queued text are both entered
  // while a turn is running.
  testutil::Gate release;
  fake_->Enqueue(
      OpenAIStream().Content("first part").WaitFor(release).Content(" done").Finish("stop").Done());
  fake_->Enqueue(OpenAIStream().Content("second reply").Finish("stop").Done());
  fake_->Enqueue(OpenAIStream().Content("queued reply").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("start");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("first part"));
  // A pasted text with a line break stays in the composer and sends nothing.
  Output({"tmux", "-L", socket_, "set-buffer", "line one\nline two"});
  // With -p tmux marks the text as a paste if the program has asked for that. The chat can then
  // tell its line break from the Enter key.
  Output({"tmux", "-L", socket_, "paste-buffer", "-p"});
  ASSERT_TRUE(WaitScreen("line two"));
  std::string s = Screen();
  EXPECT_NE(s.find("› line one"), std::string::npos) << s;
  // Empties the two pasted lines: Ctrl+U clears the second, Backspace removes the line break, and
  // the second Ctrl+U clears the first.
  Keys({"C-u", "BSpace", "C-u"});
  Type("steer this way");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("↳ steer this way  (sent to the running turn)"));
  // Enter sends a text to the running turn, while Tab keeps it for the next one. The screen shows
  // the two differently.
  Type("after this");
  Keys({"Tab"});
  ASSERT_TRUE(WaitScreen("  ⏎ after this"));
  ASSERT_TRUE(WaitScreen("    queued for after this turn · Alt+↑ edit the last one"));
  // Opened only after both texts are on the screen. Released earlier, the turn could end before
  // they were entered.
  release.Open();
  ASSERT_TRUE(WaitScreen("queued reply"));
  auto reqs = fake_->Requests();
  ASSERT_GE(reqs.size(), 3u);
  // The steering text may be carried by any of the requests, so all are searched. The queued text
  // must be in the last one, since it starts the turn after.
  bool steered = false;
  for (const auto& r : reqs)
    steered = steered || r.body.find("steer this way") != std::string::npos;
  EXPECT_TRUE(steered);
  EXPECT_NE(reqs.back().body.find("after this"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, QuitDuringAHangingStreamAndTerminationRestore) {
  // The stream does not end by itself, so an exit status of 0 shows that Ctrl+C stops the running
  // turn instead of waiting for the model.
  fake_->Enqueue(OpenAIStream().Content("hanging").Hang());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("go");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("hanging"));
  Keys({"C-c"});
  ASSERT_TRUE(WaitScreen("(quitting — waiting for in-flight turn to wind down)"));
  EXPECT_EQ(WaitFile("status"), "0\n");
  EXPECT_EQ(Format("#{alternate_on}"), "0");
}

TEST_F(ChatE2ETest, TerminationSignalRestoresTheTerminal) {
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  // The chat is the only child of this pane's shell; other tests' chats run beside it.
  std::string pid = Output({"pgrep", "-P", Format("#{pane_pid}")});
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  Output({"kill", "-TERM", pid});
  // Only the fact that the chat ended is checked, not its status. What matters is that the
  // terminal is restored, as after a normal quit.
  EXPECT_FALSE(WaitFile("status").empty());
  EXPECT_EQ(Format("#{alternate_on}"), "0");
  EXPECT_EQ(Format("#{cursor_flag}"), "1");
  std::string stty = WaitFile("stty");
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
}

TEST_F(ChatE2ETest, OutsideEscapesNeverReachTheTerminal) {
  // The reply mixes text with sequences that would set the clipboard, change the window title,
  // clear the screen and move the cursor, and adds a C1 control character, a carriage return and a
  // byte that is not valid UTF-8.
  std::string hostile =
      "before\x1b]52;c;aGVsbG8=\x07 \x1b]2;pwned\x07\x1b[2J\x1b[1;1Hmid\xc2\x9b\rover \xff after";
  fake_->Enqueue(OpenAIStream().Content(hostile).Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  // The title is read before the reply arrives, so the comparison at the end does not depend on
  // what tmux uses by default.
  std::string title = Format("#{pane_title}");
  Type("show me");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("over"));
  ASSERT_TRUE(WaitScreen("Worked for"));
  std::string s = Screen();
  EXPECT_NE(s.find("› show me"), std::string::npos) << s;  // the earlier transcript stays
  EXPECT_NE(s.find("turn 1"), std::string::npos) << s;     // and so do the bottom lines
  // Start lets tmux accept clipboard escapes, so an empty list means that the sequence in the
  // reply was not passed on.
  EXPECT_EQ(Output({"tmux", "-L", socket_, "list-buffers"}), "");
  EXPECT_EQ(Format("#{pane_title}"), title);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ResizesKeepTheBottomLines) {
  fake_->Enqueue(OpenAIStream().Content("| a | b |\n|---|---|\n| 1 | 2 |\n").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("table");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  // A narrow, a wide and a very narrow pane are applied one after the other to the same running
  // chat, so each layout starts from the one before.
  for (auto [w, h] : {std::pair{40, 15}, std::pair{200, 50}, std::pair{10, 12}}) {
    Output(
        {"tmux", "-L", socket_, "resize-window", "-x", std::to_string(w), "-y", std::to_string(h)});
    ASSERT_TRUE(WaitScreen("turn 1"));
    // "turn 1" may still be on the screen from before the resize, so the wait above can return
    // early. The pause gives the chat time to redraw.
    usleep(300000);
    std::string s = Screen();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
      // For a last line without a line break nl is npos. substr then takes the rest of the text,
      // and the next step ends the loop.
      size_t nl = s.find('\n', start);
      lines.push_back(s.substr(start, nl - start));
      start = nl == std::string::npos ? s.size() : nl + 1;
    }
    // tmux prints one line for each row, so the count must equal the pane's height. The last row
    // has to be the status line, for which only "turn" is checked because 10 columns leave little
    // room.
    ASSERT_EQ(static_cast<int>(lines.size()), h) << s;
    EXPECT_NE(lines.back().find("turn"), std::string::npos) << s;
  }
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, CommandLine) {
  fake_->Enqueue(OpenAIStream().Content("on it").Finish("stop").Done());
  // Four separate arguments reach the model as one message, joined with spaces, and the turn
  // starts without Enter being pressed.
  Start({"fix", "the", "failing", "test"});
  ASSERT_TRUE(WaitScreen("on it"));
  ASSERT_TRUE(WaitScreen("Worked for"));
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_NE(fake_->Requests()[0].body.find("fix the failing test"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ResumeOfAnUnknownSessionKeepsThePrompt) {
  // The session cannot be found, so sending the prompt would put it in the wrong conversation. It
  // is left in the input box instead, and the model gets no request.
  Start({"-resume", "x", "hello there"});
  ASSERT_TRUE(WaitScreen("no unique session matches \"x\" (try /resume to pick from a list)"));
  ASSERT_TRUE(WaitScreen("the prompt from the command line was not sent; it is in the input box"));
  EXPECT_NE(Screen().find("› hello there"), std::string::npos);
  EXPECT_TRUE(fake_->Requests().empty());
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ContinueAndResumeBringBackAStoredConversation) {
  // The replies are numbered so that the screen shows which request each one answered: "reply 0"
  // belongs to the first chat, "reply 1" to the second.
  for (int i = 0; i < 3; ++i) {
    fake_->Enqueue(OpenAIStream().Content("reply " + std::to_string(i)).Finish("stop").Done());
  }
  Start({"remember the word pelican"});
  ASSERT_TRUE(WaitScreen("reply 0"));
  ASSERT_TRUE(WaitScreen("Worked for"));
  std::string first = SessionID();
  ASSERT_FALSE(first.empty());
  Keys({"C-c"});
  ASSERT_EQ(WaitFile("status"), "0\n");
  // The second chat writes the same file. If the old one stayed, the last WaitFile would return at
  // once with the first chat's "0\n".
  ASSERT_FALSE(RemoveAll(root_->Join("status")));
  Output({"tmux", "-L", socket_, "kill-server"});
  socket_ += "-again";  // a fresh tmux server: the old one may still be shutting down

  // The latest session comes back with its transcript, then the prompt goes to the model with
  // the earlier conversation in front of it.
  Start({"-continue", "which word?"});
  ASSERT_TRUE(WaitScreen("resumed session " + first));
  ASSERT_TRUE(WaitScreen("reply 1"));
  std::string s = Screen();
  EXPECT_NE(s.find("remember the word pelican"), std::string::npos) << s;
  EXPECT_NE(s.find("reply 0"), std::string::npos) << s;
  // The fake has served both chats, so the request of the second one is number 2.
  ASSERT_TRUE(WaitRequests(2));
  EXPECT_NE(LastRequest().find("pelican"), std::string::npos);
  EXPECT_NE(LastRequest().find("which word?"), std::string::npos);
  ASSERT_TRUE(WaitScreen("Worked for"));

  // A fresh session, then back through the picker: the earlier session is first among the
  // others and the cursor starts on it.
  Type("/new");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("new session: chat_"));
  Type("/resume");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Resume a session"));
  ASSERT_TRUE(WaitScreen("ctrl+a archive · ctrl+x delete"));
  // Enter takes the entry under the cursor without moving it, so this also checks the order of the
  // list.
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("resumed session " + first));
  EXPECT_NE(Screen().find("which word?"), std::string::npos);
  // The session is already open at this point, and naming it again finds no match: the search
  // covers the other sessions only.
  Type("/resume " + first);
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("no unique session matches"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, FullPermissionFromTheCommandLine) {
  // The mode is given in capitals to show that case does not matter; the screen shows it in lower
  // case.
  Start({"-permission", "FULL"});
  ASSERT_TRUE(WaitScreen("general · full"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, FlagErrors) {
  // An existing path that is not a folder, for the last case below.
  ASSERT_FALSE(WriteFile(root_->Join("afile"), "x"));
  // Standard input is the null device in these runs, so each case also shows that its flag is
  // checked before the terminal is. Otherwise they would all report the missing terminal.
  struct Case {
    Strings args;
    std::string err;
  } cases[] = {
      {{"-resume", "x", "-continue"}, "error: use either --resume or --continue\n"},
      {{"-permission", "admin"},
       "error: unknown permission mode \"admin\" (want confirm, full or readonly)\n"},
      {{"-C", root_->Join("afile")}, "error: -C " + root_->Join("afile") + ": not a directory\n"},
  };
  for (const auto& c : cases) {
    Strings args = {QUELT_BINARY, "chat"};
    for (const auto& a : c.args) args.push_back(a);
    Command cmd(args);
    cmd.SetEnv(Env());
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    ASSERT_FALSE(cmd.Start());
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    (void)cmd.Wait(ctx);
    cancel();
    ASSERT_TRUE(cmd.Status());
    EXPECT_EQ(cmd.Status()->code, 2) << c.args[0];
    EXPECT_EQ(cmd.CapturedStderr(), c.err);
  }
}

TEST_F(ChatE2ETest, AskUserPanelAnswersWithTheSecondOption) {
  // The model offers three options, and the panel adds a fourth for a free answer, so "Other" is
  // number 4.
  fake_->Enqueue(
      OpenAIStream()
          .ToolCall(0, "call_q", "ask_user",
                    R"({"questions":[{"question":"Which flavour?","options":[{"label":"Vanilla"},)"
                    R"({"label":"Chocolate"},{"label":"Mint"}]}]})")
          .Finish("tool_calls")
          .Done());
  fake_->Enqueue(OpenAIStream().Content("noted").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("ask me");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Which flavour?"));
  std::string s = Screen();
  EXPECT_NE(s.find("2. Chocolate"), std::string::npos) << s;
  EXPECT_NE(s.find("4. Other (type your own answer)"), std::string::npos) << s;
  Settle();
  // The digit picks the option and confirms it in one step, without Enter.
  Keys({"2"});
  ASSERT_TRUE(WaitScreen("? Which flavour? → Chocolate"));
  ASSERT_TRUE(WaitScreen("noted"));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The chosen label goes back to the model as the result of the tool call, so it has to be in the
  // second request.
  EXPECT_NE(reqs[1].body.find("Chocolate"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, MouseAndNotifySettingsAreSaved) {
  // A key the chat does not know is put in the settings file first. Saving /mouse and /notify must
  // keep it next to their own values.
  ASSERT_FALSE(WriteFile(filepath::Join(home_, "tui_settings.json"), R"({"x": 1})"));
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  EXPECT_EQ(Format("#{mouse_any_flag}"), "1");
  Type("/mouse off");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("mouse off: drag to select text"));
  // The message can be drawn before tmux has handled the change of mouse mode, so the flag is
  // polled for about 5 seconds.
  for (int i = 0; i < 100 && Format("#{mouse_any_flag}") != "0"; ++i) usleep(50000);
  EXPECT_EQ(Format("#{mouse_any_flag}"), "0");
  Type("/notify osc777");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("method  osc777"));
  Result<std::string> text = ReadFile(filepath::Join(home_, "tui_settings.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"x\": 1"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"mouse\": false"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"method\": \"osc777\""), std::string::npos) << *text;
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, KeyFileErrorsShowAndEnterStillSends) {
  // Tab already has a fixed job, so this binding is refused. The error is shown at the start and
  // sending stays on Enter, which the next step uses.
  ASSERT_FALSE(WriteFile(filepath::Join(home_, "tui_keys.json"), R"({"keys": {"send": "tab"}})"));
  fake_->Enqueue(OpenAIStream().Content("got it").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen("send: tab is reserved (complete and queue)"));
  Type("hi");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("got it"));
  Type("/keys");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("scroll_top"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, DiffInARepositoryAnEmptyOneAndAPlainFolder) {
  // The name and mail address are passed on the command line, because git refuses to commit
  // without them and the machine may have none set.
  auto git = [&](Strings args) {
    Strings argv = {"git", "-C", cwd_, "-c", "user.email=t@example.com", "-c", "user.name=t"};
    for (auto& a : args) argv.push_back(a);
    Output(argv);
  };
  git({"init", "-q"});
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "a.txt"), "one\n"));
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "a.txt"), "one\ntwo\n"));
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "new.txt"), "n\n"));
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/diff");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("± git diff in ~/cwd"));
  ASSERT_TRUE(WaitScreen("+two"));
  ASSERT_TRUE(WaitScreen("?? new.txt"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, DiffWithoutCommitsAndOutsideARepository) {
  std::string plain = root_->Join("plain");
  ASSERT_FALSE(MkdirAll(plain, 0755));
  Output({"git", "-C", cwd_, "init", "-q"});
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "b.txt"), "b\n"));
  // b.txt is staged but not committed, so there is no commit to compare with. The later change
  // must still show up as "+c".
  Output({"git", "-C", cwd_, "add", "b.txt"});
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "b.txt"), "b\nc\n"));
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "u.txt"), "u\n"));
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/diff");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("+c"));
  ASSERT_TRUE(WaitScreen("?? u.txt"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
  // Stops the first tmux server by hand so that a second chat can start under another socket name.
  // The fixture calls TearDown again at the end, for the new name.
  TearDown();
  socket_ += "-2";
  ASSERT_FALSE(RemoveAll(root_->Join("status")));
  // Outside a repository /diff reports the files the agent changed in this session instead, and
  // here there are none.
  Start({"-C", plain});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/diff");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("no files changed by the agent in this TUI session yet"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, DenialStopsTheTurnAndABatchIsAllowedWhole) {
  // The order of the replies is part of the test. A denial ends the turn without another request,
  // so the reply with two tool calls is still there for the next message.
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_d", "exec", R"({"command":"touch denied.txt"})")
                     .Finish("tool_calls")
                     .Done());
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_b1", "exec", R"({"command":"touch one.txt"})")
                     .ToolCall(1, "call_b2", "exec", R"({"command":"touch two.txt"})")
                     .Finish("tool_calls")
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("both done").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("deny this");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("$ touch denied.txt"));
  Settle();
  Keys({"n"});
  ASSERT_TRUE(WaitScreen("✗ denied: exec touch denied.txt"));
  ASSERT_TRUE(WaitScreen("◼ interrupted"));
  // The missing file shows that the denied command was not run, whatever the screen says.
  EXPECT_FALSE(Stat(filepath::Join(cwd_, "denied.txt")).ok());
  ASSERT_TRUE(WaitScreen("Enter send"));
  Type("two at once");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Yes, and allow all 2 tool calls of this step"));
  Settle();
  // One key answers for both calls of the step, so no second panel has to be confirmed before
  // "both done" appears.
  Keys({"b"});
  ASSERT_TRUE(WaitScreen("both done"));
  EXPECT_TRUE(Stat(filepath::Join(cwd_, "one.txt")).ok());
  EXPECT_TRUE(Stat(filepath::Join(cwd_, "two.txt")).ok());
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, HistorySearchMentionsShellLinesAndTheEditor) {
  // Two files to be offered by the @ popup, and three in hidden folders or node_modules, of which
  // the two named model must not appear.
  for (const char* f : {"src/mode.txt", "src/model.txt", ".git/HEAD", "node_modules/x/model.js",
                        ".github/model.yml"}) {
    ASSERT_FALSE(MkdirAll(filepath::Dir(filepath::Join(cwd_, f)), 0755));
    ASSERT_FALSE(WriteFile(filepath::Join(cwd_, f), std::string("content of ") + f));
  }
  std::string editor = root_->Join("editor.sh");
  // Stands in for the user's editor. It gets the path of a file as its first argument and writes a
  // line to it.
  Script(editor, "printf 'written in the editor\\n' > \"$1\"\n");
  extra_env_ = {"VISUAL=" + editor};
  for (int i = 0; i < 4; ++i) fake_->Enqueue(OpenAIStream().Content("ok").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("git ls-files");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  // Up brings back the last message and Down returns to the empty box, which is recognised by its
  // placeholder text.
  Keys({"Up"});
  ASSERT_TRUE(WaitScreen("› git ls-files"));
  Keys({"Down"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));
  Keys({"C-r"});
  // Typed in capitals to show that the history search ignores case. Enter puts the match into the
  // box without sending it, so it has to be cleared afterwards.
  Type("LS");
  ASSERT_TRUE(WaitScreen("history search: LS▏  → git ls-files"));
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("› git ls-files"));
  Keys({"C-u"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));

  // A line that starts with "!" runs in the local shell. Its output is kept and goes to the model
  // with the next message.
  Type("!echo hi");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("! echo hi  (exit 0)"));
  ASSERT_TRUE(WaitScreen("  │ hi"));
  ASSERT_TRUE(WaitScreen("! output goes with next message"));

  Type("fix @src/mo");
  ASSERT_TRUE(WaitScreen("› src/mode.txt"));
  std::string s = Screen();
  EXPECT_NE(s.find("  src/model.txt"), std::string::npos) << s;
  EXPECT_LT(s.find("src/mode.txt"), s.find("src/model.txt")) << s;
  EXPECT_EQ(s.find("model.js"), std::string::npos) << s;
  EXPECT_EQ(s.find("model.yml"), std::string::npos) << s;
  // Down moves from mode.txt to model.txt, and Tab completes the marked entry. The Enter that
  // follows sends the message.
  Keys({"Down"});
  Keys({"Tab"});
  ASSERT_TRUE(WaitScreen("› fix @src/model.txt"));
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("[+ model.txt]"));
  // Two requests, not three: the shell line did not cause one. The second carries the output of
  // the command and the content of the mentioned file.
  ASSERT_TRUE(WaitRequests(2));
  std::string body = LastRequest();
  EXPECT_NE(body.find("I ran `echo hi` in "), std::string::npos);
  EXPECT_NE(body.find("content of src/model.txt"), std::string::npos);

  Keys({"C-g"});
  ASSERT_TRUE(WaitScreen("› written in the editor"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");

  std::string hist = filepath::Join(home_, "tui_history.jsonl");
  Result<std::string> lines = ReadFile(hist);
  ASSERT_TRUE(lines.ok());
  // One JSON string for each sent line, oldest first. The search text and the text from the editor
  // were not sent, so they are missing.
  EXPECT_EQ(*lines, "\"git ls-files\"\n\"!echo hi\"\n\"fix @src/model.txt\"\n");
  Result<FileInfo> fi = Stat(hist);
  ASSERT_TRUE(fi.ok());
  // The history can hold private text, so only its owner may read or write it.
  EXPECT_EQ(fi->Perm(), 0600u);

  // After a restart the history is still there.
  ASSERT_FALSE(Remove(root_->Join("status")));
  Output({"tmux", "-L", socket_, "kill-server"});
  socket_ = "quelt-chat-test-" + RandomHex(6);  // a fresh server: the old one may still be going
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Keys({"Up"});
  ASSERT_TRUE(WaitScreen("› fix @src/model.txt"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ModeCycleShortcutsEditFromHereCopyAndExport) {
  std::string clip = root_->Join("clipboard");
  // Takes the place of the real clipboard program and writes what it receives to a file, so the
  // test needs no display and can read the copied text.
  Script(filepath::Join(root_->Path(), "bin", "xclip"), "cat > " + ShellQuote(clip) + "\n");
  fake_->Enqueue(OpenAIStream().Content("first **reply**").Finish("stop").Done());
  fake_->Enqueue(OpenAIStream().Content("second reply").Finish("stop").Done());
  // The folder of the script comes first in PATH, so it is found before an installed xclip.
  extra_env_ = {"PATH=" + root_->Join("bin") + ":/usr/local/bin:/usr/bin:/bin"};
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  // Shift+Tab starts from confirm and comes back to it after four steps. The fifth press below
  // leaves the chat in plan mode for the message that follows.
  const char* modes[] = {"fake-model · confirm · plan mode", "fake-model · full",
                         "fake-model · readonly", "fake-model · confirm"};
  for (const char* m : modes) {
    Keys({"BTab"});
    ASSERT_TRUE(WaitScreen(m));
  }
  Keys({"BTab"});
  ASSERT_TRUE(WaitScreen("confirm · plan mode"));
  Type("?");
  ASSERT_TRUE(WaitScreen("Keyboard shortcuts"));
  // The key closes the list of shortcuts and is not typed: the placeholder shows that the box is
  // still empty.
  Keys({"x"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));
  EXPECT_EQ(Screen().find("Keyboard shortcuts"), std::string::npos);

  Type("hello there");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("first reply"));
  ASSERT_TRUE(WaitScreen("Worked for"));
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_NE(LastRequest().find("# Quelt Plan mode"), std::string::npos);

  Type("/copy");
  Keys({"Enter"});
  // The source "first **reply**" has 15 characters. The screen shows it without the four
  // asterisks, so the count and the file prove that the Markdown was copied.
  ASSERT_TRUE(WaitScreen("copied reply to the clipboard (15 characters, Markdown source)"));
  EXPECT_EQ(WaitFile("clipboard"), "first **reply**");
  Type("/export");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("exported the transcript to"));
  // The export is named after the session and placed in the working folder.
  Result<std::string> doc = ReadFile(filepath::Join(cwd_, "quelt-" + SessionID() + ".md"));
  ASSERT_TRUE(doc.ok()) << Screen();
  EXPECT_NE(doc->find("## You\n\nhello there\n\n## Quelt\n\nfirst **reply**\n\n"),
            std::string::npos)
      << *doc;

  Keys({"Escape"});
  ASSERT_TRUE(WaitScreen("press Esc again to edit your previous message"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitScreen("── editing from here"));
  ASSERT_TRUE(WaitScreen("› hello there"));
  // Clearing the box also cancels the edit, so the marker in the transcript must go away.
  Keys({"C-u"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));
  EXPECT_EQ(Screen().find("── editing from here"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, CopyWithoutAClipboardProgram) {
  fake_->Enqueue(OpenAIStream().Content("a reply").Finish("stop").Done());
  // The folder was not created, so no program can be found through this PATH. It is set for the
  // chat alone, and the shell around it still finds stty and sleep.
  extra_env_ = {"PATH=" + root_->Join("empty")};
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("hi");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  Type("/copy");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("copy failed: no clipboard program found"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, PlanMcpSkillsNewAndTheDeleteConfirmation) {
  fake_->Enqueue(OpenAIStream().Content("fine").Finish("stop").Done());
  fake_->Enqueue(OpenAIStream().Content("planned").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("first");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  std::string first = SessionID();
  Type("/plan");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("plan mode on: the agent plans and asks before making changes"));
  ASSERT_TRUE(WaitScreen("fake-model · confirm · plan mode"));
  Type("/mcp");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("no MCP servers configured"));
  // The built-in skill is the only one in a project without skills of its own.
  Type("/skills list");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("skills (1):"));
  ASSERT_TRUE(WaitScreen("create-workflow"));
  ASSERT_TRUE(WaitScreen("(* always loaded) · /skills reload to rescan"));
  // A title made only of spaces counts as missing and gets the usage line.
  Type("/rename   ");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("usage: /rename <new title>"));

  Type("/delete");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Delete session " + first + "? This cannot be undone."));
  // The cursor starts on Cancel, so a hasty Enter deletes nothing. That is what the next key
  // checks.
  ASSERT_TRUE(WaitScreen("› 1. Cancel"));
  EXPECT_NE(Screen().find("2. Delete for good"), std::string::npos);
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));
  EXPECT_EQ(Screen().find("deleted session"), std::string::npos);

  Type("/new");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("new session: chat_"));
  ASSERT_TRUE(WaitScreen("working in ~/cwd"));
  Type("after new");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("planned"));
  ASSERT_TRUE(WaitRequests(2));
  // The new session starts its own conversation, still in plan mode.
  std::string body = LastRequest();
  // The quotes belong to the search: they match a message that consists of the word alone, as it
  // would stand in the JSON if the old conversation had been sent along.
  EXPECT_EQ(body.find("\"first\""), std::string::npos);
  EXPECT_NE(body.find("# Quelt Plan mode"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, RawViewAndFind) {
  // The word occurs once in small letters and once in capitals, and the search is expected to
  // count both.
  fake_->Enqueue(OpenAIStream()
                     .Content("an error on one line\n\nnothing here\n\nand an ERROR below")
                     .Finish("stop")
                     .Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("report");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  Keys({"C-f"});
  ASSERT_TRUE(WaitScreen("type to search the conversation"));
  Type("error");
  // The search starts at the newest match, hence 2/2, and Up moves to the older one.
  ASSERT_TRUE(WaitScreen("find: error▏  2/2"));
  Keys({"Up"});
  ASSERT_TRUE(WaitScreen("find: error▏  1/2"));
  Keys({"Escape"});
  // Waits for the search line to disappear before typing, because letters sent too early would
  // still go into the search.
  for (int i = 0; i < 600 && Screen().find("find: ") != std::string::npos; ++i) usleep(50000);
  ASSERT_EQ(Screen().find("find: "), std::string::npos);

  Type("/raw");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("raw mode: scroll and select in your terminal"));
  // Raw mode leaves the alternate screen and prints the conversation in the normal one, where the
  // terminal can scroll and select. Enter goes back.
  EXPECT_EQ(Format("#{alternate_on}"), "0");
  EXPECT_NE(Screen().find("and an ERROR below"), std::string::npos) << Screen();
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Ask Quelt anything"));
  EXPECT_EQ(Format("#{alternate_on}"), "1");
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, VimKeys) {
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/vim");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("-- INSERT --"));
  Type("foo bar");
  Keys({"Escape"});
  ASSERT_TRUE(WaitScreen("-- NORMAL --"));
  // In normal mode 0 moves to the start of the line and dw deletes the first word, so "foo bar"
  // becomes "bar".
  Type("0");
  Type("dw");
  ASSERT_TRUE(WaitScreen("│ › bar "));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, BackgroundTaskIsCountedAnnouncedAndListed) {
  // The sleep keeps the task alive long enough for the "bg 1" counter to be seen before the task
  // ends.
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_bg", "exec",
                               R"({"command":"sleep 2; echo finished","background":true})")
                     .Finish("tool_calls")
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("started it").Finish("stop").Done());
  // These are ready for model requests made after the task has ended, so such a request does not
  // meet an empty queue.
  for (int i = 0; i < 2; ++i) {
    fake_->Enqueue(OpenAIStream().Content("the task is done").Finish("stop").Done());
  }
  Start({"-permission", "full"});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/stop all");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("no running background tasks"));
  Type("run it in the background");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("started it"));
  ASSERT_TRUE(WaitScreen("bg 1"));
  ASSERT_TRUE(WaitScreen(" done (exit 0): sleep 2; echo finished"));
  Type("/ps");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("background tasks (1):"));
  // A finished task is still listed by /ps, but the counter includes running ones only.
  EXPECT_EQ(Screen().find("bg 1"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, SessionCommandsReachTheStore) {
  for (int i = 0; i < 3; ++i) fake_->Enqueue(OpenAIStream().Content("fine").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("first");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  std::string first = SessionID();
  ASSERT_FALSE(first.empty());
  // The database is searched for by name, so the test does not depend on the folder in which the
  // home keeps it.
  std::string db = Output({"find", home_, "-name", "sessions.db"});
  while (!db.empty() && db.back() == '\n') db.pop_back();
  ASSERT_FALSE(db.empty());
  // Reads the database with the sqlite3 program while the chat is running, so the checks see what
  // was stored and not only what the screen claims.
  auto query = [&](const std::string& sql) {
    std::string out = Output({"sqlite3", db, sql});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  Type("/rename a  b");
  Keys({"Enter"});
  // The two spaces inside the title are kept, both on the screen and in the store.
  ASSERT_TRUE(WaitScreen("renamed this session to \"a  b\""));
  EXPECT_EQ(query("select title from sessions where id='" + first + "'"), "a  b");

  Type("/fork");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("(the original session is unchanged)"));
  std::string forked = Screen();
  size_t arrow = forked.find("→ chat_");
  ASSERT_NE(arrow, std::string::npos) << forked;
  // Skips the arrow and the space, counted in bytes, and takes as many characters as the first id
  // has, since both ids have the same form and length.
  std::string copy = forked.substr(arrow + std::string("→ ").size(), first.size());
  EXPECT_EQ(query("select count(*) from sessions where id in ('" + first + "','" + copy + "')"),
            "2");

  Type("/archive");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("(restore it from the desktop app)"));
  std::string s = Screen();
  EXPECT_NE(s.find("new session: chat_"), std::string::npos) << s;
  EXPECT_NE(s.find("working in ~/cwd"), std::string::npos) << s;
  // The fork had become the open session, so it is the one archived and the original stays
  // untouched.
  EXPECT_EQ(query("select archived from sessions where id='" + copy + "'"), "1");
  EXPECT_EQ(query("select archived from sessions where id='" + first + "'"), "0");

  Type("second");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  // The number is taken right before the deletion, so the check is for one session less and does
  // not rely on how many rows the earlier steps made.
  std::string count = query("select count(*) from sessions");
  Type("/delete");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("This cannot be undone."));
  ASSERT_TRUE(WaitScreen("› 1. Cancel"));
  Keys({"Down"});
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("deleted session chat_"));
  EXPECT_EQ(std::stoi(query("select count(*) from sessions")), std::stoi(count) - 1);
  EXPECT_EQ(query("select count(*) from sessions where id='" + first + "'"), "1");
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, InitAndCompact) {
  fake_->Enqueue(OpenAIStream().Content("wrote it").Finish("stop").Done());
  // With the file in place /init has to refuse without asking the model. After its removal the
  // same command sends its built-in instructions.
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "AGENTS.md"), "x", 0644));
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/init");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("~/cwd/AGENTS.md already exists; /init does not overwrite it"));
  EXPECT_TRUE(fake_->Requests().empty());
  ASSERT_FALSE(Remove(filepath::Join(cwd_, "AGENTS.md")));
  Type("/init");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("wrote it"));
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_NE(LastRequest().find("Create an AGENTS.md file in the root of the current working"),
            std::string::npos);
  // The transcript shows the short command, not the long text that was sent for it.
  EXPECT_NE(Screen().find("› /init"), std::string::npos) << Screen();
  ASSERT_TRUE(WaitScreen("Worked for"));
  Type("/compact");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("nothing to compact yet: the conversation is still short"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, StatusAndUsageReports) {
  // The fake reports 1200 input and 34 output tokens, so the total must read 1,234.
  fake_->Enqueue(OpenAIStream().Content("fine").Finish("stop").Usage(1200, 34).Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/usage");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("no usage yet: nothing has been sent in this session"));
  Type("hello");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  Type("/status");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Permissions:"));
  std::string s = Screen();
  EXPECT_NE(s.find("confirm (asks before writing files or running commands)"), std::string::npos)
      << s;
  EXPECT_NE(s.find("Directory:"), std::string::npos) << s;
  EXPECT_NE(s.find("~/cwd"), std::string::npos) << s;
  EXPECT_NE(s.find("Context window:"), std::string::npos) << s;
  Type("/usage");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("usage for this session:"));
  ASSERT_TRUE(WaitScreen("  total       1,234 tokens"));
  s = Screen();
  EXPECT_NE(s.find("  input       1,200 tokens"), std::string::npos) << s;
  EXPECT_NE(s.find("  models      fake-model"), std::string::npos) << s;
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, MentionAndRecap) {
  for (int i = 0; i < 2; ++i) fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Done());
  ASSERT_FALSE(MkdirAll(filepath::Join(cwd_, "docs"), 0755));
  // The text of the file occurs nowhere else in the test. Finding it in the request proves that
  // the content was sent and not only the path.
  ASSERT_FALSE(WriteFile(filepath::Join(cwd_, "docs", "notes.txt"), "the notes say kiwi", 0644));
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/recap");
  Keys({"Enter"});
  // Without a conversation /recap sends nothing, so both queued replies are left for the two real
  // requests.
  ASSERT_TRUE(WaitScreen("nothing to recap yet: send a message first"));
  Type("/mention");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Mention a file"));
  ASSERT_TRUE(WaitScreen("notes.txt"));
  // Enter puts the marked file into the box as a mention. It does not send, so "read it" becomes
  // part of the same message.
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("› @docs/notes.txt"));
  Type("read it");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_NE(LastRequest().find("the notes say kiwi"), std::string::npos) << LastRequest();
  Type("/recap");
  Keys({"Enter"});
  ASSERT_TRUE(WaitRequests(2));
  EXPECT_NE(LastRequest().find("Summarize this conversation so far for me."), std::string::npos);
  ASSERT_TRUE(WaitScreen("› /recap"));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, ProposedPlanBoxOfferAndImplement) {
  testutil::Gate drafted, release;
  // The gate stops the reply in the middle of the plan, after its first step, so the drafting
  // state stays on the screen until the test has seen it.
  fake_->Enqueue(OpenAIStream()
                     .Content("Here is the plan.\n<proposed_plan>\n1. Write the parser\n")
                     .Signal(drafted)
                     .WaitFor(release)
                     .Content("2. Test it\n</proposed_plan>\n")
                     .Finish("stop")
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("implemented").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("/plan");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("fake-model · confirm · plan mode"));
  Type("make a plan");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Proposed plan (drafting…)"));
  EXPECT_NE(Screen().find("╭"), std::string::npos);
  release.Open();
  ASSERT_TRUE(WaitScreen("What next with this plan?"));
  std::string s = Screen();
  EXPECT_EQ(s.find("(drafting…)"), std::string::npos) << s;
  EXPECT_NE(s.find("2. Test it"), std::string::npos) << s;
  EXPECT_NE(s.find("leave plan mode; results go to ~/cwd"), std::string::npos) << s;
  // Enter takes the first choice, which leaves plan mode and sends the plan as a new message.
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Implement the plan above"));
  ASSERT_TRUE(WaitScreen("implemented"));
  ASSERT_TRUE(WaitRequests(2));
  std::string body = LastRequest();
  // The request is JSON, so a line break inside the message shows as a backslash and an n. The
  // plan arrives without its surrounding tags.
  EXPECT_NE(
      body.find("请按以下已确认的方案实施，并完成验证：\\n\\n1. Write the parser\\n2. Test it"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find("用户选择的成果目录：\\\"" + cwd_ + "\\\""), std::string::npos) << body;
  // Neither the request nor the screen may still mention plan mode, or the model would go on
  // planning.
  EXPECT_EQ(body.find("# Quelt Plan mode"), std::string::npos);
  EXPECT_EQ(Screen().find("confirm · plan mode"), std::string::npos);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, PluginAndSkillBrowsers) {
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  // The built-in skill is not one the runtime offers for a message, so the popup leaves it out.
  Type("/create");
  ASSERT_TRUE(WaitScreen("› /create"));
  // Something that must not appear cannot be waited for, so the popup gets half a second to show
  // up.
  usleep(500000);
  EXPECT_EQ(Screen().find("skill · "), std::string::npos) << Screen();
  // Seven presses, one for each character of "/create".
  for (int i = 0; i < 7; ++i) Keys({"BSpace"});
  Type("/plugins");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Plugins enabled in general mode."));
  ASSERT_TRUE(WaitScreen("nothing matches"));
  EXPECT_NE(Screen().find("Enabled (0)"), std::string::npos);
  Keys({"Escape"});
  ASSERT_TRUE(WaitGone("Plugins enabled in general mode."));
  Type("/skills");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Skills loaded in this mode. 0 can be picked for a message."));
  ASSERT_TRUE(WaitScreen("create-workflow"));
  Type("flow");
  ASSERT_TRUE(WaitScreen("flow▏"));
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("it cannot be picked for a message"));
  // Escape goes back one level at a time: first the notice, then the filter text, then the browser
  // itself. Each step is awaited so that two presses are not taken as one.
  Keys({"Escape"});
  ASSERT_TRUE(WaitGone("it cannot be picked for a message"));
  ASSERT_TRUE(WaitScreen("flow▏"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitGone("flow▏"));
  Keys({"Escape"});
  ASSERT_TRUE(WaitGone("Skills loaded in this mode."));
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

TEST_F(ChatE2ETest, AResumedSessionWorksInItsProjectFolder) {
  fake_->Enqueue(OpenAIStream().Content("noted").Finish("stop").Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("remember this");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  std::string first = SessionID();
  ASSERT_FALSE(first.empty());
  Keys({"C-c"});
  ASSERT_EQ(WaitFile("status"), "0\n");
  ASSERT_FALSE(RemoveAll(root_->Join("status")));
  Output({"tmux", "-L", socket_, "kill-server"});
  socket_ += "-again";

  // The desktop lists the session under a project with a folder of its own.
  std::string folder = root_->Join("projdir");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  // Opens the same home as the chat, so the project made here is found when the session is
  // resumed.
  desktop::Store store = desktop::NewStore(home_);
  auto project = desktop::CreateProject(store, "Proj", "", "", folder);
  ASSERT_TRUE(project.ok()) << project.err().Message();
  ASSERT_TRUE(desktop::AddProjectSession(store, project->ID, first).ok());
  // The shell's pwd may print the path with links resolved, so the expected text is resolved too.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(folder.c_str(), real), nullptr);

  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "call_pwd", "exec", R"({"command":"pwd"})")
                     .Finish("tool_calls")
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("here").Finish("stop").Done());
  Start({"-permission", "full", "-continue"});
  ASSERT_TRUE(WaitScreen("resumed session " + first));
  ASSERT_TRUE(WaitScreen("working in ~/projdir (project \"Proj\")"));
  Type("where are you?");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  // One request from the first chat and two from the second: the message itself and the one that
  // carries the result of the command.
  ASSERT_TRUE(WaitRequests(3));
  // The line break that pwd prints appears in the JSON as a backslash and an n. Matching it makes
  // sure that the path ends there.
  EXPECT_NE(LastRequest().find(std::string(real) + "\\n"), std::string::npos) << LastRequest();

  // A branch of the conversation joins the same project.
  Type("/fork");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("▣ branch added to project \"Proj\""));
  auto listed = desktop::ListProjects(store);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The original session and its branch. The list is optional in the project, so a missing one
  // counts as empty and fails the check.
  EXPECT_EQ(listed->front().SessionIDs.value_or(std::vector<std::string>{}).size(), 2u);
  Keys({"C-c"});
  EXPECT_EQ(WaitFile("status"), "0\n");
}

// Code blocks are drawn in the highlighting theme; a block of an unknown language stays plain.
TEST_F(ChatE2ETest, CodeBlocksAreHighlighted) {
  fake_->Enqueue(OpenAIStream()
                     .Content("```python\ndef area(r):\n    return r  # half\n```\n\n")
                     .Content("```cobol\nDISPLAY 'HI'.\n```\n")
                     .Finish("stop")
                     .Done());
  Start({});
  ASSERT_TRUE(WaitScreen(">_ Quelt"));
  Type("show code");
  Keys({"Enter"});
  ASSERT_TRUE(WaitScreen("Worked for"));
  // With -e tmux keeps the colour sequences that Screen leaves out.
  std::string s = Output({"tmux", "-L", socket_, "capture-pane", "-p", "-e"});
  // Returns the whole row that holds the text, colours included, or "" if there is none. Each
  // check then looks at its own row and cannot match a colour elsewhere.
  auto line_with = [&](const std::string& text) {
    size_t p = s.find(text);
    if (p == std::string::npos) return std::string();
    size_t b = s.rfind('\n', p), e = s.find('\n', p);
    return s.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1));
  };
  // "def" in the keyword colour (palette 4), "area" in the function colour (palette 12), the
  // comment in italic grey (palette 8).
  std::string def = line_with("area");
  // Codes 30 to 37 select palette entries 0 to 7 and codes 90 to 97 select 8 to 15, so palette 4
  // is written as 34 and palette 12 as 94.
  EXPECT_NE(def.find("34mdef"), std::string::npos) << def;
  EXPECT_NE(def.find("94marea"), std::string::npos) << def;
  std::string ret = line_with("# half");
  EXPECT_NE(ret.find("90m# half"), std::string::npos) << ret;
  EXPECT_NE(ret.find("3m"), std::string::npos) << ret;
  std::string cobol = line_with("DISPLAY");
  EXPECT_NE(termui::StripEscapes(cobol).find("  DISPLAY 'HI'."), std::string::npos) << cobol;
  // Code 32 is the green of palette 2. The quoted text must not be coloured with it, since the
  // block's language is not known.
  EXPECT_EQ(cobol.find("32m'HI'"), std::string::npos) << cobol;
}

}  // namespace
}  // namespace quelt::cmdquelt
