#include "cmd/quelt/exec_trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "session/sqlite_store.h"

namespace quelt::cmdquelt {

namespace {

// The bytes each copy call asks the kernel for.
constexpr int64_t kCopyChunk = int64_t{1} << 30;
constexpr size_t kBufferSize = 1 << 20;
// The logs hold the conversation and every request: their copies are the owner's alone, though
// the trace folder stays readable for the status beside them.
constexpr mode_t kLogCopyMode = 0600;
// How much of the end of a trace copy found on disk is compared with its log before the copy is
// taken as the log's beginning.
constexpr int64_t kCompareTail = int64_t{64} << 10;

bool copyFileRangeUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == EPERM;
}

// Copies from in (starting at in_off) to out at out's current offset: length bytes, or up to the
// end of in when length is negative. The kernel copies where it can (no trip through user
// memory, shared extents on file systems that have them); otherwise through a buffer. A source
// that ends before length bytes is an unexpected EOF.
ExecCopyResult copyRange(File& in, int64_t in_off, File& out, int64_t length) {
  ExecCopyResult r;
  bool kernel_copy = true;
  std::string buf;
  for (;;) {
    int64_t want = kCopyChunk;
    if (length >= 0) {
      if (r.copied >= length) return r;
      want = std::min(want, length - r.copied);
    }
    if (kernel_copy) {
      loff_t off = in_off + r.copied;
      ssize_t n = ::copy_file_range(in.Fd(), &off, out.Fd(), nullptr, static_cast<size_t>(want), 0);
      if (n > 0) {
        r.copied += n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // The failed call moved nothing, so the buffered copy picks up at the same place.
      if (!copyFileRangeUnsupported(errno)) {
        r.err = PathErr("copy_file_range", out.Name(), errno);
        return r;
      }
      kernel_copy = false;
    }
    if (buf.empty()) buf.resize(kBufferSize);
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(want, kBufferSize));
    Result<size_t> n = in.Pread(std::span<char>(buf.data(), chunk), in_off + r.copied);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      r.err = n.err();
      return r;
    }
    if (Error err = out.Write(std::string_view(buf.data(), *n))) {
      r.err = err;
      return r;
    }
    r.copied += static_cast<int64_t>(*n);
  }
  if (length >= 0 && r.copied < length) r.err = ErrUnexpectedEOF;
  return r;
}

// Whether the last min(kCompareTail, size) bytes of target equal those of source at the same
// offset: then target, size bytes long, is taken for a copy of source's first size bytes.
bool endsAlike(std::string_view source, std::string_view target, int64_t size) {
  const int64_t n = std::min(kCompareTail, size);
  if (n == 0) return true;
  Result<File> in = File::Open(source, O_RDONLY);
  Result<File> copy = File::Open(target, O_RDONLY);
  if (!in.ok() || !copy.ok()) return false;
  std::string a(static_cast<size_t>(n), '\0'), b(static_cast<size_t>(n), '\0');
  for (auto [file, buf] : {std::pair{&*in, &a}, std::pair{&*copy, &b}}) {
    for (int64_t got = 0; got < n;) {
      Result<size_t> r = file->Pread(
          std::span<char>(buf->data() + got, static_cast<size_t>(n - got)), size - n + got);
      if (!r.ok() || *r == 0) return false;
      got += static_cast<int64_t>(*r);
    }
  }
  return a == b;
}

}  // namespace

// --- File primitives ---------------------------------------------------------------------------

bool pathWithin(std::string_view path, std::string_view folder) {
  path = TrimSpace(path);
  folder = TrimSpace(folder);
  if (path.empty() || folder.empty()) return false;
  Result<std::string> abs_path = filepath::Abs(path);
  Result<std::string> abs_folder = filepath::Abs(folder);
  if (!abs_path.ok() || !abs_folder.ok()) return false;
  Result<std::string> rel = filepath::Rel(*abs_folder, *abs_path);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  return *rel != ".." && !rel->starts_with("../");
}

Error replaceFile(std::string_view path, mode_t mode, const std::function<Error(File&)>& writer,
                  const ReplaceFileSteps& steps) {
  fileops::ReplaceOptions options;
  options.temp_pattern = "." + filepath::Base(path) + ".tmp-*";
  options.mode = mode;
  options.folder_mode = 0755;
  options.steps = {steps.flush, steps.rename, steps.flushFolder};
  return fileops::ReplaceFile(path, writer, options);
}

Error writeFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                      const ReplaceFileSteps& steps) {
  return replaceFile(
      path, mode, [data](File& f) { return f.Write(data); }, steps);
}

ExecCopyResult copyFileAtomic(std::string_view source, std::string_view target) {
  Result<File> in = File::Open(source, O_RDONLY);
  if (!in.ok()) return {0, in.err()};
  ExecCopyResult r;
  r.err = replaceFile(target, kLogCopyMode, [&](File& out) {
    ExecCopyResult copied = copyRange(*in, 0, out, -1);
    r.copied = copied.copied;
    return copied.err;
  });
  return r;
}

ExecCopyResult appendFileRange(std::string_view source, std::string_view target, int64_t offset,
                               int64_t length) {
  Result<File> in = File::Open(source, O_RDONLY);
  if (!in.ok()) return {0, in.err()};
  // Appending, but not through O_APPEND: the kernel's copy refuses such a target. This process
  // is the target's only writer, so writing from its end is the same.
  Result<File> out = File::Open(target, O_WRONLY);
  if (!out.ok()) return {0, out.err()};
  Result<int64_t> end = out->Seek(0, SEEK_END);
  if (!end.ok()) return {0, end.err()};
  ExecCopyResult r = copyRange(*in, offset, *out, length);
  Error close_err = out->Close();
  if (!r.err) r.err = close_err;
  return r;
}

