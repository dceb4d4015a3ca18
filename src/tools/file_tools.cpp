/*
 * Decodes a tool call's JSON arguments, does the file work and returns text, an image or an error.
 * RegisterFile binds each handler to the registry, which supplies path resolution and the shared
 * read guard. Reads of text and of local images leave a snapshot in the guard under a canonical
 * key. A local write compares the file with that snapshot, saves, and records the new content, so
 * reading and writing must build the key in the same way.
 */
#include "tools/file_tools.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "fileops/atomic_file.h"
#include "fileops/regular_file.h"
#include "net/response_writer.h"
#include "tools/file_change_set.h"
#include "tools/file_content_readers.h"
#include "tools/file_encoding.h"
#include "tools/file_paths.h"
#include "tools/file_read_guard.h"
#include "tools/line_numbers.h"
#include "tools/read_file_page.h"
#include "tools/registry.h"
#include "tools/remote_image.h"
#include "tools/sandbox_file_guard.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";
// Images are read whole, one byte more than the image limit, so the image reader can refuse
// larger files.
constexpr int64_t kImageReadBytes = (16 << 20) + 1;

constexpr std::string_view kReadFileDescription =
    "Read a text file, view an image, or extract DOCX body text/tables and PPTX slide text "
    "directly, without external programs, scripts or conversion. Local PNG/JPEG/GIF files and "
    "HTTP(S) image references return actual pixels to the current model. URLs must refer to "
    "images, not webpages. Office extraction is text only; images, equations and page layout "
    "require visual inspection. For text, each returned line starts with its 1-based line number "
    "and a tab; the number and tab are not part of the file, so never copy them into edit_file, "
    "apply_patch or write_file.\n\n"
    "One call returns up to 2000 lines and 50 KB, starting at offset; lines longer than 2000 "
    "characters are cut off. The first line says which lines are shown and how many the file has, "
    "and a truncated result ends with the offset to continue from. Prefer one larger read over "
    "many small slices; use offset and limit to read large files, and saved command output, in "
    "sections. Image inputs are bounded to 16 MiB and 64 megapixels; offset and limit apply only "
    "to text. Use read_pdf_text or render_pdf_pages for PDFs.\n\n"
    "Read a file before changing it: write_file, edit_file and apply_patch refuse a file that "
    "changed since you last read it, and write_file refuses to replace an existing file you have "
    "not read.";

// The handler accepts more than the schema admits: file_path as a second name for path, numbers
// sent as strings, and 0 for the default.
constexpr std::string_view kReadFileSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Local file path or HTTP(S) image URL"},"offset":{"type":"integer","minimum":1,"description":"1-based line number to start reading from. Omit to start at the first line."},"limit":{"type":"integer","minimum":1,"description":"Maximum number of lines to return (default and maximum 2000)"}},"required":["path"]})json";

constexpr std::string_view kWriteFileDescription =
    "Write content to a file, creating parent directories as needed. Use it for new files and to "
    "replace a whole file; change part of a file with edit_file. Create files with it rather than "
    "shell heredocs or scripts that write files. When you know several files' contents, write "
    "them all in one response, or add them all in one apply_patch call. Replacing an existing file "
    "requires reading it with read_file first in this session.";

constexpr std::string_view kWriteFileSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to write"},"content":{"type":"string","description":"Content to write to the file"}},"required":["path","content"]})json";

constexpr std::string_view kListDirSchema =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the directory to list (default: working directory)"}}})json";

// Offset and Limit stay raw JSON so that a quoted "5" does not fail the decoding; optionalLineArg
// interprets them.
struct readFileArgs {
  std::string Path;
  std::string FilePath;
  json::RawMessage Offset;
  json::RawMessage Limit;
};
QUELT_JSON_RECORD(readFileArgs, (Path, "path"), (FilePath, "file_path"), (Offset, "offset"),
                  (Limit, "limit"));

