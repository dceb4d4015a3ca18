/*
 * Judges whether a call may run while a read-only constraint travels in the context.
 * CheckTaskExecutionConstraint asks taskConstraintApplies, which decides most tools by their
 * registered ReadOnly option but exec by its arguments. Those go through readOnlyExecInvocation:
 * first the local command rules, then, if they refuse, the ssh rules, which take the line apart
 * into segments, words, ssh options and finally the remote command, judged by the shell rules
 * again. What the parsing does not recognise counts as not read-only. The functions share no
 * mutable state; the constraint lives only in the context.
 */
#include "tools/task_execution_constraint.h"

#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/shell_commands.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

// Context key identified by its address, not its content. Storing and reading must both use the
// one object below, or the lookup finds nothing.
struct taskExecutionConstraintKey {
  char tag = 0;
};
const taskExecutionConstraintKey kTaskExecutionConstraintKey;

// Single-letter ssh options without a value.
constexpr std::string_view sshFlagOptions = "46CTqvn";
// Single-letter ssh options that take a value.
constexpr std::string_view sshOptionsWithValue = "ilpocm";
// The configuration keys "-o" may set: none of them runs a command or forwards anything.
constexpr std::array<std::string_view, 18> sshSafeConfigOptions = {
    "batchmode",
    "stricthostkeychecking",
    "connecttimeout",
    "connectionattempts",
    "serveraliveinterval",
    "serveralivecountmax",
    "identitiesonly",
    "identityfile",
    "loglevel",
    "port",
    "user",
    "compression",
    "passwordauthentication",
    "pubkeyauthentication",
    "preferredauthentications",
    "userknownhostsfile",
    "hostkeyalias",
    "addressfamily",
};

// The part of an exec call that decides whether it only reads. An empty Action counts as "run", so
// the defaults describe a foreground run without a command, which is refused.
struct execInvocation {
  std::string Action;
  std::string Command;
  bool Background = false;
};
QUELT_JSON_RECORD(execInvocation, (Action, "action"), (Command, "command"),
                  (Background, "background"));

// True for an empty string too; withoutSafeRedirections relies on neither case leaving text
// behind.
bool isAllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The index of the first ">" outside quotes, or npos.
size_t unquotedRedirection(std::string_view token) {
  bool single = false;
  bool dbl = false;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    // Inside single quotes a backslash is an ordinary character; elsewhere it hides the next one,
    // so `a\>b` holds no redirection.
    if (c == '\\' && !single) {
      ++i;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == '>' && !single && !dbl) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// Accepts listing and query options plus the options that narrow or format them; an unknown word
// refuses the whole call. `-i 0 -q` passes: "-i" sets waiting, "0" is consumed as its value, "-q"
// is known. A bare call without options passes as well.
bool isNvidiaSmiStatusQuery(const std::vector<std::string>& words) {
  bool waiting = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (waiting) {
      waiting = false;
      continue;
    }
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    if (name.starts_with("--query-") || isOneOf(name, {"-L", "--list-gpus", "-q", "--query"})) {
      continue;
    }
    if (isOneOf(name, {"-i", "--id", "-d", "--display", "--format"})) {
      // With "=" the value is already in this word, as in `--format=csv`; otherwise the next word
      // is taken unchecked as the value.
      waiting = eq == std::string_view::npos;
      continue;
    }
    return false;
  }
  // An option still waiting for its value at the end makes the call incomplete, so it is refused.
  return !waiting;
}

}  // namespace

Context WithTaskExecutionConstraint(const Context& ctx, TaskExecutionConstraint constraint) {
  // Keeping the outer read-only constraint stops nested code from loosening it by storing one with
  // ReadOnly false.
  if (auto existing = TaskExecutionConstraintFromContext(ctx); existing && existing->ReadOnly) {
    return ctx;
  }
  return WithValue(ctx, &kTaskExecutionConstraintKey, std::move(constraint));
}

std::optional<TaskExecutionConstraint> TaskExecutionConstraintFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<TaskExecutionConstraint>(&kTaskExecutionConstraintKey);
  if (!v) return std::nullopt;
  return *v;
}

bool readOnlyExecInvocation(const ToolArguments& arguments) {
  execInvocation call;
  // A true Decode result is an error. Background is tested before the action, so even "status" is
  // refused when it is set.
  if (arguments.Decode(&call) || call.Background) return false;
  const std::string_view action = TrimSpace(call.Action);
  if (action == "status" || action == "tail") return true;
  if (!action.empty() && action != "run") return false;
  const std::string_view command = TrimSpace(call.Command);
  return !command.empty() &&
         (isReadOnlyShCommandWith(command, {}) || isReadOnlyRemoteCommand(command));
}

bool isReadOnlyRemoteCommand(std::string_view command) {
  const std::string_view line = TrimSpace(command);
  if (line.empty() || hasWriteRedirection(line)) return false;
  auto [segments, ok] = splitReadOnlyShellSegments(line);
  if (!ok) return false;
  bool saw_ssh = false;
  for (const std::string& segment : segments) {
    // Redirections are dropped only for finding the ssh words; they were already judged on the
    // whole line by hasWriteRedirection. `ssh box pgrep web 2>/dev/null` gives the words ssh, box,
    // pgrep, web, and isReadOnlySSH receives the last three.
    auto [words, words_ok] = shellWords(withoutSafeRedirections(segment));
    if (words_ok && !words.empty() && words[0] == "ssh") {
      if (!isReadOnlySSH(std::vector<std::string>(words.begin() + 1, words.end()))) return false;
      saw_ssh = true;
      continue;
    }
    // The original segment is passed here, redirections included, since the local rules judge
    // other commands as written.
    if (!isSafeCommandSegment(segment)) return false;
  }
  return saw_ssh;
}

