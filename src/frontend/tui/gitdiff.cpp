// The git diff of /diff and the files the agent changed in this chat.
#include <cstdio>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {

namespace {

termui::Style diffAddStyle() { return termui::Style().Fg(2); }
termui::Style diffDelStyle() { return termui::Style().Fg(1); }
termui::Style diffHunkStyle() { return termui::Style().Fg(6); }
termui::Style diffDimStyle() { return termui::Style().Faint(); }

// Counts only the diff's own lines; the blank separators and the untracked list that renderGitDiff
// adds come on top.
constexpr int maxGitDiffLines = 400;

// A string shorter than the prefix gives false, since substr at position 0 clips instead of
// throwing.
bool Has(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A field of nothing but white space counts as blank, yet the chosen field is returned untrimmed.
std::string FirstNonBlank(std::initializer_list<const std::string*> fields) {
  for (const std::string* f : fields) {
    if (!TrimSpace(*f).empty()) return *f;
  }
  return "";
}

std::string EditedKey(const protocol::EditedFile& f) {
  return FirstNonBlank({&f.AbsolutePath, &f.Path, &f.Name});
}

// The order decides when several flags are set: deleted beats missing, and missing beats added.
// Every other status, the empty one included, shows as M.
std::string EditedMark(const protocol::EditedFile& f) {
  if (f.IsDeleted || f.Status == "D") return "D";
  if (f.IsMissing) return "?";
  if (f.Status == "A") return "A";
  return "M";
}

// One git run in dir under ctx: its standard output, or the failure.
Result<std::string> Git(const Context& ctx, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "--no-pager"};
  for (auto& a : args) argv.push_back(std::move(a));
  Command cmd(argv);
  // With no input to read, git cannot sit waiting on the terminal that the chat is using.
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  if (Error err = cmd.Run(ctx)) return err;
  return cmd.CapturedStdout();
}

}  // namespace

// The unit changes at 1024 and at 1048576 bytes: 1023 gives "1023 B" and 1536 gives 1536 / 1024,
// "1.5 KB". MB is the largest unit.
std::string humanBytes(int64_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  if (n > 1048575) return Sprintf("%.1f MB", static_cast<double>(n) / 1048576.0);
  return Sprintf("%.1f KB", static_cast<double>(n) / 1024.0);
}

void model::recordEditedFiles(const std::vector<protocol::EditedFile>& files) {
  for (const auto& f : files) {
    std::string key = EditedKey(f);
    bool found = false;
    for (auto& e : editedFiles) {
      if (EditedKey(e) == key) {
        // The newer record replaces the old one whole but in its old place, so the list stays in
        // the order of first edit.
        e = f;
        found = true;
        break;
      }
    }
    if (!found) editedFiles.push_back(f);
  }
}

std::string editedFilesLine(const std::vector<protocol::EditedFile>& files) {
  if (files.empty()) return "";
  std::string parts;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) parts += ", ";
    parts += EditedMark(files[i]) + " " + FirstNonBlank({&files[i].Path, &files[i].Name});
  }
  return Sprintf(Text("  ✎ edited %d file(s): %s"), static_cast<int>(files.size()), parts);
}

std::string model::describeDiff() const {
  if (editedFiles.empty()) return Text("no files changed by the agent in this TUI session yet");
  std::string out =
      Sprintf(Text("files changed in this session (%d):"), static_cast<int>(editedFiles.size()));
  for (const auto& f : editedFiles) {
    out += Sprintf("\n  %s  %s", EditedMark(f), FirstNonBlank({&f.AbsolutePath, &f.Path, &f.Name}));
    // A deleted file shows no size, and neither does one whose size is zero.
    if (f.Size > 0 && EditedMark(f) != "D") out += Sprintf("  (%s)", humanBytes(f.Size));
  }
  out += "\n" + Text("A added · M modified · D deleted · ? moved or removed later");
  return out;
}

std::vector<std::string> untrackedFiles(std::string_view status) {
  std::vector<std::string> out;
  for (const auto& line : termui::Lines(status)) {
    if (Has(line, "?? ")) out.emplace_back(TrimSpace(std::string_view(line).substr(3)));
  }
  return out;
}