struct writeFileArgs {
  std::string Path;
  // Optional, to tell an absent or null content, which is refused, from "", which clears the file.
  std::optional<std::string> Content;
};
QUELT_JSON_RECORD(writeFileArgs, (Path, "path"), (Content, "content"));

struct listDirArgs {
  std::string Path;
};
QUELT_JSON_RECORD(listDirArgs, (Path, "path"));

bool isHTTPImageSource(std::string_view path) {
  const std::string lower = AsciiLower(path.substr(0, 6));
  return lower.starts_with("http:") || lower.starts_with("https:");
}

quelt::Result<Result> imageResult(std::string_view display, std::string_view bytes) {
  FileContentReaders readers = CurrentFileContentReaders();
  if (!readers.imageReadResult) {
    return Errorf("read file: %s is an image, and no image reader is available", display);
  }
  return readers.imageReadResult(display, bytes);
}

TypedResult fromResult(quelt::Result<Result> result) {
  if (!result.ok()) return {{}, result.err()};
  return {std::move(*result), {}};
}

// Fetches the whole file, then sniffs its type to choose between the image reader and the line
// pager. Both routes need the guard key, and failing to build it fails the read, whereas a local
// read just goes without the record.
TypedResult readSandboxFile(const Context& ctx, const Registry& registry,
                            SandboxWorkspace& workspace, const std::string& path, int64_t offset,
                            int64_t limit) {
  quelt::Result<std::string> bytes = workspace.ReadFile(ctx, path);
  if (!bytes.ok()) return {{}, Errorf("read sandbox file: %w", bytes.err())};
  if (net::DetectContentType(*bytes).starts_with("image/")) {
    quelt::Result<Result> image = imageResult(path, *bytes);
    if (!image.ok()) return {{}, image.err()};
    // A result marked IsError is passed on without a record, so a refused image does not count as
    // read.
    if (!image->IsError) {
      quelt::Result<std::string> key = sandboxFileGuardKey(ctx, workspace, path);
      if (!key.ok()) return {{}, key.err()};
      // ReadFile returned bytes and no time, so the snapshot gets a zero time and a later
      // comparison rests on the digest.
      registry.ReadGuard().record(ctx, *key, snapshotBytes(*bytes, Time()));
    }
    return {std::move(*image), {}};
  }
  bytesReader reader(*bytes);
  quelt::Result<readFilePage> page =
      readFileStream(ctx, reader, static_cast<int64_t>(bytes->size()), Time(), offset, limit);
  if (!page.ok()) return {{}, Errorf("read sandbox file: %w", page.err())};
  quelt::Result<std::string> key = sandboxFileGuardKey(ctx, workspace, path);
  if (!key.ok()) return {{}, key.err()};
  registry.ReadGuard().record(ctx, *key, page->snapshot);
  return {Result{.Text = formatReadFilePage(path, *page)}, {}};
}

// A local file whose first chunk is an image: the image reader gets its bytes.
TypedResult readLocalImage(const Context& ctx, const Registry& registry, const std::string& path,
                           const std::string& resolved) {
  quelt::Result<File> f = File::Open(resolved);
  if (!f.ok()) return {{}, f.err()};
  std::string bytes;
  std::string buf(64 << 10, '\0');
  // A read may return fewer bytes than asked, so the loop runs to end of file or to the cap. With
  // full reads, 256 chunks of 64 KiB make 16 MiB, and want then shrinks to 1 for the byte that
  // shows the image is too large.
  while (static_cast<int64_t>(bytes.size()) < kImageReadBytes) {
    const size_t want =
        std::min<size_t>(buf.size(), static_cast<size_t>(kImageReadBytes) - bytes.size());
    quelt::Result<size_t> n = f->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return {{}, n.err()};
    }
    bytes.append(buf.data(), *n);
  }
  quelt::Result<Result> image = imageResult(path, bytes);
  if (!image.ok()) return {{}, image.err()};
  if (!image->IsError) {
    if (quelt::Result<std::string> key = canonicalFileTargetPath(resolved); key.ok()) {
      // Asks the open handle, not the path, so that the time belongs to the file the bytes came
      // from even if the path has been replaced meanwhile.
      quelt::Result<FileInfo> info = f->Stat();
      if (!info.ok()) return {{}, info.err()};
      registry.ReadGuard().record(
          ctx, *key, snapshotBytes(bytes, Time::Unix(info->mtime_sec, info->mtime_nsec)));
    }
  }
  return {std::move(*image), {}};
}

