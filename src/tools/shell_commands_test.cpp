/*
 * Pins down the verdicts of the shell text checks with tables of literal command lines; no shell
 * is started. The whole-command tests go through isReadOnlyCommand or isReadOnlyShCommandWith,
 * while the others call the redirection check, the option scans, the word reader and the splitter
 * on their own. The tests share no state, so their order does not matter. The table loops use
 * EXPECT and print the command line, so one wrong row is named and the remaining rows still run.
 */
#include "tools/shell_commands.h"

#include <gtest/gtest.h>

namespace quelt::tools {
namespace {

// One segment decides for the whole line: "ls && pwd || true" fails on its last segment alone.
// Spacing counts where a rule compares text ("git  log" with two blanks is refused) but not where
// it compares words ("node  -v" passes).
TEST(ShellCommandsTest, ReadOnlyClassification) {
  struct Case {
    std::string command;
    // False means "not proven read-only", not "writes": "LS" and "sleep 1 &" are false too.
    bool read_only;
  };
  // The rows use C++ escapes: the row written with two backslashes ends in a single one, which has
  // nothing left to escape, and the tab, carriage return and newline rows contain the real control
  // characters.
  const Case cases[] = {
      {"ls -la", true},
      {"cat a.txt | grep x | wc -l", true},
      {"ls; pwd", true},
      {"echo hi > /dev/null", true},
      {"cat f 2>/dev/null", true},
      {"ls >/dev/null 2>&1", true},
      {"ls >> /dev/null", true},
      {"cat f >&2", true},
      {"cat f >&-", true},
      {"cat < input.txt", true},
      {"git status", true},
      {"git log -p", true},
      {"git branch -a", true},
      {"git branch --format=%(refname:short)", true},
      {"git remote -v", true},
      {"go version", true},
      {"go list ./...", true},
      {"env", true},
      {"python3 --version", true},
      {"node -v", true},
      {"pandoc --version", true},
      {"find . -name '*.go'", true},
      {"echo $HOME", true},
      {"ls && pwd || true", false},  // true is not a reading command
      {"ls && pwd", true},
      {"ls |& grep x", true},
      {"ls > out.txt", false},
      {"ls | tee out.txt", false},
      {"ls |tee out.txt", false},
      {"cat <<EOF", false},
      {"cat <<< x", false},
      {"cat a <> b", false},
      {"ls >| file", false},
      {"ls >& file", false},
      {"echo $(date)", false},
      {"echo `date`", false},
      {"echo \"$(id)\"", false},
      {"diff <(ls a) <(ls b)", false},
      {"sleep 1 &", false},
      {"ls &> /dev/null", false},
      {"ls;", false},
      {"ls;;ls", false},
      {"ls |", false},
      {"LS", false},
      {"ls\t-la", false},
      {"git  log", false},
      {"git log --output=x", false},
      {"git log --out=x", false},
      {"git diff -ofile", false},
      {"git branch -d x", false},
      {"git remote add o u", false},
      {"go env -w X=1", false},
      {"go build -toolexec x", false},
      {"go list -mod=mod", false},
      {"sort -o out in", false},
      {"sort -uo out in", false},
      {"sort --compress-program=gzip", false},
      {"find . -delete", false},
      {"find . -exec rm {} +", false},
      {"find . -name *.go", false},  // an unquoted glob first could expand into an option
      {"find . -name a*.go", true},
      {"find . -name -*.go", false},
      {"find $HOME", false},
      {"rg --pre cat x", false},
      {"rg --hostname-bin x y", false},
      {"ag --pag x", false},
      {"pip list --log f", false},
      {"file -C", false},
      {"file --comp x", false},
      {"env X=1 ls", false},
      {"python3 script.py", false},
      {"npm install", false},
      {"cat \"a>b\" 'c<<d'", true},  // quoted signs redirect nothing
      {"ls > /dev/nullx", false},
      {"ls 2>&1x", false},
      {"ls\rpwd", true},
      {"ls\n\npwd", false},  // an empty segment between line ends
      {"ls || pwd", true},
      {"node  -v", true},  // a version query is judged on its words
      {"npm -v", true},
      {"python -V", true},
      {"pandoc -v", false},
      {"go list -w", true},  // -w and -u write only for go env
      {"go env -u X", false},
      {"go env --w=X", false},
      {"git remote -v x", false},
      {"git branch --list 'f*'", false},
      {"git log -- x", true},  // a bare -- names no long option
      {"git log --o", false},
      {"sort -k2 f", true},
      {"file -bC", false},
      {"find . -execdirx", true},  // only the exact actions write
      {"find *", false},
      {"ls *", true},  // ls takes no option that writes, so its words are not inspected
      {"ls 'unterminated", false},
      {"ls \\", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isReadOnlyCommand(c.command), c.read_only) << c.command;
  }
}

// The operator matters as well as the target: "<>" and ">|" are refused even towards /dev/null.
// The quoted '/dev/null' row shows that quotes are resolved before the target is compared.
TEST(ShellCommandsTest, HarmlessRedirections) {
  struct Case {
    std::string line;
    bool harmless;
  };
  const Case cases[] = {
      {"ls >/dev/null", true},    {"ls >> /dev/null", true},  {"ls > '/dev/null'", true},
      {"ls 2>&1", true},          {"ls >&2", true},           {"ls >& 2", true},
      {"ls >&-", true},           {"ls >&", false},           {"ls >&x", false},
      {"ls >&12x", false},        {"ls > f", false},          {"ls >/dev/nullx", false},
      {"ls <> /dev/null", false}, {"ls >| /dev/null", false}, {"ls >", false},
  };
  for (const Case& c : cases) {
    // find gives the first ">", so each row must contain one. In "ls 2>&1" that is index 4, and in
    // "ls >> /dev/null" index 3, the first of the two signs.
    EXPECT_EQ(isSafeOutputRedirection(c.line, c.line.find('>')), c.harmless) << c.line;
  }
}

TEST(ShellCommandsTest, OptionTests) {
  using Args = std::vector<std::string>;
  // GNU-style parsers accept shortened long options, so "--ou" has to count as "--output"; the
  // longer "--outputs" below is a different option.
  EXPECT_TRUE(hasLongOption(Args{"--ou"}, "--output"));
  EXPECT_TRUE(hasLongOption(Args{"x", "--output=f"}, "--output"));
  EXPECT_FALSE(hasLongOption(Args{"--"}, "--output"));
  EXPECT_FALSE(hasLongOption(Args{"-o"}, "--output"));
  EXPECT_FALSE(hasLongOption(Args{"--outputs"}, "--output"));
  // Short options can be bundled: "-ko" is -k and -o in one word, so the letter is looked for
  // throughout the word.
  EXPECT_TRUE(hasShortOption(Args{"-ko"}, 'o'));
  EXPECT_FALSE(hasShortOption(Args{"--o"}, 'o'));
  EXPECT_FALSE(hasShortOption(Args{"-"}, 'o'));
  EXPECT_FALSE(hasShortOption(Args{"o"}, 'o'));
  // These helpers take the whole word list, command name included, and must cope with a list that
  // ends before any subcommand.
  EXPECT_TRUE(isSafeGoCommandArgs(Args{"go"}));
  EXPECT_TRUE(isSafeGitCommandArgs(Args{"git"}));
  EXPECT_TRUE(isSafeGitCommandArgs(Args{"git", "branch"}));
  EXPECT_TRUE(isSafeGitCommandArgs(Args{"git", "branch", "--format=%(refname)", "-vv"}));
}

TEST(ShellCommandsTest, ExtraRuleAcceptsRejectedSegments) {
  // The blank after the name is part of the test, so a bare "pgrep" or a longer name such as
  // "pgrepx" would not be accepted.
  SegmentPredicate pgrep = [](std::string_view s) { return s.starts_with("pgrep "); };
  EXPECT_FALSE(isReadOnlyCommand("pgrep -f worker"));
  // The extra rule is asked about segments, not the line: the full text starts with "ls" and would
  // fail the predicate, but "ls" passes the built-in rules and "pgrep -f worker" passes the extra
  // one.
  EXPECT_TRUE(isReadOnlyShCommandWith("ls | pgrep -f worker", pgrep));
  // The rule never lifts a write redirection.
  EXPECT_FALSE(isReadOnlyShCommandWith("pgrep -f worker > out", pgrep));
}

TEST(ShellCommandsTest, DangerousCommands) {
  struct Case {
    std::string command;
    std::string match;
  };
  // The result is the fixed pattern, not the text typed: "rm -rf /tmp/x" yields "rm -rf /" because
  // the pattern is a prefix of it. An empty match means that no pattern occurs.
  const Case cases[] = {
      {"sudo rm -rf /", "rm -rf /"},
      {"rm -rf /tmp/x", "rm -rf /"},
      {"mkfs.ext4 /dev/sdb", "mkfs"},
      {"echo mkfs", "mkfs"},
      {"dd if=/dev/zero of=f bs=1M", "dd if=/dev/zero"},
      {"chmod -R 777 /srv", "chmod -R 777 /"},
      {":(){ :|:& };:", ":(){ :|:& };:"},
      {"echo 'rm -rf /'", "rm -rf /"},  // quoting does not hide it
      {"rm -fr /", ""},
      {"RM -RF /", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dangerousCommandMatch(c.command), c.match) << c.command;
}

TEST(ShellCommandsTest, WordsAndSegments) {
  auto [words, ok] = shellWords("a 'b c' \"d\\$e\" f\\ g ''");
  ASSERT_TRUE(ok);
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "d$e", "f g", ""}));
  // At the start of a word "#" begins a shell comment, which would hide the rest of the line;
  // inside a word, as in "a#b", it is an ordinary character.
  EXPECT_FALSE(shellWords("#comment").second);
  EXPECT_TRUE(shellWords("a#b").second);
  // Double quotes do not stop variable expansion, so the word's real value cannot be known from
  // the text.
  EXPECT_FALSE(shellWords("\"$x\"").second);

  auto [segments, split] = splitReadOnlyShellSegments("ls 'a;b' ; cat \"x|y\" 2>&1 | wc");
  ASSERT_TRUE(split);
  // Separators inside quotes do not split, and the segments keep their quotes for the later word
  // reading. The "&" in "2>&1" belongs to the redirection and is not taken for a background job.
  EXPECT_EQ(segments, (std::vector<std::string>{"ls 'a;b'", "cat \"x|y\" 2>&1", "wc"}));

  // Leading blanks are skipped and adjoining quoted and bare parts form one word: '/dev/' followed
  // by null reads as /dev/null.
  EXPECT_EQ(readShellWord("  '/dev/'null x", 0), (std::pair<std::string, bool>{"/dev/null", true}));
  EXPECT_FALSE(readShellWord("  ", 0).second);
  EXPECT_FALSE(readShellWord("\"open", 0).second);
}

}  // namespace
}  // namespace quelt::tools
