/*
 * Captures what a foreground shell command prints, turns it into bounded result text and keeps
 * long outputs as files in a folder per session. newExecCaptureIn picks the file,
 * runShellCommandWithOutput lets the command write into it and closes it, and execCapture::finish
 * reopens it by path. finish returns the text whole, cuts it, or shows head and tail while save
 * turns the capture into a spill file; it uses the capture up, so it has to come last.
 * sweepToolOutputs finds the files again by folder and extension alone. The Registry methods
 * supply the root, the ids and the timing.
 */
#include "tools/tool_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "fileops/fileops.h"
#include "textutil/encoding.h"
#include "tools/exec_output_decoder.h"
#include "tools/managed_background.h"
#include "tools/process_tree.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// Appended after the cut, so a truncated result exceeds kExecInlineLimit by this text. The 20KB
// stands for that limit of 20000 bytes and has to change with it.
constexpr std::string_view kTruncatedLine = "\n... [output truncated at 20KB]";
// The extension is the only mark of a file's state: sweepToolOutputs judges captures and spill
// files by it and skips names that end in neither.
constexpr std::string_view kCaptureExt = ".capture";
constexpr std::string_view kSpillExt = ".log";
constexpr int kSuffixedAttempts = 3;

bool SafeNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Every run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string Replaced(std::string_view bytes) {
  return textutil::DecodeAs(bytes, textutil::UTF8, false);
}

// The size check comes first because the subtraction would wrap round for an s shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name clash, or the folder vanished between its creation and the open.
bool RetryableCreate(const Error& err) { return Is(err, ErrExist) || Is(err, ErrNotExist); }

// Reads up to max bytes from the start of the file.
std::pair<std::string, Error> ReadPrefix(File& file, size_t max) {
  std::string out(max, '\0');
  size_t n = 0;
  // One read may return less than asked, so reading goes on until max bytes or the end of the
  // file. After a read error the bytes gathered so far come back with it, and finish still shows
  // them.
  while (n < max) {
    quelt::Result<size_t> r = file.Read(std::span<char>(out.data() + n, max - n));
    if (!r.ok()) {
      out.resize(n);
      if (Is(r.err(), ErrEOF)) return {std::move(out), Error()};
      return {std::move(out), r.err()};
    }
    n += *r;
  }
  return {std::move(out), Error()};
}

// Copies count bytes from in at its offset to out, in the kernel where it can.
Error CopyRange(File& in, int64_t offset, File& out, int64_t count) {
  // Both system calls read at in_off and advance it, while out is written at its current position.
  // That puts the copied bytes behind the header copyExecOutputEnd has just written.
  off_t in_off = offset;
  while (count > 0) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    ssize_t n = ::copy_file_range(in.Fd(), &in_off, out.Fd(), nullptr, chunk, 0);
    // With these errors copy_file_range does not serve this pair of files, for instance across
    // file systems on some kernels. Nothing was copied, so sendfile takes over the same chunk at
    // the same offset.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      n = ::sendfile(out.Fd(), in.Fd(), &in_off, chunk);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", out.Name(), errno);
    }
    // Zero means that in ended before count bytes were copied; without this exit the loop would
    // never finish.
    if (n == 0) return ErrUnexpectedEOF;
    count -= n;
  }
  return Error();
}

}  // namespace

std::string toolOutputName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out.push_back(SafeNameByte(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // A whole multi-byte character (or one invalid byte) counts as one.
    out.push_back('_');
    i += std::max<size_t>(1, utf8::DecodeRune(id, i).size);
  }
  // Trimming turns ".." into nothing, and "../x" goes by way of ".._x" to "_x". npos covers an
  // empty id as well as one made of dots alone.
  const size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('.') - first + 1);
  // The cut comes before the comparison, so an over-long id of allowed characters gets the hash
  // too. The longest result is 100 + 1 + 8 = 109 bytes.
  if (out.size() > 100) out.resize(100);
  if (out == id) return out;
  // The hash is taken from the untouched id: "a/b" and "a:b" both reduce to "a_b" but get
  // different endings.
  return out + "-" + Sha256Hex(id).substr(0, 8);
}

std::string toolOutputSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  // Eight base-32 characters are the first 40 bits of the random text.
  const std::string bytes = RandomBytes(5);
  uint64_t bits = 0;
  // The first byte ends up highest. The next loop takes 5 bits at a time from the low end and
  // fills the text from its last place, so a value of 33 would give "aaaaaabb".
  for (unsigned char b : bytes) bits = (bits << 8) | b;
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