// The order decides the route: an image URL first, then an Office extension, then the sandbox,
// then the local file. Moving the sandbox test up would hand it URLs as if they were paths. The
// line arguments are parsed before the routing, so a bad offset fails an image read too.
TypedResult readFileHandler(const Context& ctx, const ToolArguments& arguments,
                            const Registry& registry) {
  readFileArgs args;
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
  if (!args.Path.empty() && !args.FilePath.empty() && args.Path != args.FilePath) {
    return {{},
            NewError("path and file_path refer to different files; call read_file with only "
                     "{\"path\":\"the intended file\"}")};
  }
  std::string path = args.Path.empty() ? args.FilePath : args.Path;
  // Trimming is for this check alone; the path itself keeps its spaces, since they may be part of
  // a file name.
  if (TrimSpace(path).empty()) {
    return {{},
            NewError("path is required; example: read_file({\"path\":\"README.md\"}). Use path, "
                     "not filename or file")};
  }
  quelt::Result<int64_t> offset = optionalLineArg("offset", args.Offset, 1);
  if (!offset.ok()) return {{}, offset.err()};
  quelt::Result<int64_t> limit = optionalLineArg("limit", args.Limit, readFileMaxLines);
  if (!limit.ok()) return {{}, limit.err()};
  // A limit above the maximum is lowered, not refused: 9000 becomes 2000.
  const int64_t lines = std::min(*limit, readFileMaxLines);

  if (isHTTPImageSource(path)) {
    quelt::Result<RemoteImage> image = readRemoteImage(ctx, path);
    if (!image.ok()) return {{}, image.err()};
    return fromResult(imageResult(path, image->Data));
  }
  const std::string ext = AsciiLower(filepath::Ext(path));
  if (ext == ".docx" || ext == ".pptx") {
    FileContentReaders readers = CurrentFileContentReaders();
    const auto& reader = ext == ".docx" ? readers.readDOCXFile : readers.readPPTXFile;
    if (!reader) {
      return {{},
              Errorf("read file: %s is an office document, and no %s reader is available", path,
                     ext.substr(1))};
    }
    quelt::Result<std::string> text = reader(ctx, registry, path, *offset, lines);
    if (!text.ok()) return {{}, text.err()};
    return {Result{.Text = std::move(*text)}, {}};
  }
  if (std::shared_ptr<SandboxWorkspace> workspace = SandboxWorkspaceFromContext(ctx)) {
    return readSandboxFile(ctx, registry, *workspace, path, *offset, lines);
  }

  const std::string resolved = registry.resolvePathCtx(ctx, path);
  // The text pager goes first, and the type of its error tells a directory, a device and binary
  // content apart, so the path needs no separate check beforehand.
  quelt::Result<readFilePage> page = readFileLines(ctx, resolved, *offset, lines);
  if (page.ok()) {
    if (quelt::Result<std::string> key = canonicalFileTargetPath(resolved); key.ok()) {
      registry.ReadGuard().record(ctx, *key, page->snapshot);
    }
    return {Result{.Text = formatReadFilePage(path, *page)}, {}};
  }
  if (Is(page.err(), errReadFileDirectory)) {
    return {{}, Errorf("read file: %s is a directory; use list_dir to see what it holds", path)};
  }
  if (const auto* other = As<fileops::NotRegularFileError>(page.err())) {
    return {
        {},
        Errorf("read file: %s is a %s; read_file reads only regular files", path, other->kind())};
  }
  if (const auto* binary = As<readFileBinaryError>(page.err())) {
    // The pager gives up on binary content, so an image is opened again from the start and read
    // whole.
    if (binary->contentType.starts_with("image/")) {
      return readLocalImage(ctx, registry, path, resolved);
    }
    return {{}, NewError(readFileBinaryMessage(path, *binary))};
  }
  return {{}, Errorf("read file: %w", page.err())};
}

