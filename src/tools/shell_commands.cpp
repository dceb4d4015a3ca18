/*
 * Judges shell command lines by their text alone, without running or expanding them. One check
 * looks for listed destructive substrings. The other decides whether a line only reads: it refuses
 * write redirections, splits the line at control operators, and needs each segment to pass the
 * option rules and then match a version query or a listed prefix, or else be accepted by the
 * caller's predicate. The parsers return a flag beside their result; false means the text could
 * not be judged, and the read-only check then refuses wherever it depends on that result.
 */
#include "tools/shell_commands.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::tools {
namespace {

// The dangerous-command block is a convenience that stops the most common destructive slips; it
// is not a security boundary. It is a plain substring test: "rm -fr /", "RM -RF /", a variable,
// an alias or any other spelling passes it. Containment belongs to the permission modes, the
// sandbox and the operating system.
constexpr std::array<std::string_view, 5> kDangerousCommands = {
    "rm -rf /", "mkfs", ":(){ :|:& };:", "dd if=/dev/zero", "chmod -R 777 /"};

// Compared with the start of a segment. A two-word entry admits only that subcommand: "git log -3"
// matches, "git push" does not.
constexpr std::array<std::string_view, 56> kSafeCommandPrefixes = {"ls",         "cat",
                                                                   "head",       "tail",
                                                                   "less",       "more",
                                                                   "pwd",        "echo",
                                                                   "printf",     "wc",
                                                                   "du",         "df",
                                                                   "grep",       "egrep",
                                                                   "fgrep",      "rg",
                                                                   "ag",         "find",
                                                                   "which",      "whereis",
                                                                   "type",       "file",
                                                                   "stat",       "readlink",
                                                                   "realpath",   "sort",
                                                                   "date",       "uptime",
                                                                   "uname",      "whoami",
                                                                   "id",         "hostname",
                                                                   "env",        "printenv",
                                                                   "set",        "ps",
                                                                   "top",        "htop",
                                                                   "free",       "git log",
                                                                   "git status", "git diff",
                                                                   "git show",   "git branch",
                                                                   "git remote", "git rev-parse",
                                                                   "go version", "go env",
                                                                   "go list",    "npm list",
                                                                   "npm ls",     "npm view",
                                                                   "npm info",   "pip list",
                                                                   "pip show",   "pip freeze"};

// Commands from the prefix table with options that write files or run programs. Each needs its own
// branch in isSafeCommandArgs; a name added only here would reach the final return there and be
// accepted.
constexpr std::array<std::string_view, 9> kOptionCheckedCommands = {
    "env", "find", "sort", "git", "go", "file", "rg", "ag", "pip"};

// Actions of find that delete, run a command or write to a file. They are compared as whole words,
// since find does not accept abbreviated actions.
constexpr std::array<std::string_view, 9> kFindWritingActions = {
    "-ok", "-fls", "-exec", "-okdir", "-delete", "-fprint", "-execdir", "-fprint0", "-fprintf"};

// A list of what is allowed, because a bare name after "git branch" creates a branch: "git branch
// -a" passes, "git branch topic" does not. A value given as its own word, as in "--contains abc",
// is refused too.
constexpr std::array<std::string_view, 12> kReadOnlyGitBranchArgs = {
    "-a",       "-r",        "-v",        "-vv",        "--all",       "--list",
    "--merged", "--remotes", "--verbose", "--contains", "--no-merged", "--show-current"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The fields of s between runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    // Decoding whole runes lets white space outside ASCII separate fields as well.
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Needs exactly two words, so nothing can follow the option. For Python only the capital -V
// counts, because -v means verbose and would start the interpreter.
bool isVersionQuery(const std::vector<std::string>& w) {
  if (w.size() != 2) return false;
  if (w[0] == "npm" || w[0] == "node") return w[1] == "--version" || w[1] == "-v";
  if (w[0] == "pandoc") return w[1] == "--version";
  if (w[0] == "python" || w[0] == "python3") return w[1] == "--version" || w[1] == "-V";
  return false;
}

}  // namespace

// Returns the first table entry found anywhere in the command, or an empty string. Longer paths
// match too: "rm -rf /tmp/x" returns "rm -rf /".
std::string dangerousCommandMatch(std::string_view command) {
  for (std::string_view entry : kDangerousCommands) {
    if (command.find(entry) != std::string_view::npos) return std::string(entry);
  }
  return {};
}

bool isReadOnlyCommand(std::string_view command) { return isReadOnlyShCommandWith(command, {}); }

bool isReadOnlyShCommandWith(std::string_view command, const SegmentPredicate& extra) {
  const std::string line = trimmed(command);
  // Redirections are judged on the whole line first, because the splitter leaves them inside the
  // segments and the segment checks don't look for them.
  if (line.empty() || hasWriteRedirection(line)) return false;
  auto [segments, ok] = splitReadOnlyShellSegments(line);
  if (!ok || segments.empty()) return false;
  // One refused segment refuses the line. In "ls | grep x && foo" the first two pass the built-in
  // rules, and foo is put to the caller's predicate.
  for (const std::string& segment : segments) {
    if (isSafeCommandSegment(segment)) continue;
    if (extra && extra(segment)) continue;
    return false;
  }
  return true;
}

bool hasWriteRedirection(std::string_view line) {
  // This test ignores quoting, so a quoted "| tee " is also taken for a write; the error is on the
  // side of refusing.
  if (line.find("| tee ") != std::string_view::npos ||
      line.find("|tee ") != std::string_view::npos) {
    return true;
  }
  bool escaped = false, single = false, dbl = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    // Inside single quotes a backslash is an ordinary character and must not hide the closing
    // quote.
    if (c == '\\' && !single) {
      escaped = true;
      continue;
    }
    if (single) {
      if (c == '\'') single = false;
      continue;
    }
    if (dbl) {
      if (c == '"') dbl = false;
      continue;
    }
    if (c == '"') {
      dbl = true;
    } else if (c == '\'') {
      // Here-documents are refused although they are input: the splitter cuts at newlines and
      // would take the lines of the body for commands.
      single = true;
    } else if (c == '<' && i + 1 < line.size() && line[i + 1] == '<') {
      return true;
    } else if (c == '>') {
      if (!isSafeOutputRedirection(line, i)) return true;
      // The call above has already judged both characters of ">>".
      if (i + 1 < line.size() && line[i + 1] == '>') ++i;
    }
  }
  return false;
}