// --- execTraceExporter -------------------------------------------------------------------------

execTraceExporter::execTraceExporter(std::string_view session_dir, std::string_view trace_output)
    : traceOutput_(TrimSpace(trace_output)), sessionDir_(session_dir) {}

execTraceExporter::~execTraceExporter() {
  Stop();
  tasks_.Wait();
}

std::unique_ptr<execTraceExporter> newExecTraceExporter(std::string_view session_dir,
                                                        std::string_view trace_output) {
  return std::make_unique<execTraceExporter>(session_dir, trace_output);
}

void execTraceExporter::SetSessionDir(std::string_view dir) {
  MutexLock lock(mu_);
  if (dir == sessionDir_) return;
  sessionDir_ = std::string(dir);
  mirrored_.clear();
}

void execTraceExporter::Start(std::chrono::nanoseconds interval, const Clock& clock) {
  if (traceOutput_.empty() || interval.count() <= 0) {
    done_.Close();
    return;
  }
  if (started_.exchange(true)) return;
  tasks_.Go([this, interval, &clock] { run(interval, clock); });
}

void execTraceExporter::run(std::chrono::nanoseconds interval, const Clock& clock) {
  std::unique_ptr<Ticker> ticker = clock.NewTicker(interval);
  bool stopped = false;
  while (!stopped) {
    Select(Background(), OnRecv(ticker->C, [this](std::optional<Time>) { mirrorLogs(); }),
           OnRecv(stop_, [&](std::optional<char>) { stopped = true; }));
  }
  ticker->Stop();
  done_.Close();
}

void execTraceExporter::Stop() {
  std::call_once(stopOnce_, [this] { stop_.Close(); });
  // Never started: nothing to wait for.
  if (!started_.load()) return;
  auto [ctx, cancel] = WithTimeout(Background(), execTraceStopWait);
  done_.Recv(ctx);
  cancel();
}

void execTraceExporter::mirrorLogs() {
  MutexLock lock(mu_);
  if (TrimSpace(sessionDir_).empty()) return;
  if (MkdirAll(traceOutput_, 0755)) return;
  for (std::string_view name : execDiagnosticFiles) {
    if (!session::IsRecordName(name)) mirrorLog(name);
  }
}

execLogFileStatus execTraceExporter::mirrorLog(std::string_view name) {
  execLogFileStatus status;
  status.Source = filepath::Join(TrimSpace(sessionDir_), name);
  status.Path = filepath::Join(traceOutput_, name);
  Result<FileInfo> info = Stat(status.Source);
  if (!info.ok()) {
    status.Error = info.err().Message();
    return status;
  }
  status.Size = info->size;
  if (filepath::Clean(status.Source) == filepath::Clean(status.Path)) {
    status.Copied = true;
    return status;
  }
  auto entry = mirrored_.find(name);
  Result<FileInfo> target = Lstat(status.Path);
  bool appendable = entry != mirrored_.end() && status.Size >= entry->second && target.ok() &&
                    target->size == entry->second;
  if (!appendable && target.ok() && target->IsRegular() && target->size <= status.Size &&
      endsAlike(status.Source, status.Path, target->size) &&
      (target->Perm() == kLogCopyMode || !Chmod(status.Path, kLogCopyMode))) {
    // A copy an earlier run made of the same log (a resumed session): go on from its end.
    entry = mirrored_.insert_or_assign(std::string(name), target->size).first;
    appendable = true;
  }
  if (!appendable) {
    ExecCopyResult r = copyFileAtomic(status.Source, status.Path);
    if (r.err) {
      if (entry != mirrored_.end()) mirrored_.erase(entry);
      status.Error = r.err.Message();
      return status;
    }
    mirrored_[std::string(name)] = r.copied;
  } else if (entry->second < status.Size) {
    const int64_t done = entry->second;
    ExecCopyResult r = appendFileRange(status.Source, status.Path, done, status.Size - done);
    entry->second = done + r.copied;
    if (r.err) {
      status.Error = r.err.Message();
      return status;
    }
  }
  status.Copied = true;
  return status;
}

execLogFileStatus execTraceExporter::exportRecord(const Context& ctx, std::string_view name) {
  execLogFileStatus status;
  status.Source = filepath::Join(TrimSpace(sessionDir_), name);
  status.Path = filepath::Join(traceOutput_, name);
  Result<std::string> data = session::ReadRecord(ctx, status.Source);
  if (!data.ok()) {
    status.Error = data.err().Message();
    return status;
  }
  if (Error err = writeFileAtomic(status.Path, *data, 0600)) {
    status.Error = err.Message();
    return status;
  }
  status.Size = static_cast<int64_t>(data->size());
  status.Copied = true;
  return status;
}

std::map<std::string, execLogFileStatus> execTraceExporter::Export(const Context& ctx) {
  MutexLock lock(mu_);
  std::map<std::string, execLogFileStatus> out;
  const std::string dir(TrimSpace(sessionDir_));
  if (dir.empty() || traceOutput_.empty()) return out;
  if (Error err = MkdirAll(traceOutput_, 0755)) {
    for (std::string_view name : execDiagnosticFiles) {
      execLogFileStatus& status = out[std::string(name)];
      status.Source = filepath::Join(dir, name);
      status.Error = err.Message();
    }
    return out;
  }
  for (std::string_view name : execDiagnosticFiles) {
    out[std::string(name)] =
        session::IsRecordName(name) ? exportRecord(ctx, name) : mirrorLog(name);
  }
  return out;
}

}  // namespace quelt::cmdquelt