// The refusals for encoding, guard and line numbers come before MkdirAll, so a refused write
// leaves neither a changed file nor new directories. In a sandbox the whole job goes to
// writeGuardedSandboxFile, and the local steps below are not reached.
TextResult writeFileHandler(const Context& ctx, const ToolArguments& arguments,
                            const Registry& registry) {
  writeFileArgs args;
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
  if (args.Path.empty()) return {{}, NewError("path is required")};
  if (!args.Content) {
    return {{},
            NewError("the \"content\" argument is required but was missing; call write_file again "
                     "with the full file body in \"content\" (use an empty string only to "
                     "intentionally clear the file)")};
  }
  std::string content = std::move(*args.Content);
  if (std::shared_ptr<SandboxWorkspace> workspace = SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<std::string> text =
        writeGuardedSandboxFile(ctx, registry, *workspace, args.Path, std::move(content));
    if (!text.ok()) return {{}, text.err()};
    return {std::move(*text), {}};
  }

  const std::string resolved = registry.resolvePathCtx(ctx, args.Path);
  const std::optional<textutil::Encoding> encoding = fileEncoding(resolved);
  // An empty encoding lets the write go on. A known one other than UTF-8 stops it, since saving
  // UTF-8 over it would garble the file for programs that expect the old encoding.
  if (encoding && !encoding->IsUTF8()) {
    return {{}, nonUTF8TextError("write_file", args.Path, *encoding)};
  }
  // When no canonical path can be made the key is empty, which the guard takes as disabled for
  // this call.
  const std::string key = canonicalFileTargetPath(resolved).value_or("");
  fileReadGuard& guard = registry.ReadGuard();
  // Stat follows links, so a link to a regular file is judged by its target. Where Stat fails, as
  // for a new file, both checks are skipped.
  if (quelt::Result<FileInfo> info = Stat(resolved); info.ok() && info->IsRegular()) {
    if (guard.enabled()) {
      if (quelt::Result<fileSnapshot> snap = snapshotFile(resolved); snap.ok()) {
        // An empty file has no content to lose, so it may be filled unread; one that was recorded
        // and has changed since is still refused.
        const unreadPolicy policy = info->size == 0 ? unreadAllowed : unreadRefused;
        if (Error err = guard.checkWrite(ctx, "write_file", args.Path, key, *snap, policy)) {
          return {{}, err};
        }
      }
    }
    // Catches read_file output pasted back with its numbers. Numbered content is refused over
    // plain text but accepted where the file is empty or numbered itself. The check does not
    // depend on the guard's mode.
    if (info->size > 0 && looksLineNumbered(content, 3) && !fileLooksLineNumbered(resolved)) {
      return {{},
              Errorf("write_file refused: almost every line of content starts with a line number "
                     "and a tab, as read_file shows lines, and %s does not. Remove the line "
                     "numbers and retry. If the numbers really belong in the file, delete the "
                     "file first or write it with exec",
                     args.Path)};
    }
  }
  // Keeps the byte order mark of the old file: "new" becomes 6 bytes, 3 of them the mark. Content
  // that already starts with the mark does not get a second one.
  const bool add_bom = encoding && encoding->BOM && !content.starts_with(kUTF8BOM);
  if (add_bom) content.insert(0, kUTF8BOM);
  if (Error err = MkdirAll(filepath::Dir(resolved), 0755)) {
    return {{}, Errorf("create directory: %w", err)};
  }
  if (Error err = fileops::SaveFileAtomic(resolved, content)) {
    return {{}, Errorf("write file: %w", err)};
  }
  // Noted after the save, so a failed write does not appear among the edited files.
  RecordEditedFile(ctx, resolved, kEditedFileWritten);
  // Uses content with the mark already added, so the digest matches the bytes on disk and the next
  // write needs no read in between.
  guard.record(ctx, key, snapshotWritten(resolved, content));
  if (add_bom) {
    return {Sprintf("File written: %s (%d bytes, starting with the UTF-8 byte order mark the file "
                    "already had)",
                    args.Path, content.size()),
            {}};
  }
  return {Sprintf("File written: %s (%d bytes)", args.Path, content.size()), {}};
}

