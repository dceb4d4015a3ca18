/*
 * Calls Run inside the test process and compares the exit status and the text of both output
 * streams with literals. The tests go through RunWith, which adds the program name, gives Run two
 * temporary files as its streams and reads them back into an Outcome. The language is passed
 * explicitly, so the expected texts do not depend on the locale of the machine. The tests share no
 * state; the one that moves files makes its own temporary home.
 */
#include "cmd/quelt/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Run leaves the position behind what it wrote, so without the rewind nothing would be read. The
// rewind is also what C requires between writing and reading the same stream.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Runs the program in a chosen language (English unless the test says otherwise), whatever the
// language of the machine.
Outcome RunWith(std::vector<std::string> args, std::string_view language = "en-US") {
  // Callers leave out the program name: RunWith({"x"}) runs {"quelt", "x"}, and RunWith({}) runs
  // {"quelt"} alone, the case without a subcommand.
  args.insert(args.begin(), "quelt");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = Run(args, out, err, language);
  // Braces evaluate their members from left to right. Both reads must come before the fclose
  // calls, because a tmpfile is deleted when it is closed.
  Outcome o{status, ReadAll(out), ReadAll(err)};
  std::fclose(out);
  std::fclose(err);
  return o;
}

TEST(EntryTest, VersionAndDeploymentInfo) {
  for (const char* arg : {"version", "--version"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "dev\n");
    EXPECT_EQ(o.err, "");
  }
  Outcome info = RunWith({"deployment-info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(
      info.out,
      "{\"data_contract\":\"quelt-web-v1\",\"drain_protocol\":1,\"standby_read_only\":true}\n");
}

TEST(EntryTest, HelpPrintsUsageOnStandardError) {
  for (const char* arg : {"help", "-h", "--help"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // rfind with position 0 can match only at the start, so this means "starts with": more text
    // may follow, but nothing may come before the title.
    EXPECT_EQ(o.err.rfind("Quelt奎尔 — an agent runtime.\n\nUsage:\n", 0), 0u);
    // The run of spaces is part of the expected text, so this also pins the column in which the
    // descriptions start.
    EXPECT_NE(o.err.find("  quelt version                    Print the build version.\n"),
              std::string::npos);
    EXPECT_NE(
        o.err.find("  quelt exec --query \"...\"         Run a one-shot agent query and exit.\n"),
        std::string::npos);
    // Long commands overflow the column and keep one space before the description.
    EXPECT_NE(o.err.find("  quelt context normalize-http-raw <http_raw.log> Normalize raw"),
              std::string::npos);
  }
}

TEST(EntryTest, UnknownSubcommands) {
  // The empty string counts as an unknown name, unlike a missing argument, which runs the chat.
  // "Serve" shows that names are matched with their case, and the long name must be echoed uncut.
  for (const char* arg : {"", "x", "Serve", "a-subcommand-longer-than-24-bytes"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 2) << arg;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(std::string("unknown subcommand: ") + arg + "\n\nQuelt奎尔", 0), 0u)
        << arg;
  }
}

TEST(EntryTest, ConfigAndLoginAreDispatched) {
  Outcome config = RunWith({"config"});
  // Without further arguments config prints its own usage and succeeds, while the login call below
  // is a usage error with status 2. Both texts come from the subcommand, which proves the
  // dispatch.
  EXPECT_EQ(config.status, 0);
  EXPECT_EQ(config.err.rfind("Usage:\n  quelt config set", 0), 0u) << config.err;
  Outcome login = RunWith({"login", "positional"});
  EXPECT_EQ(login.status, 2);
  EXPECT_EQ(login.err.rfind("error: login does not accept positional arguments\n", 0), 0u)
      << login.err;
}

TEST(EntryTest, NoArgumentIsTheChat) {
  Outcome none = RunWith({});
  Outcome chat = RunWith({"chat"});
  // The two runs are compared with each other, so the test holds whatever the chat prints here.
  // The last check rules out that both were equal because both were rejected.
  EXPECT_EQ(none.status, chat.status);
  EXPECT_EQ(none.err, chat.err);
  EXPECT_EQ(none.err.find("unknown subcommand"), std::string::npos);
}

TEST(EntryTest, InlinePlatformSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      // This build has no VuruzedIZ mount service: the probe is unavailable, silently.
      {{"afs-mount-probe", "/mnt/x"}, 1, ""},
      {{"afs-mount-probe"}, 1, ""},
      {{"afs-mount-probe", "a", "b"}, 1, ""},
      {{"terminal-supervisor"}, 2, "terminal-supervisor requires -- followed by a shell command\n"},
      {{"terminal-supervisor", "bash"},
       2,
       "terminal-supervisor requires -- followed by a shell command\n"},
      {{"terminal-supervisor", "--", "bash"},
       1,
       "terminal process supervision is unavailable on this platform\n"},
      {{"file-transfer-publish"}, 2, ""},
      {{"file-transfer-publish", "only-source"}, 2, ""},
      {{"file-transfer-publish", "a", "b", "c"}, 2, ""},
  };
  for (const Case& c : cases) {
    Outcome o = RunWith(c.args);
    // Several cases share a subcommand, so the failure label adds the argument count to tell them
    // apart.
    EXPECT_EQ(o.status, c.status) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  Outcome localized = RunWith({"terminal-supervisor"}, "de-DE");
  EXPECT_EQ(localized.err, "terminal-supervisor erfordert -- gefolgt von einem Shell-Befehl\n");
}

TEST(EntryTest, FileTransferPublishNeverReplaces) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string source = (*home)->Join("upload.part");
  const std::string dest = (*home)->Join("upload.txt");
  // WriteFile returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFile(source, "new", 0600));

  Outcome moved = RunWith({"file-transfer-publish", source, dest});
  EXPECT_EQ(moved.status, 0);
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(ReadFile(dest).value_or(""), "new");
  // The source must be gone as well: publishing is a move, not a copy.
  EXPECT_FALSE(Lstat(source).ok());

  // Onto an existing destination: nothing moves, the error is printed, status 3.
  ASSERT_FALSE(WriteFile(source, "newer", 0600));
  // The source now holds "newer" while the destination still holds "new", so the reads below show
  // which of the two files was touched.
  Outcome taken = RunWith({"file-transfer-publish", source, dest});
  EXPECT_EQ(taken.status, 3);
  EXPECT_NE(taken.err, "");
  EXPECT_EQ(taken.err.back(), '\n');
  EXPECT_EQ(ReadFile(dest).value_or(""), "new");
  EXPECT_EQ(ReadFile(source).value_or(""), "newer");

  // Any other failure: status 1.
  Outcome missing = RunWith({"file-transfer-publish", (*home)->Join("absent"), dest + ".2"});
  // The destination ending in ".2" does not exist, so the absent source is the sole cause here and
  // the status differs from the 3 of a taken destination.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err, "");
}

TEST(EntryTest, TextsFollowTheLanguage) {
  Outcome unknown = RunWith({"x"}, "de-DE");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("unbekannter Unterbefehl: x\n\nQuelt奎尔 — eine Laufzeitumgebung für "
                              "Agenten.\n\nVerwendung:\n",
                              0),
            0u);
  EXPECT_NE(unknown.err.find("  quelt version                    Gibt die Build-Version aus.\n"),
            std::string::npos);
  // The mount service's description is not translated.
  EXPECT_NE(unknown.err.find("Start the Linux VuruzedIZ root mount service.\n"), std::string::npos);

  Outcome missing = RunWith({"relay"}, "ja-JP");
  // Status 1, not 2: relay is a known subcommand that this build cannot run, so no usage text
  // follows the message.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "quelt relay はこのビルドではまだ利用できません\n");
}

}  // namespace
}  // namespace quelt::cmdquelt
