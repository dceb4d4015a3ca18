// The pieces of `quelt exec` that hold no run state: comma lists, the list flag, where the trace
// folder and status file go, the status file's time form and the copy-out of the workspace.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/quelt/exec_command.h"

namespace quelt::cmdquelt {

std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::vector<std::string> normalizeCommaList(std::string_view text) {
  std::vector<std::string> pieces = splitCommaList(text);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return pieces;
}

Error repeatedStringFlag::Set(std::string_view text) {
  std::string_view value = TrimSpace(text);
  if (value.empty()) return NewError("value cannot be empty");
  values_->emplace_back(value);
  return {};
}

std::string repeatedStringFlag::String() const {
  std::string joined;
  for (const std::string& value : *values_) {
    if (!joined.empty()) joined += ",";
    joined += value;
  }
  return joined;
}

std::vector<std::string> repeatedStringFlag::Unique() const {
  std::vector<std::string> unique;
  std::set<std::string_view> seen;
  for (const std::string& value : *values_) {
    if (seen.insert(value).second) unique.push_back(value);
  }
  return unique;
}

namespace {

std::string TrimmedEnv(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? std::string(TrimSpace(*value)) : std::string();
}

}  // namespace

std::string resolveExecTraceOutput(std::string_view workspace, std::string_view trace_output,
                                   const EnvLookup& env, std::string_view artifacts_dir) {
  if (std::string_view flag = TrimSpace(trace_output); !flag.empty()) return std::string(flag);
  if (std::string from_env = TrimmedEnv(env, "QUELT_EXEC_TRACE_OUTPUT"); !from_env.empty()) {
    return from_env;
  }
  if (Result<FileInfo> info = Stat(artifacts_dir); info.ok() && info->IsDir()) {
    return filepath::Join(artifacts_dir, ".quelt_exec");
  }
  if (std::string_view dir = TrimSpace(workspace); !dir.empty()) {
    return filepath::Join(dir, ".quelt_exec");
  }
  return "";
}

std::string resolveExecStatusFile(std::string_view status_file, std::string_view trace_output,
                                  const EnvLookup& env) {
  if (std::string_view flag = TrimSpace(status_file); !flag.empty()) return std::string(flag);
  if (std::string from_env = TrimmedEnv(env, "QUELT_EXEC_STATUS_FILE"); !from_env.empty()) {
    return from_env;
  }
  if (!trace_output.empty()) return filepath::Join(trace_output, "status.json");
  return "";
}

std::string execStatusTime(const Time& t) { return t.Local().Format(kRFC3339Nano); }

namespace {

// Copies the regular file source to target (0644), streaming. A link already standing at target
// is replaced, never written through.
Error CopyRegularFile(const std::string& source, const std::string& target) {
  Result<File> in = File::Open(source, O_RDONLY | O_NOFOLLOW);
  if (!in.ok()) return in.err();
  if (Result<FileInfo> existing = Lstat(target); existing.ok() && existing->IsSymlink()) {
    if (Error err = Remove(target)) return err;
  }
  Result<File> out = File::Open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out.ok()) return out.err();
  char buf[64 * 1024];
  while (true) {
    Result<size_t> n = in->Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    if (Error err = out->Write(std::string_view(buf, *n))) return err;
  }
  // An existing file keeps its mode through open; the copy's mode is the same either way.
  if (Error err = Chmod(target, 0644)) return err;
  return out->Close();
}

// Makes target a symbolic link with the text of the link at source.
Error CopySymlink(const std::string& source, const std::string& target) {
  Result<std::string> link = Readlink(source);
  if (!link.ok()) return link.err();
  if (Result<FileInfo> existing = Lstat(target); existing.ok()) {
    if (existing->IsDir()) return Errorf("copy %s: %s is a folder", source, target);
    if (Error err = Remove(target)) return err;
  }
  return Symlink(*link, target);
}

// Creates the folder target; a link standing there is replaced, so nothing is written through it.
Error MakeTargetDir(const std::string& target) {
  if (Result<FileInfo> existing = Lstat(target); existing.ok() && existing->IsSymlink()) {
    if (Error err = Remove(target)) return err;
  }
  return MkdirAll(target, 0755);
}

void CopyTree(const std::string& source, const std::string& target, std::vector<Error>& failed) {
  Result<std::vector<DirEntry>> entries = ReadDir(source);
  if (!entries.ok()) {
    failed.push_back(entries.err());
    return;
  }
  if (Error err = MakeTargetDir(target)) {
    failed.push_back(err);
    return;
  }
  for (const DirEntry& entry : *entries) {
    std::string from = filepath::Join(source, entry.name);
    std::string to = filepath::Join(target, entry.name);
    // The listing's type can be unknown on some file systems; ask the entry itself.
    Result<FileInfo> info = Lstat(from);
    if (!info.ok()) {
      failed.push_back(info.err());
      continue;
    }
    Error err;
    if (info->IsDir()) {
      CopyTree(from, to, failed);
    } else if (info->IsSymlink()) {
      err = CopySymlink(from, to);
    } else if (info->IsRegular()) {
      err = CopyRegularFile(from, to);
    } else {
      err = Errorf("copy %s: not a regular file", from);
    }
    if (err) failed.push_back(err);
  }
}

}  // namespace

std::vector<Error> copyDir(std::string_view source, std::string_view target) {
  std::vector<Error> failed;
  CopyTree(std::string(source), std::string(target), failed);
  return failed;
}

}  // namespace quelt::cmdquelt