// Takes the index of the '>' and accepts only output to /dev/null or to an existing descriptor.
bool isSafeOutputRedirection(std::string_view line, size_t at) {
  // "<>" opens its file for writing as well as reading.
  if (at > 0 && line[at - 1] == '<') return false;
  size_t j = at + 1;
  if (j < line.size() && line[j] == '>') ++j;
  while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
  // For "2>&1" the word after '&' is "1", all digits, so it passes; ">&-" closes a descriptor;
  // ">&out" names a file and is refused. The word can't be empty here, since readShellWord fails
  // on that, so the digit test never passes on nothing.
  if (j < line.size() && line[j] == '&') {
    auto [word, ok] = readShellWord(line, j + 1);
    if (!ok) return false;
    return word == "-" ||
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  auto [word, ok] = readShellWord(line, j);
  return ok && word == "/dev/null";
}

// Reads one word from start and removes its quoting. Adjacent pieces join, so /dev/'null' gives
// /dev/null. An unclosed quote, a trailing backslash or an empty word returns false.
std::pair<std::string, bool> readShellWord(std::string_view line, size_t start) {
  size_t i = start;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string word;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return {"", false};
      word.push_back(line[i + 1]);
      i += 2;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return {"", false};
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\') {
          if (j + 1 >= line.size()) return {"", false};
          word.push_back(line[j + 1]);
          j += 2;
          continue;
        }
        word.push_back(line[j++]);
      }
      if (j >= line.size()) return {"", false};
      i = j + 1;
    } else if (std::string_view(" \t\n\r&;<>|").find(c) != std::string_view::npos) {
      break;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  if (word.empty()) return {"", false};
  return {word, true};
}