std::string renderGitDiff(std::string_view diff, const std::vector<std::string>& untracked,
                          int width) {
  std::vector<std::string> out;
  std::string_view d = diff;
  while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
  std::vector<std::string> lines = d.empty() ? std::vector<std::string>{} : termui::Lines(d);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Here i equals the number of lines already drawn, so a diff of 1000 lines shows 400 and a
    // note of 600 more.
    if (static_cast<int>(i) == maxGitDiffLines) {
      out.push_back(diffDimStyle().Render(
          Sprintf(Text("… %d more lines (run !git diff or /raw to see everything)"),
                  static_cast<int>(lines.size()) - maxGitDiffLines)));
      break;
    }
    // Git prints file contents: made safe before it is measured and styled.
    std::string l = truncate(termui::Sanitize(lines[i]), std::max(width - 4, 10));
    // Longer prefixes are tested before shorter ones: the "+++" and "---" headers would also match
    // "+" and "-".
    if (Has(l, "diff --git")) {
      if (!out.empty()) out.push_back("");
      out.push_back(termui::Style().Bold().Render(l));
    } else if (Has(l, "+++") || Has(l, "---") || Has(l, "index ")) {
      out.push_back(diffDimStyle().Render(l));
    } else if (Has(l, "@@")) {
      out.push_back(diffHunkStyle().Render(l));
    } else if (Has(l, "+")) {
      out.push_back(diffAddStyle().Render(l));
    } else if (Has(l, "-")) {
      out.push_back(diffDelStyle().Render(l));
    } else {
      out.push_back(l);
    }
  }
  if (!untracked.empty()) {
    if (!out.empty()) out.push_back("");
    out.push_back(termui::Style().Bold().Render(
        Sprintf(Text("untracked files (%d):"), static_cast<int>(untracked.size()))));
    for (const auto& p : untracked)
      out.push_back(diffAddStyle().Render("  ?? " + termui::Sanitize(p)));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
  return joined;
}

Cmd gitDiffCmd(const std::string& dir) {
  // Nothing runs until the returned function is called, so dir is captured by copy.
  return [dir](const Context&) -> Msg {
    // One limit of 15 seconds covers all the git runs together, and each way out calls cancel.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(15));
    gitDiffMsg m;
    m.dir = dir;
    Result<std::string> inside = Git(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
    if (!inside.ok() || TrimSpace(*inside) != "true") {
      cancel();
      m.err = errNotGitRepo;
      return m;
    }
    // HEAD covers staged and unstaged changes together. It fails in a repository without a commit,
    // where the second form compares the work tree with the index. The prefix tests of
    // renderGitDiff need this plain output, without colour or an external diff tool.
    Result<std::string> diff = Git(ctx, dir, {"diff", "--no-color", "--no-ext-diff", "HEAD"});
    if (!diff.ok()) diff = Git(ctx, dir, {"diff", "--no-color", "--no-ext-diff"});
    if (!diff.ok()) {
      cancel();
      m.err = diff.err();
      return m;
    }
    m.diff = *diff;
    Result<std::string> status =
        Git(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"});
    // A failed status is no error here: the diff is still shown, just without untracked files.
    if (status.ok()) m.status = *status;
    cancel();
    return m;
  };
}

void model::onGitDiff(const gitDiffMsg& m) {
  // Tested before the general error because it also arrives in m.err; outside a work tree the
  // chat's own record of edits is shown instead.
  if (Is(m.err, errNotGitRepo)) {
    appendTurn("system", describeDiff());
    return;
  }
  if (m.err) {
    appendTurn("error", "git diff: " + m.err.Message());
    return;
  }
  std::vector<std::string> untracked = untrackedFiles(m.status);
  // Untracked files are not part of the diff, so an empty diff alone does not mean that nothing
  // changed.
  if (!TrimSpace(m.diff).empty() || !untracked.empty()) {
    turn t{"gitdiff",
           Sprintf(Text("git diff in %s"), shortPath(m.dir, home)),
           renderGitDiff(m.diff, untracked, width),
           {}};
    history.push_back(std::move(t));
    refreshViewport();
    return;
  }
  appendTurn("system", Sprintf(Text("no changes in %s (git)"), shortPath(m.dir, home)));
}

}  // namespace quelt::tui