bool isReadOnlySSH(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("-")) break;
    if (arg == "--") {
      ++i;
      break;
    }
    // Letters may be clustered, and the first one that takes a value ends the cluster. In `-Tp 22
    // box pgrep web`, T is a flag, p has no text after it and so consumes "22", and the host is
    // then "box". In `-p22` the value is the rest of the same word.
    for (size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (sshFlagOptions.find(letter) != std::string_view::npos) continue;
      if (sshOptionsWithValue.find(letter) == std::string_view::npos) return false;
      std::string_view value;
      if (j + 1 < arg.size()) {
        value = arg.substr(j + 1);
      } else {
        if (i + 1 >= args.size()) return false;
        value = args[++i];
      }
      if (letter == 'o' && !isSafeSSHConfigOption(value)) return false;
      break;
    }
  }
  if (i >= args.size()) return false;
  // The host may not look like an option, even after "--", and a remote command must follow: a
  // plain login would open a shell whose input cannot be judged here.
  if (args[i].starts_with("-") || i + 1 >= args.size()) return false;
  std::string remote;
  for (size_t k = i + 1; k < args.size(); ++k) {
    if (k > i + 1) remote += ' ';
    remote += args[k];
  }
  // Local quotes are already resolved in these words, so a "$" that was quoted locally would still
  // be expanded by the remote shell.
  if (remote.find_first_of("<$") != std::string::npos) return false;
  return isReadOnlyShCommandWith(remote, isReadOnlyRemoteStatusSegment);
}

bool isSafeSSHConfigOption(std::string_view value) {
  std::string_view key;
  // "Key=value" is tried before "Key value". In "ProxyCommand a=b" the key therefore becomes
  // "proxycommand a", which matches no entry and is refused.
  if (const size_t eq = value.find('='); eq != std::string_view::npos) {
    key = value.substr(0, eq);
  } else {
    const std::string_view trimmed = TrimSpace(value);
    const size_t blank = trimmed.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    key = trimmed.substr(0, blank);
  }
  const std::string lower = ToLower(TrimSpace(key));
  for (std::string_view safe : sshSafeConfigOptions) {
    if (lower == safe) return true;
  }
  return false;
}

bool isReadOnlyRemoteStatusSegment(std::string_view segment) {
  auto [words, ok] = shellWords(segment);
  if (!ok || words.empty()) return false;
  if (words[0] == "pgrep") return true;
  if (words[0] == "nvidia-smi") return isNvidiaSmiStatusQuery(words);
  return false;
}

std::string withoutSafeRedirections(std::string_view segment) {
  std::string out;
  bool drop_next = false;
  for (const std::string& token : rawShellTokens(segment)) {
    if (drop_next) {
      drop_next = false;
      continue;
    }
    std::string_view kept = token;
    if (const size_t at = unquotedRedirection(token); at != std::string_view::npos) {
      kept = std::string_view(token).substr(0, at);
      // Digits directly before ">" are a descriptor number, not a word: `2>/dev/null` vanishes
      // whole, while `box>/dev/null` keeps "box".
      if (isAllDigits(kept)) kept = {};
      // When the operator ends the token, its target is the next one: for `> /dev/null` both
      // tokens go. Without this the target would remain as an extra word of the command.
      drop_next = at + 1 == token.size() || token.ends_with(">>");
    }
    if (kept.empty()) continue;
    if (!out.empty()) out += ' ';
    out += kept;
  }
  return out;
}

std::vector<std::string> rawShellTokens(std::string_view segment) {
  std::vector<std::string> tokens;
  std::string current;
  bool single = false;
  bool dbl = false;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    // The backslash and its partner are copied together, so an escaped quote does not toggle the
    // quote state and an escaped blank does not cut the token.
    if (c == '\\' && !single && i + 1 < segment.size()) {
      current += c;
      current += segment[++i];
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if ((c == ' ' || c == '\t') && !single && !dbl) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Returns the constraint in force and whether it blocks this call. Without a read-only constraint
// nothing is blocked. The workflow draft exception comes first, so it overrides both the exec
// rules and the tool's registration.
std::pair<TaskExecutionConstraint, bool> Registry::taskConstraintApplies(
    const Context& ctx, std::string_view name, std::string_view arguments) const {
  std::optional<TaskExecutionConstraint> constraint = TaskExecutionConstraintFromContext(ctx);
  if (!constraint || !constraint->ReadOnly) {
    return {constraint.value_or(TaskExecutionConstraint{}), false};
  }
  if (planningWorkflowDraftAllowed(ctx, name)) return {*constraint, false};
  // exec is registered as read-only; its calls are judged by what they run.
  if (name == "exec") {
    return {*constraint, !readOnlyExecInvocation(ToolArguments(std::string(arguments)))};
  }
  // A tool that is not registered is left to the chain, which reports it as unknown.
  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  return {*constraint, entry && !entry->options.ReadOnly};
}

// An empty error lets the call go on. The instruction is passed as a format argument, so a "%" in
// it is printed as it stands.
Error Registry::CheckTaskExecutionConstraint(const Context& ctx, std::string_view name,
                                             std::string_view arguments) const {
  auto [constraint, blocked] = taskConstraintApplies(ctx, name, arguments);
  if (!constraint.ReadOnly || !blocked) return {};
  return Errorf(
      "[read_only] This call was not executed: tools that change files, stop/send to jobs or "
      "start work are unavailable. Read-only commands, exec status/tail and a plain read-only ssh "
      "command are allowed. %s",
      constraint.Instruction);
}

}  // namespace quelt::tools