// Splits at newlines, semicolons, pipes, && and ||, outside quotes only. Quotes and backslashes
// stay in the segments, because shellWords has to interpret them later. "ls -l && wc x" gives "ls
// -l" and "wc x"; "ls;" fails, since the segment after the semicolon is empty.
std::pair<std::vector<std::string>, bool> splitReadOnlyShellSegments(std::string_view line) {
  std::vector<std::string> segments;
  std::string cur;
  bool escaped = false, single = false, dbl = false;
  const auto fail = [] { return std::pair<std::vector<std::string>, bool>{{}, false}; };
  // Ends the current segment; an empty one makes the split fail.
  const auto cut = [&]() -> bool {
    std::string segment = trimmed(cur);
    cur.clear();
    if (segment.empty()) return false;
    segments.push_back(std::move(segment));
    return true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (escaped) {
      cur.push_back(c);
      escaped = false;
      continue;
    }
    if (c == '\\' && !single) {
      cur.push_back(c);
      escaped = true;
      continue;
    }
    if (single) {
      cur.push_back(c);
      if (c == '\'') single = false;
      continue;
    }
    if (dbl) {
      // The shell still runs command substitutions inside double quotes, while in single quotes
      // they are plain text.
      if (c == '`' || (c == '$' && next == '(')) return fail();
      cur.push_back(c);
      if (c == '"') dbl = false;
      continue;
    }
    switch (c) {
      case '\n':
      case '\r':
      case ';':
        if (!cut()) return fail();
        break;
      case '"':
        cur.push_back(c);
        dbl = true;
        break;
      case '\'':
        cur.push_back(c);
        single = true;
        break;
      case '$':
        // Also refuses arithmetic "$((". A plain variable is kept in the segment.
        if (next == '(') return fail();
        cur.push_back(c);
        break;
      case '`':
        return fail();
      case '<':
        // Process substitution runs a command of its own.
        if (next == '(') return fail();
        cur.push_back(c);
        break;
      case '&':
        // This '&' belongs to a redirection such as "2>&1" and does not end the command.
        if (i > 0 && line[i - 1] == '>') {
          cur.push_back(c);
        } else if (next == '&') {
          if (!cut()) return fail();
          ++i;
        } else {
          // A lone '&' would put the command in the background.
          return fail();
        }
        break;
      case '|':
        if (!cut()) return fail();
        // Skips the second character of "||" or "|&"; left in place, it would be read as another
        // operator and fail the split.
        if (next == '|' || next == '&') ++i;
        break;
      default:
        cur.push_back(c);
    }
  }
  if (escaped || single || dbl) return fail();
  if (!cut()) return fail();
  return {std::move(segments), true};
}

// The option rules come first, because a matching prefix alone would admit "find . -delete".
bool isSafeCommandSegment(std::string_view raw) {
  const std::string segment = trimmed(raw);
  if (segment.empty() || !isSafeCommandArgs(segment)) return false;
  // Words that can't be resolved only rule out the version query: "echo $HOME" goes on to match
  // the prefix "echo".
  if (auto [words, ok] = shellWords(segment); ok && isVersionQuery(words)) return true;
  for (std::string_view prefix : kSafeCommandPrefixes) {
    if (segment == prefix) return true;
    // The space after the prefix keeps "ls" from admitting "lsof".
    if (segment.size() > prefix.size() && segment.starts_with(prefix) &&
        segment[prefix.size()] == ' ') {
      return true;
    }
  }
  return false;
}

// Finds the command name by plain fields, then parses the quoting only for commands with option
// rules. True means no objection to the arguments; the caller still has to match the command
// itself.
bool isSafeCommandArgs(std::string_view segment) {
  std::vector<std::string> words = fields(segment);
  if (words.empty()) return false;
  if (!contains(kOptionCheckedCommands, words[0])) return true;
  auto [shell, ok] = shellWords(segment);
  // An argument the shell would expand, as in "find . $X", could turn into a forbidden option, so
  // the segment is refused.
  if (!ok) return false;
  words = std::move(shell);
  const std::string& command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (command == "ag") return !hasLongOption(args, "--pager");
  // Both options name a program that rg would run.
  if (command == "rg")
    return !hasLongOption(args, "--pre") && !hasLongOption(args, "--hostname-bin");
  // With arguments env can run another program; alone it prints the environment.
  if (command == "env") return args.empty();
  if (command == "pip") return !hasLongOption(args, "--log");
  if (command == "file") return !hasShortOption(args, 'C') && !hasLongOption(args, "--compile");
  if (command == "find") {
    return std::none_of(args.begin(), args.end(),
                        [](const std::string& a) { return contains(kFindWritingActions, a); });
  }
  if (command == "sort") return isSafeSortCommandArgs(words);
  if (command == "go") return isSafeGoCommandArgs(words);
  if (command == "git") return isSafeGitCommandArgs(words);
  return true;
}