quelt::Result<File> createToolOutputFile(std::string_view folder, std::string_view name,
                                         std::string_view extension) {
  Error last;
  for (int attempt = 0; attempt <= kSuffixedAttempts; ++attempt) {
    // Repeated on each attempt, because sweepToolOutputs may remove a still empty folder before
    // the open below. A failure here returns at once and is not retried.
    QUELT_RETURN_IF_ERROR(MkdirAll(folder, 0700));
    std::string file_name;
    if (attempt == 0 && !name.empty()) {
      file_name = std::string(name) + std::string(extension);
    } else if (name.empty()) {
      file_name = toolOutputSuffix() + std::string(extension);
    } else {
      file_name = std::string(name) + "-" + toolOutputSuffix() + std::string(extension);
    }
    // O_EXCL makes the open itself the test for a clash, so two calls with the same name cannot
    // both get the file.
    quelt::Result<File> f =
        File::Open(filepath::Join(folder, file_name), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f.ok()) return f;
    if (!RetryableCreate(f.err())) return f.err();
    last = f.err();
  }
  return last;
}

std::string execOutputByteCount(int64_t n) {
  std::string digits = std::to_string(n);
  if (n < 0) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits from there to the end are a multiple of three:
    // in 1234567 at i = 1 (6 left) and i = 4 (3 left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

size_t execSpillTailCut(std::string_view bytes) {
  const std::string_view window =
      bytes.substr(0, std::min<size_t>(bytes.size(), kExecSpillBoundaryWindow));
  if (size_t nl = window.find('\n'); nl != std::string_view::npos) return nl + 1;
  for (size_t i = 0; i < window.size(); ++i) {
    // Such a byte is a whole character in UTF-8, so cutting behind it splits none. Spaces and
    // digits fall here, letters do not.
    if (static_cast<unsigned char>(window[i]) < 0x40) return i + 1;
  }
  size_t skip = 0;
  while (skip < 3 && skip < bytes.size() && !utf8::RuneStart(bytes[skip])) ++skip;
  return skip;
}

Error readExecOutputAt(File& file, std::span<char> buf, int64_t offset) {
  size_t n = 0;
  while (n < buf.size()) {
    quelt::Result<size_t> r = file.Pread(buf.subspan(n), offset + static_cast<int64_t>(n));
    if (!r.ok()) return Is(r.err(), ErrEOF) ? ErrUnexpectedEOF : r.err();
    n += *r;
  }
  return Error();
}

quelt::Result<std::string> execSpillBody(File& file, int64_t size) {
  // Needs a file of at least 16384 bytes; finish comes here only with more than 20000. The four
  // bytes past the head put the rest of a character that straddles byte 4096 at hand for
  // decodeExecOutputPrefix.
  std::string first(static_cast<size_t>(kExecSpillHead + 4), '\0');
  QUELT_RETURN_IF_ERROR(readExecOutputAt(file, first, 0));
  std::string tail(static_cast<size_t>(kExecSpillTail), '\0');
  QUELT_RETURN_IF_ERROR(readExecOutputAt(file, tail, size - kExecSpillTail));

  std::string head;
  int64_t head_end = kExecSpillHead;
  const std::string_view window = std::string_view(first).substr(
      kExecSpillHead - kExecSpillBoundaryWindow, kExecSpillBoundaryWindow);
  // The window covers bytes 3584 to 4095. A last line feed at window index 100 gives head_end =
  // 3584 + 100 + 1 = 3685.
  if (size_t nl = window.rfind('\n'); nl != std::string_view::npos) {
    head_end = kExecSpillHead - kExecSpillBoundaryWindow + static_cast<int64_t>(nl) + 1;
    head = Replaced(std::string_view(first).substr(0, static_cast<size_t>(head_end)));
  } else {
    head = decodeExecOutputPrefix(first, kExecSpillHead);
  }
  const size_t cut = execSpillTailCut(tail);
  const int64_t tail_start = size - kExecSpillTail + static_cast<int64_t>(cut);
  // In outputs just over the inline limit head and tail can overlap, and printing both would
  // repeat bytes. At 20001 bytes the tail window already opens at byte 3617.
  if (head_end >= tail_start) {
    // finish has read from this file before, so its position must go back to 0 for ReadAll.
    QUELT_RETURN_IF_ERROR(file.Seek(0, SEEK_SET).err());
    QUELT_ASSIGN_OR_RETURN(std::string all, file.ReadAll());
    return Replaced(all);
  }
  std::string body = std::move(head);
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  body += Sprintf("... [%s bytes omitted] ...\n", execOutputByteCount(tail_start - head_end));
  body += Replaced(std::string_view(tail).substr(cut));
  return body;
}

Error copyExecOutputEnd(std::string_view spill_path, File& file, int64_t size, int64_t start) {
  QUELT_RETURN_IF_ERROR(file.Seek(start, SEEK_SET).err());
  // When the name is taken, this returns early and leaves the other file alone. The removal below
  // thus only hits a file created here.
  QUELT_ASSIGN_OR_RETURN(File out, File::Open(spill_path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  Error err = out.Write(Sprintf(
      "[Output was %s bytes. The first %s bytes were dropped; this file "
      "keeps the last %s.]\n",
      execOutputByteCount(size), execOutputByteCount(start), execOutputByteCount(size - start)));
  if (!err) err = CopyRange(file, start, out, size - start);
  if (Error close_err = out.Close(); !err) err = close_err;
  if (err) Remove(spill_path).IgnoreError();
  return err;
}

std::string renderSpilledExecOutput(int64_t size, std::string_view body, std::string_view path,
                                    int64_t dropped, const Error& save_err) {
  std::string out =
      Sprintf("[Output too long: %s bytes. Showing the first 4 KB and the last 16 KB.\n",
              execOutputByteCount(size));
  if (save_err) {
    out += Sprintf(" The full output could not be saved: %v]\n", save_err);
  } else {
    out += Sprintf(" Full output: %s\n", path);
    if (dropped > 0) {
      out += Sprintf(" The file keeps only the last %s bytes; the first %s bytes were dropped.\n",
                     execOutputByteCount(size - dropped), execOutputByteCount(dropped));
    }
    out += " Read more with read_file (offset/limit) instead of re-running the command.]\n";
  }
  out += body;
  return out;
}

quelt::Result<execCapture::Saved> execCapture::save(File& reader, int64_t size) {
  // Builds on the capture's own name, so a suffix is handed on: c1-abcdefgh.capture becomes
  // c1-abcdefgh.log.
  std::string base = path;
  if (EndsWith(base, kCaptureExt)) base.resize(base.size() - kCaptureExt.size());
  std::string spill = base + std::string(kSpillExt);
  // A repeated call id may have left a spill file of this name; a fresh suffix keeps that earlier
  // output in place.
  if (Lstat(spill).ok()) spill = base + "-" + toolOutputSuffix() + std::string(kSpillExt);

  if (size > execSpillMaxBytes) {
    std::string window(static_cast<size_t>(kExecSpillBoundaryWindow), '\0');
    const int64_t offset = size - execSpillMaxBytes;
    Error err = readExecOutputAt(reader, window, offset);
    // Computed even after a failed read, but used only while err is unset. The cut moves the start
    // forward by up to 512 bytes, so slightly less than the cap may be kept.
    const int64_t start = offset + static_cast<int64_t>(execSpillTailCut(window));
    if (!err) err = copyExecOutputEnd(spill, reader, size, start);
    if (Error close_err = reader.Close(); !err) err = close_err;
    if (err) return err;
    // The capture goes only once the copy is written and closed; after a failed save finish
    // removes it.
    Remove(path).IgnoreError();
    return Saved{std::move(spill), start};
  }
  reader.Close().IgnoreError();
  QUELT_RETURN_IF_ERROR(fileops::Rename(path, spill));
  return Saved{std::move(spill), 0};
}

std::pair<std::string, Error> execCapture::finish() {
  quelt::Result<File> opened = File::Open(path);
  if (!opened.ok()) {
    Remove(path).IgnoreError();
    return {"", opened.err()};
  }
  File reader = std::move(*opened);
  // One byte above the limit is enough to tell 20000 bytes from more without reading a huge file.
  auto [bytes, read_err] = ReadPrefix(reader, static_cast<size_t>(kExecInlineLimit + 1));
  const bool is_long = static_cast<int64_t>(bytes.size()) > kExecInlineLimit;
  // A capture in the temporary folder, or one with a read error, skips this block and is cut at
  // the limit if it is long.
  if (is_long && keep && !read_err) {
    quelt::Result<FileInfo> info = reader.Stat();
    const int64_t size = info.ok() ? info->size : 0;
    quelt::Result<std::string> body = info.ok() ? execSpillBody(reader, size) : info.err();
    if (!body.ok()) {
      reader.Close().IgnoreError();
      Remove(path).IgnoreError();
      return {"", body.err()};
    }
    // The body has to exist by now, because save closes reader and renames or removes the file
    // behind it.
    quelt::Result<Saved> saved = save(reader, size);
    Error save_err;
    std::string spill_path;
    int64_t dropped = 0;
    if (saved.ok()) {
      spill_path = saved->path;
      dropped = saved->dropped;
    } else {
      save_err = saved.err();
      log::Warn("save long exec output failed", "path", path, "error", save_err);
      Remove(path).IgnoreError();
    }
    return {renderSpilledExecOutput(size, *body, spill_path, dropped, save_err), Error()};
  }
  reader.Close().IgnoreError();
  Remove(path).IgnoreError();
  if (is_long) {
    return {decodeExecOutputPrefix(bytes, kExecInlineLimit) + std::string(kTruncatedLine),
            read_err};
  }
  std::string text = Replaced(bytes);
  // Decoding can grow the text, as U+FFFD takes three bytes where a stray byte took one, so the
  // limit is checked again. Stepping back to the first byte of a character keeps the cut from
  // splitting it.
  if (static_cast<int64_t>(text.size()) > kExecInlineLimit) {
    size_t cut = static_cast<size_t>(kExecInlineLimit);
    while (cut > 0 && !utf8::RuneStart(text[cut])) --cut;
    text.resize(cut);
    text += kTruncatedLine;
  }
  return {std::move(text), read_err};
}

std::string toolOutputSessionDir(std::string_view system_root, std::string_view session_id) {
  std::string folder = toolOutputName(session_id);
  // With an empty folder name the join would give the parent of all session folders.
  if (folder.empty()) folder = std::string(kNoSessionFolder);
  std::string dir = filepath::Join(system_root, kToolOutputsDir, folder);
  if (quelt::Result<std::string> abs = filepath::Abs(dir); abs.ok()) return *abs;
  return dir;
}

quelt::Result<execCapture> newExecCaptureIn(std::string_view system_root,
                                            std::string_view session_id,
                                            std::string_view tool_call_id) {
  if (!system_root.empty()) {
    const std::string dir = toolOutputSessionDir(system_root, session_id);
    quelt::Result<File> f = createToolOutputFile(dir, toolOutputName(tool_call_id), kCaptureExt);
    if (f.ok()) {
      std::string path = f->Name();
      return execCapture(std::move(*f), std::move(path), true);
    }
    log::Warn("create exec output capture failed; long output will be truncated", "dir", dir,
              "error", f.err());
  }
  // The shared temporary folder: mkstemp draws an unpredictable name and creates the file
  // exclusively with mode 0600, so no other user can plant or read it.
  std::string name = filepath::Join(TempDir(), "quelt-exec-output-XXXXXX");
  // mkostemp writes the chosen name over the X's in place, so name holds the real path afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Wrap(PathErr("open", name, errno), "create output capture");
  }
  return execCapture(File::FromFd(fd, name), name, false);
}

Error runShellCommandWithOutput(shellCommand& cmd, File& capture, const ToolOutputFunc& live) {
  prepareShellCommand(cmd);
  // Both streams share one descriptor and so one file position; their writes follow each other
  // instead of overwriting.
  cmd.Cmd()
      .SetStdin(Stdio::Null())
      .SetStdout(Stdio::Fd(capture.Fd()))
      .SetStderr(Stdio::Fd(capture.Fd()));
  // A context that has already ended (a time-out of 0) starts nothing.
  Error err = cmd.Ctx().Done() ? cmd.Ctx().Err() : cmd.Start();
  if (err) {
    capture.Close().IgnoreError();
    return err;
  }
  // The follower works by file name, so it is stopped before this function returns and finish can
  // rename or remove the file.
  std::function<void()> stop_follower = streamExecOutputFile(capture.Name(), live);
  Error wait_err = cmd.Wait();
  stop_follower();
  // A missing status is treated like a death by signal. A non-zero exit is still a normal exit and
  // spares the group.
  if (std::optional<ExitStatus> status = cmd.Status(); !status || !status->Exited()) {
    terminateShellCommand(cmd);
  }
  Error close_err = capture.Close();
  return wait_err ? wait_err : close_err;
}

void sweepToolOutputs(const Context& ctx, std::string_view dir, Time now) {
  quelt::Result<std::vector<DirEntry>> sessions = ReadDir(dir);
  if (!sessions.ok()) {
    if (!Is(sessions.err(), ErrNotExist)) {
      log::Warn("sweep tool output failed", "dir", dir, "error", sessions.err());
    }
    return;
  }
  struct savedOutput {
    std::string path;
    int64_t size = 0;
    Time modTime;
  };
  // Only spill files enter this list, so they alone can fall to the quota. Captures add to total
  // but may still be in use.
  std::vector<savedOutput> saved;
  std::vector<std::string> folders;
  int64_t total = 0;
  for (const DirEntry& session : *sessions) {
    if (!session.IsDir()) continue;
    const std::string folder = filepath::Join(dir, session.name);
    folders.push_back(folder);
    quelt::Result<std::vector<DirEntry>> entries = ReadDir(folder);
    if (!entries.ok()) continue;
    for (const DirEntry& entry : *entries) {
      // An ended context leaves at once, without the quota pass or the removal of folders.
      if (ctx.Done()) return;
      const bool capture = EndsWith(entry.name, kCaptureExt);
      const bool spill = EndsWith(entry.name, kSpillExt);
      if (!capture && !spill) continue;
      const std::string path = filepath::Join(folder, entry.name);
      quelt::Result<FileInfo> info = Lstat(path);
      if (!info.ok() || !info->IsRegular()) continue;
      const Time mod = Time::Unix(info->mtime_sec, info->mtime_nsec);
      const auto age = now.Sub(mod);
      if ((capture && age > toolOutputStaleCapture) || (spill && age > toolOutputRetention)) {
        Error err = Remove(path);
        // A file already gone counts as removed. One that could not be removed falls through and
        // still takes up quota.
        if (!err || Is(err, ErrNotExist)) continue;
      }
      total += info->size;
      if (spill) saved.push_back({path, info->size, mod});
    }
  }
  if (total > toolOutputQuotaBytes) {
    std::stable_sort(saved.begin(), saved.end(), [](const savedOutput& a, const savedOutput& b) {
      return a.modTime.Before(b.modTime);
    });
    for (const savedOutput& s : saved) {
      if (total <= toolOutputQuotaBytes || ctx.Done()) break;
      Error err = Remove(s.path);
      // total drops only for files that are gone, so after a failed removal the next oldest is
      // tried as well.
      if (!err || Is(err, ErrNotExist)) total -= s.size;
    }
  }
  // Only empty folders go; the others refuse quietly.
  for (const std::string& folder : folders) Remove(folder).IgnoreError();
}

quelt::Result<execCapture> Registry::newExecCapture(const Context& ctx) const {
  return newExecCaptureIn(systemRoot_, SessionIDFromContext(ctx), ToolCallIDFromContext(ctx));
}

void Registry::RemoveSessionToolOutputs(std::string_view session_id) const {
  const std::string name = toolOutputName(session_id);
  // An empty name has to stop here: joined, it would name the parent folder, and RemoveAll would
  // take every session's files.
  if (systemRoot_.empty() || name.empty()) return;
  if (Error err = RemoveAll(filepath::Join(systemRoot_, kToolOutputsDir, name))) {
    log::Warn("remove session tool output failed", "session", session_id, "error", err);
  }
}

void Registry::RunToolOutputSweeper(const Context& ctx) const {
  if (systemRoot_.empty()) return;
  const std::string dir = filepath::Join(systemRoot_, kToolOutputsDir);
  // Sweeps once right away and then after each interval. SleepFor gives an error when ctx ends,
  // which ends the loop.
  do {
    sweepToolOutputs(ctx, dir, Time::Now());
  } while (!SleepFor(ctx, toolOutputSweepInterval));
}

void Registry::SetToolOutputSaver(ToolOutputSaver saver) {
  std::unique_lock lock(toolOutputSaverMu_);
  toolOutputSaver_ = std::move(saver);
}

quelt::Result<std::string> Registry::saveToolOutput(const Context& ctx,
                                                    std::string_view text) const {
  // Copied under the shared lock and called after its release, so a slow saver does not hold up
  // SetToolOutputSaver. A replaced saver may still finish a call.
  ToolOutputSaver saver;
  {
    std::shared_lock lock(toolOutputSaverMu_);
    saver = toolOutputSaver_;
  }
  if (!saver) return std::string();
  return saver(ctx, text);
}

}  // namespace quelt::tools