TextResult listDirHandler(const Context& ctx, const ToolArguments& arguments,
                          const Registry& registry) {
  listDirArgs args;
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
  const std::string path = args.Path.empty() ? "." : args.Path;
  if (std::shared_ptr<SandboxWorkspace> workspace = SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<std::string> listing = workspace->ListDir(ctx, path);
    if (!listing.ok()) return {{}, listing.err()};
    return {std::move(*listing), {}};
  }
  const std::string dir = registry.resolvePathCtx(ctx, path);
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return {{}, Errorf("list directory: %w", entries.err())};
  std::string out;
  for (const DirEntry& entry : *entries) {
    // Lstat describes a link itself, so its size is the length of its target path, and a link to a
    // directory does not get the folder mark.
    quelt::Result<FileInfo> info = Lstat(filepath::Join(dir, entry.name));
    if (!info.ok()) continue;
    out +=
        Sprintf("%s %s (%d bytes)\n", info->IsDir() ? "\U0001F4C1" : "  ", entry.name, info->size);
  }
  if (out.empty()) return {"(empty directory)", {}};
  return {std::move(out), {}};
}

}  // namespace

// Quotes are stripped rather than decoded as JSON, so an empty quoted string also falls back to
// def. There is no upper bound: 5000 comes back as 5000, and clamping is left to the caller.
quelt::Result<int64_t> optionalLineArg(std::string_view name, const json::RawMessage& raw,
                                       int64_t def) {
  std::string_view text = TrimSpace(raw.bytes);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.empty() || text == "null") return def;
  quelt::Result<int64_t> n = ParseInt(text);
  if (!n.ok()) return Errorf("%s must be a whole number of lines, got %s", name, raw.bytes);
  if (*n < 0) return Errorf("%s must not be negative, got %d", name, *n);
  return *n == 0 ? def : *n;
}

void RegisterFile(Registry& registry) {
  // The handlers hold the registry weakly: the registry owns them.
  std::weak_ptr<Registry> weak = registry.weak_from_this();
  // Serves handlers of both result types: Out is whatever the handler returns, so the
  // closed-registry error is built in the matching type.
  auto bound = [weak](auto handler) {
    return [weak, handler](const Context& ctx, const ToolArguments& arguments) {
      using Out = decltype(handler(ctx, arguments, std::declval<const Registry&>()));
      // The locked pointer keeps the registry alive until the handler returns, even if its owner
      // lets go during the call.
      std::shared_ptr<Registry> live = weak.lock();
      if (!live) return Out{{}, NewError("tool registry is closed")};
      return handler(ctx, arguments, *live);
    };
  };
  ModuleRegistrar workspace = registry.Module(WorkspaceModule);
  // read_file goes through AdaptTypedTool because its handler returns a TypedResult, which can
  // carry an image; the other two return a TextResult.
  workspace.RegisterReadOnly("read_file", std::string(kReadFileDescription),
                             json::RawMessage(std::string(kReadFileSchema)),
                             AdaptTypedTool(bound(readFileHandler)));
  workspace.Register("write_file", std::string(kWriteFileDescription),
                     json::RawMessage(std::string(kWriteFileSchema)), bound(writeFileHandler));
  workspace.RegisterReadOnly("list_dir", "List the contents of a directory.",
                             json::RawMessage(std::string(kListDirSchema)), bound(listDirHandler));
}

}  // namespace quelt::tools