// Gives the words as the command would receive them, with quoting removed. It fails on variables,
// substitutions, comments and unclosed quotes, whose result the text doesn't show. Unquoted
// pattern characters are kept as written, within the limit set by end_word.
std::pair<std::vector<std::string>, bool> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false, pattern = false;
  // Whether the word's first byte is known yet, and whether it was a literal (not a glob).
  bool first_known = false, first_literal = false;
  const auto fail = [] { return std::pair<std::vector<std::string>, bool>{{}, false}; };
  const auto add = [&](char c, bool is_literal) {
    if (!first_known) {
      first_known = true;
      first_literal = is_literal;
    }
    cur.push_back(c);
    in_word = true;
    if (!is_literal) pattern = true;
  };
  const auto literal = [&](char c) { add(c, true); };
  // Ends the current word; a pattern word must begin with a literal other than a hyphen.
  const auto end_word = [&]() -> bool {
    if (!in_word) return true;
    if (pattern && (!first_literal || cur[0] == '-')) return false;
    words.push_back(std::move(cur));
    cur.clear();
    in_word = pattern = first_known = first_literal = false;
    return true;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!end_word()) return fail();
    } else if (c == '"') {
      // Set before any character is read, so that "" still yields an empty argument.
      in_word = true;
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        const char d = s[j];
        if (d == '$' || d == '`') return fail();
        // Inside double quotes a backslash escapes only these characters; before others it stays
        // in the word.
        if (d == '\\' && j + 1 < s.size() &&
            std::string_view("$`\"\\").find(s[j + 1]) != std::string_view::npos) {
          literal(s[++j]);
          continue;
        }
        literal(d);
      }
      if (j >= s.size()) return fail();
      i = j;
    } else if (c == '\'') {
      in_word = true;
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return fail();
      for (size_t j = i + 1; j < close; ++j) literal(s[j]);
      i = close;
    } else if (c == '\\') {
      // A backslash before a newline joins lines in the shell and is not an escaped character.
      if (i + 1 >= s.size() || s[i + 1] == '\n') return fail();
      literal(s[++i]);
    } else if (c == '#' && !in_word) {
      return fail();
    } else if (c == '$' || c == '`') {
      return fail();
    } else if (std::string_view("*?[{}").find(c) != std::string_view::npos) {
      add(c, false);
    } else {
      literal(c);
    }
  }
  if (!end_word() || words.empty()) return fail();
  return {std::move(words), true};
}

// Matches abbreviations and cuts off a value after '=': "--out=x" becomes "--out", which begins
// "--output". At least three characters are needed, or a bare "--" would match every long option.
bool hasLongOption(const std::vector<std::string>& args, std::string_view option) {
  for (const std::string& arg : args) {
    std::string_view name = arg;
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name.size() >= 3 && option.starts_with(name)) return true;
  }
  return false;
}

// Searches whole clusters, so "-no" contains 'o'. A letter that is really part of an option's
// value matches too, which refuses more than necessary.
bool hasShortOption(const std::vector<std::string>& args, char letter) {
  for (const std::string& arg : args) {
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' &&
        arg.find(letter, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool isSafeSortCommandArgs(const std::vector<std::string>& words) {
  const std::vector<std::string> args(words.begin() + std::min<size_t>(1, words.size()),
                                      words.end());
  // These options write a file or run a program; the remaining sort options are let through.
  return !hasShortOption(args, 'o') && !hasLongOption(args, "--output") &&
         !hasLongOption(args, "--compress-program");
}

bool isSafeGoCommandArgs(const std::vector<std::string>& words) {
  // The prefix table has no bare "go", so the caller still refuses it; bare "git" is treated the
  // same way below.
  if (words.size() < 2) return true;
  for (size_t i = 2; i < words.size(); ++i) {
    std::string_view arg = words[i];
    if (!arg.starts_with('-')) continue;
    while (arg.starts_with('-')) arg.remove_prefix(1);
    if (size_t eq = arg.find('='); eq != std::string_view::npos) arg = arg.substr(0, eq);
    if (arg == "toolexec" || arg == "mod") return false;
    // These flags change settings only under "go env"; "go list -u" merely reports newer versions.
    if ((arg == "w" || arg == "u") && words[1] == "env") return false;
  }
  return true;
}

bool isSafeGitCommandArgs(const std::vector<std::string>& words) {
  if (words.size() < 2) return true;
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  if (words[1] == "branch") {
    return std::all_of(rest.begin(), rest.end(), [](const std::string& w) {
      return contains(kReadOnlyGitBranchArgs, w) || w.starts_with("--format=");
    });
  }
  // Subcommands such as "add" change the configuration, so only the bare listing and -v are
  // allowed.
  if (words[1] == "remote") return rest.empty() || (rest.size() == 1 && rest[0] == "-v");
  for (const std::string& w : rest) {
    // Catches a file name joined to the option, as in "-oout". "--oneline" starts with two hyphens
    // and is no abbreviation of "--output", so it passes both tests.
    if (w.starts_with("-o")) return false;
  }
  return !hasLongOption(rest, "--output");
}

}  // namespace quelt::tools
