/*
 * Turns the user's text and attachments into one provider message. With no attachments the text
 * becomes plain content; otherwise each attachment is routed by kind to an image, inlined text, a
 * folder listing or a reference, and added as content parts in order. An attachment that can't be
 * loaded becomes a text part naming the problem, so the rest of the message still goes out. Local
 * files are opened and read through one pair of helpers that accept only regular files and stop at
 * a byte limit. A separate function appends a literature reference and its handling rules to the
 * text.
 */
#include "agent/turn/user_message.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agent/turn/attachment_preprocess.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "imageinput/compress.h"
#include "net/response_writer.h"
#include "textutil/encoding.h"

namespace quelt::agent {
namespace {

constexpr std::string_view kLiteratureIntro =
    "以下内容是用户从文献库发起对话时携带的内部引用。调用文献工具时必须使用 paper_id "
    "作为稳定标识：\n";
// The rules are appended one after another with no separator, so each has to end with its own
// newline.
constexpr std::string_view kLiteratureRules[] = {
    "- 先调用 literature_get_paper "
    "获取元数据、全部附件摘要和全文可用状态；只有问题需要论文正文时，才继续调用 "
    "literature_get_pdf_text。\n",
    "- literature_get_pdf_text 返回 has_more=true 时，必须使用 next_cursor 继续读取；可只传 "
    "cursor，若重复传 paper_id、asset_id 或 query 则必须保持一致，不得无 cursor 从头重复读取。\n",
    "- 已有结构化正文时优先使用 literature_get_pdf_text。只有正文不可用，或需要核验图片、图表、"
    "公式、版面时，才可读取 literature_get_paper 返回且 local_file_available=true 的精确 "
    "local_path；不得扫描其父目录。位于另一设备的附件只能读已同步的正文，不得尝试打开原文件。\n",
    "- 不得扫描 SQLite、cache.db、Quelt 缓存或附件目录、Zotero storage，也不得通过 "
    "exec、list_dir 或 read_file 搜寻数据库和附件路径。\n",
};

// Takes the name and then the path, both quoted by %q. The wording keeps the model from treating a
// remote address as a local file.
constexpr std::string_view kURLImageLabel =
    "<image name=%q path=%q source=\"url\">\nThis image path is an HTTP(S) URL. Use it directly "
    "as an image URL. Do not read it with os/stat/open or other local filesystem tools, do not "
    "call web_fetch on it, and do not start a temporary HTTP server for it. When using image_gen, "
    "pass this URL directly in image_urls or mask_url. When using img2pptx, pass it directly in "
    "img_urls.\n</image>";

// Directories a folder attachment never descends into: version control, dependency and build
// output that would crowd out the user's own files.
constexpr std::string_view kSkippedFolderNames[] = {
    ".git", "dist", "venv", ".next", ".venv", "build", "target", "__pycache__", "node_modules",
};

// Only these two fields reach the prompt; other keys in the incoming literature context are
// dropped.
struct LiteratureContext {
  std::string PaperID;
  std::string Title;
};
QUELT_JSON_RECORD(LiteratureContext, (PaperID, "paper_id"), (Title, "title"));

provider::ContentPart TextPart(std::string text) {
  return provider::ContentPart{.Type = "text", .Text = std::move(text)};
}

provider::ContentPart ImagePart(std::string url) {
  return provider::ContentPart{.Type = "image_url",
                               .ImageURL = provider::ImageURL{std::move(url), "high"}};
}

std::string LowerExt(std::string_view path) { return ToLower(filepath::Ext(path)); }

// The attachment's name, else the last element of path.
std::string NameOr(const Attachment& attachment, std::string_view path) {
  return attachment.Name.empty() ? filepath::Base(path) : attachment.Name;
}

// Cuts text to at most limit bytes without splitting a UTF-8 character.
void CutAtCharBoundary(std::string& text, size_t limit) {
  // Needs limit to be no larger than the text, which the caller checks. It steps back while the
  // first byte to be dropped is a UTF-8 continuation byte. For "aé", stored as 61 C3 A9, a limit
  // of 2 lands on A9, moves back to 1 and leaves "a" instead of half a character.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

// Names must match exactly, so "build" is skipped but "Build" is entered. Beyond the list, every
// folder starting with a dot is skipped except .github.
bool SkipFolder(std::string_view name) {
  for (std::string_view skipped : kSkippedFolderNames) {
    if (name == skipped) return true;
  }
  return name.starts_with('.') && name != ".github";
}

// Reads the entries of one directory, at most *budget of them (counted off the budget), sorted
// by name. A link is never followed into a directory below the root: follow is set for the root
// alone, which the user named. Entry types come from lstat, so a link is a link.
std::vector<DirEntry> ReadDirBounded(const std::string& path, bool follow, int* budget) {
  // O_DIRECTORY makes the open fail on anything else, and O_NOFOLLOW still refuses a link that
  // replaced a subfolder after its type was read. Failure gives an empty list, so the walk simply
  // goes on.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  // A successful fdopendir takes over the descriptor and closedir releases it; only on failure
  // must it be closed by hand.
  if (dir == nullptr) {
    ::close(fd);
    return {};
  }
  std::vector<DirEntry> entries;
  while (*budget > 0) {
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // Charged before the stat, so entries that vanish or can't be examined still use up the budget
    // and the work stays bounded.
    --*budget;
    struct stat st;
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(DirEntry{std::string(name), st.st_mode & S_IFMT});
  }
  ::closedir(dir);
  // Sorting comes after the budget is spent. In a directory too large for it, the order readdir
  // happens to use decides which entries are kept, and only those are sorted.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Every non-directory entry below root (links, pipes and the like included: they are refused
// when read), depth first, within kMaxFolderWalkEntries entries looked at.
std::vector<std::string> CollectFolderFiles(const std::string& root) {
  std::vector<std::string> files;
  // An explicit stack replaces recursion, so deep trees can't exhaust the call stack. The budget
  // is shared by the whole walk, not granted per directory.
  std::vector<std::string> pending{root};
  int budget = kMaxFolderWalkEntries;
  bool is_root = true;
  while (!pending.empty() && budget > 0) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirs;
    for (const DirEntry& entry : ReadDirBounded(dir, is_root, &budget)) {
      std::string full = filepath::Join(dir, entry.name);
      if (entry.IsDir()) {
        if (!SkipFolder(entry.name)) subdirs.push_back(std::move(full));
      } else if (entry.name != ".DS_Store") {
        files.push_back(std::move(full));
      }
    }
    is_root = false;
    // Pushed in reverse because the stack is popped from the back: for subfolders a and b, b goes
    // in first and a is visited next.
    pending.insert(pending.end(), std::make_move_iterator(subdirs.rbegin()),
                   std::make_move_iterator(subdirs.rend()));
  }
  return files;
}

}  // namespace

// The check before the open gives a clear error and avoids opening devices or pipes. The check
// after it examines the descriptor itself, because the path may name a different file by then.
Result<File> OpenAttachmentFile(std::string_view path) {
  Result<FileInfo> info = Stat(path);
  if (!info.ok()) return info.err();
  if (info->IsDir()) return NewError("path is a directory");
  if (!info->IsRegular()) return NewError("path is not a regular file");
  // Non-blocking, so a pipe swapped in since the check cannot hold the open; checked again below.
  Result<File> file = File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return file.err();
  Result<FileInfo> opened = file->Stat();
  if (!opened.ok()) return opened.err();
  if (!opened->IsRegular()) return NewError("path is not a regular file");
  return file;
}

// A read may return less than asked, so the loop runs until the limit or the end of the file. For
// a limit of 100001 it asks for 65536 bytes and, if it gets them all, then for 34465. Callers pass
// one byte more than they accept, so that an oversized file can be told from one that fits
// exactly.
Result<std::string> ReadAttachmentPrefix(File& file, int64_t limit) {
  std::string data;
  char buf[64 * 1024];
  while (static_cast<int64_t>(data.size()) < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof(buf), limit - data.size()));
    Result<size_t> n = file.Read(std::span<char>(buf, want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    data.append(buf, *n);
  }
  return data;
}

provider::Message buildUserMessageForWorkspace(std::string_view text,
                                               const std::vector<Attachment>& attachments,
                                               std::string_view workspace) {
  std::vector<Attachment> prepared = prepareAttachmentsForPrompt(workspace, attachments);
  provider::Message msg{.Role = "user"};
  if (prepared.empty()) {
    msg.Content = std::string(text);
    return msg;
  }
  std::vector<provider::ContentPart> parts;
  // Room for a label and an image per attachment, plus the user's text.
  parts.reserve(prepared.size() * 2 + 1);
  // Blank text adds no part, since an attachment can stand alone, but the display metadata below
  // still records it unchanged.
  if (!TrimSpace(text).empty()) parts.push_back(TextPart(std::string(text)));
  for (const Attachment& att : prepared) {
    // A file with an image extension is sent as an image. The rebuilt attachment has kind "image",
    // so a failure is reported as an image error and not as a binary file.
    if (att.Kind == "file" && isImageAttachmentPath(att.Path)) {
      parts = appendImageAttachmentPart(
          std::move(parts),
          Attachment{.Kind = "image", .URL = att.URL, .Path = att.Path, .Name = att.Name});
    } else if (att.Kind == "file" || att.Kind == "folder") {
      Result<std::string> content = textAttachmentContent(att);
      parts.push_back(TextPart(content.ok() ? *content : attachmentErrorText(att, content.err())));
    } else if (att.Kind == "image") {
      parts = appendImageAttachmentPart(std::move(parts), att);
    } else if (att.Kind == "file_ref") {
      parts.push_back(TextPart(attachmentReferenceContent(att)));
    }
  }
  // Reached with blank text when no attachment has a kind handled above. Falling back to Content
  // keeps the message in its plain form.
  if (parts.empty()) {
    msg.Content = std::string(text);
  } else {
    msg.ContentParts = std::move(parts);
  }
  // Uses the prepared attachments, the same list the parts were built from.
  if (auto metadata = userDisplayMetadata(text, prepared)) msg.Metadata = std::move(*metadata);
  return msg;
}

// The text comes back unchanged whenever the context is absent, isn't a JSON object or lacks a
// non-blank string paper_id, so a malformed parameter never blocks the message.
std::string literatureContextMessage(std::string_view text,
                                     const std::map<std::string, json::RawMessage>& params) {
  auto it = params.find("literature_context");
  if (it == params.end()) return std::string(text);
  json::Value context;
  if (json::Unmarshal(it->second.bytes, &context) || !context.is_object()) {
    return std::string(text);
  }
  auto paper_id = context.find("paper_id");
  if (paper_id == context.end() || !paper_id->is_string()) return std::string(text);
  LiteratureContext record{.PaperID = std::string(TrimSpace(paper_id->get<std::string>()))};
  if (record.PaperID.empty()) return std::string(text);
  // The title is optional: if it is missing or not a string it stays empty and the reference is
  // still added.
  auto title = context.find("title");
  if (title != context.end() && title->is_string()) {
    record.Title = std::string(TrimSpace(title->get<std::string>()));
  }
  // Encoding as JSON escapes quotes and line breaks in the title, so it stays on one line between
  // the intro and the rules.
  Result<std::string> encoded = json::Marshal(record);
  if (!encoded.ok()) return std::string(text);
  std::string out(text);
  out += "\n\n<quelt-literature-context>\n";
  out += kLiteratureIntro;
  out += *encoded;
  out += "\n处理规则：\n";
  for (std::string_view rule : kLiteratureRules) out += rule;
  out += "</quelt-literature-context>";
  return out;
}

// Returns nullopt when there is nothing to show, which leaves the message's metadata untouched.
// Attachments whose kind, name, path and URL are all empty are dropped first, and a value that
// fails to encode only loses its own key.
std::optional<std::map<std::string, json::RawMessage>> userDisplayMetadata(
    std::string_view display_text, const std::vector<Attachment>& attachments) {
  std::vector<Attachment> kept;
  for (const Attachment& att : attachments) {
    if (!att.Kind.empty() || !att.Name.empty() || !att.Path.empty() || !att.URL.empty()) {
      kept.push_back(att);
    }
  }
  if (display_text.empty() && kept.empty()) return std::nullopt;
  std::map<std::string, json::RawMessage> metadata;
  if (!display_text.empty()) {
    if (Result<std::string> v = json::Marshal(std::string(display_text)); v.ok()) {
      metadata["display_text"] = json::RawMessage(std::move(*v));
    }
  }
  if (!kept.empty()) {
    if (Result<std::string> v = json::Marshal(kept); v.ok()) {
      metadata["display_attachments"] = json::RawMessage(std::move(*v));
    }
  }
  return metadata;
}

// Adds either a label followed directly by its image or a single error text, so an image never
// appears without the label that names it. The vector is taken by value so that callers can move
// it in and take it back.
std::vector<provider::ContentPart> appendImageAttachmentPart(
    std::vector<provider::ContentPart> parts, const Attachment& attachment) {
  Result<ImageAttachmentPart> image = imageAttachmentContentPart(attachment);
  if (!image.ok()) {
    parts.push_back(TextPart(attachmentErrorText(attachment, image.err())));
    return parts;
  }
  parts.push_back(TextPart(std::move(image->label)));
  parts.push_back(std::move(image->part));
  return parts;
}

Result<ImageAttachmentPart> imageAttachmentContentPart(const Attachment& attachment) {
  std::string path(TrimSpace(attachment.Path));
  // An address takes precedence over the local file, so nothing is read from disk on this path
  // even when Path is set as well.
  if (std::string url = imageAttachmentURL(attachment); !url.empty()) {
    std::string name = attachment.Name.empty() ? filepath::Base(path) : attachment.Name;
    if (name.empty() || name == ".") name = "image";
    bool data_url = AsciiLower(url.substr(0, 5)) == "data:";
    // A data URL in the label would repeat the whole image as text; the attachment's own path
    // (for a sandbox image, its sandbox path) names it instead.
    std::string label = Sprintf(kURLImageLabel, name, data_url ? path : url);
    // Only inline data can be shrunk here; a remote address is passed on as it is. The note tells
    // the model when the picture it sees has been resized.
    if (data_url) {
      imageinput::DataURLCompression compressed = imageinput::CompressDataURL(url);
      if (compressed.Changed) {
        url = std::move(compressed.URL);
        if (compressed.Image.Resized()) label += "\n" + imageinput::ResizeNote(compressed.Image);
      }
    }
    return ImageAttachmentPart{ImagePart(std::move(url)), std::move(label)};
  }
  if (path.empty()) return NewError("path is required");
  Result<File> file = OpenAttachmentFile(path);
  if (!file.ok()) return file.err();
  Result<FileInfo> info = file->Stat();
  if (!info.ok()) return info.err();
  // Rejects a large file by its size before any of it is read. The file may still grow afterwards,
  // so the read asks for one byte over the maximum and the length is checked again.
  if (info->size > kMaxImageAttachmentBytes) {
    return Errorf("image is too large (%d bytes, max %d)", info->size, kMaxImageAttachmentBytes);
  }
  Result<std::string> data = ReadAttachmentPrefix(*file, kMaxImageAttachmentBytes + 1);
  if (!data.ok()) return data.err();
  if (static_cast<int64_t>(data->size()) > kMaxImageAttachmentBytes) {
    return Errorf("image is too large (%d bytes, max %d)", static_cast<int64_t>(data->size()),
                  kMaxImageAttachmentBytes);
  }
  std::string mime = imageMIMEType(path, *data);
  if (mime.empty()) return NewError("unsupported image type");
  std::string label = Sprintf("<image name=%q path=%q>", NameOr(attachment, path), path);
  imageinput::Result compressed = imageinput::Compress(std::move(*data), mime);
  // Compression may change the format, so the data URL has to carry the new type. The bytes were
  // moved into Compress, which makes compressed.Data the only source for the encoding, changed or
  // not.
  if (compressed.Changed) {
    mime = compressed.MIME;
    if (compressed.Resized()) label += "\n" + imageinput::ResizeNote(compressed);
  }
  std::string url =
      Sprintf("data:%s;base64,%s", mime, base64::StdEncoding.EncodeToString(compressed.Data));
  return ImageAttachmentPart{ImagePart(std::move(url)), std::move(label)};
}

std::string imageAttachmentURL(const Attachment& attachment) {
  std::string_view url = TrimSpace(attachment.URL);
  if (!url.empty()) return std::string(url);
  std::string_view path = TrimSpace(attachment.Path);
  std::string lower = ToLower(path);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(path);
  return "";
}

Result<std::string> textAttachmentContent(const Attachment& attachment) {
  std::string path(TrimSpace(attachment.Path));
  if (path.empty()) return NewError("path is required");
  Result<FileInfo> info = Stat(path);
  if (!info.ok()) return info.err();
  // The disk decides when the kind says "file": a directory is listed as a folder. The reverse is
  // an error, since "folder" on a regular file has nothing to list.
  if (attachment.Kind == "folder" || info->IsDir()) {
    if (!info->IsDir()) return NewError("path is not a directory");
    return folderAttachmentContent(attachment);
  }
  Result<TextAttachmentFile> file = readTextAttachmentFile(path, kMaxTextAttachmentBytes);
  if (!file.ok()) return file.err();
  std::string out =
      Sprintf("<attachment kind=\"file\" name=%q path=%q>\n", NameOr(attachment, path), path);
  out += file->text;
  if (file->truncated) out += Sprintf("\n\n[truncated at %d bytes]", kMaxTextAttachmentBytes);
  out += "\n</attachment>";
  return out;
}

Result<std::string> folderAttachmentContent(const Attachment& attachment) {
  std::string root(TrimSpace(attachment.Path));
  if (root.empty()) return NewError("path is required");
  std::vector<std::string> files = CollectFolderFiles(root);
  // The walk returns a directory's own files before those of its subfolders, so z.txt would
  // precede a/b.txt. Sorting by full path puts a/b.txt first and settles which files get in before
  // the limits are reached.
  std::sort(files.begin(), files.end());

  std::string out =
      Sprintf("<attachment kind=\"folder\" name=%q path=%q>\n", NameOr(attachment, root), root);
  int included = 0;
  int64_t included_bytes = 0;
  for (size_t i = 0; i < files.size() && included < kMaxFolderAttachmentFiles &&
                     included_bytes < kMaxFolderAttachmentBytes;
       ++i) {
    // The last file gets only what is left of the folder's allowance: with 1000 bytes remaining
    // and a higher limit per file, it is cut at 1000.
    int64_t limit = std::min(kMaxTextAttachmentBytes, kMaxFolderAttachmentBytes - included_bytes);
    Result<TextAttachmentFile> file = readTextAttachmentFile(files[i], limit);
    // A file that is binary or can't be read is passed over and uses up neither the file count nor
    // the byte allowance.
    if (!file.ok()) continue;
    Result<std::string> rel = filepath::Rel(root, files[i]);
    std::string shown = rel.ok() ? *rel : filepath::Base(files[i]);
    out += Sprintf("\n<file path=%q>\n", shown);
    out += file->text;
    if (file->truncated) out += Sprintf("\n\n[truncated at %d bytes]", limit);
    out += "\n</file>\n";
    // Counts file text only; the surrounding tags and notes come on top of the limit.
    included_bytes += static_cast<int64_t>(file->text.size());
    ++included;
  }
  // Compares against every file the walk collected, so files passed over above bring up this note
  // as well as those beyond the limits.
  if (static_cast<size_t>(included) < files.size()) {
    out += Sprintf("\n[folder attachment truncated: included %d of %d files, max %d bytes]\n",
                   included, files.size(), kMaxFolderAttachmentBytes);
  }
  out += "</attachment>";
  return out;
}

Result<TextAttachmentFile> readTextAttachmentFile(std::string_view path, int64_t limit) {
  Result<File> file = OpenAttachmentFile(path);
  if (!file.ok()) return file.err();
  // One extra byte reveals whether the file goes on. With a limit of 10, a file of 25 bytes yields
  // 11 and is marked truncated, while one of exactly 10 is not.
  Result<std::string> data = ReadAttachmentPrefix(*file, limit + 1);
  if (!data.ok()) return data.err();
  TextAttachmentFile out;
  out.truncated = static_cast<int64_t>(data->size()) > limit;
  textutil::DecodedText decoded = textutil::DecodeText(*data, out.truncated);
  if (decoded.ok) {
    out.text = std::move(decoded.text);
  } else {
    // The search for a zero byte runs only after decoding has failed, so encodings that contain
    // zero bytes are not rejected when the decoder accepts them. Data that is neither decodable
    // nor binary by this test is kept as raw bytes.
    size_t sniff = std::min(data->size(), kBinarySniffBytes);
    if (sniff > 0 && std::memchr(data->data(), 0, sniff) != nullptr) {
      return NewError("file appears to be binary");
    }
    out.text = std::move(*data);
  }
  // Removes the extra byte read above and also catches text that grew in decoding, which is then
  // marked truncated even if the file itself was within the limit.
  if (static_cast<int64_t>(out.text.size()) > limit) {
    CutAtCharBoundary(out.text, static_cast<size_t>(limit));
    out.truncated = true;
  }
  return out;
}

std::string attachmentErrorText(const Attachment& attachment, const Error& err) {
  std::string name = attachment.Name.empty() ? attachment.Path : attachment.Name;
  std::string_view path = TrimSpace(attachment.Path);
  // Only a plain file with a path gets the hint to inspect it with a tool. Other failures name the
  // kind, the attachment and the error.
  if (attachment.Kind == "file" && isBinaryAttachmentError(err) && !path.empty()) {
    return Sprintf(
        "Quelt could not inline file %q because it appears to be binary. The local file path is "
        "%q; use exec or an appropriate file tool to inspect it if needed.",
        name, path);
  }
  return Sprintf("Quelt could not attach %s %q: %v", attachment.Kind, name, err);
}

// Recognises the error by its wording, so this text must stay in step with the message made in
// readTextAttachmentFile.
bool isBinaryAttachmentError(const Error& err) {
  return err && err.Message().find("file appears to be binary") != std::string::npos;
}

// The content is trusted before the name: a JPEG saved as photo.png is reported as image/jpeg. The
// extension decides only when the bytes match none of the four formats, and an empty result makes
// the caller refuse the image.
std::string imageMIMEType(std::string_view path, std::string_view data) {
  std::string sniffed = net::DetectContentType(data);
  if (sniffed == "image/gif" || sniffed == "image/png" || sniffed == "image/jpeg" ||
      sniffed == "image/webp") {
    return sniffed;
  }
  std::string ext = LowerExt(path);
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "";
}

// Looks at the name alone and opens nothing. The extensions match the fallback in imageMIMEType,
// so a file routed here by name always finds a type there.
bool isImageAttachmentPath(std::string_view path) {
  std::string ext = LowerExt(path);
  return ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

}  // namespace quelt::agent
