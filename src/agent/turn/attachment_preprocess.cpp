/*
 * Moves bulky content out of the prompt into the workspace's uploads folder and builds the short
 * reference text that replaces it. Attached files and long message texts both go through
 * StoreCopy, which takes a digest, a target path and a writer callback, and so does not care where
 * the bytes come from. The manifest is written once the copy is in place, and the returned
 * reference names both files. attachmentReferenceContent later reads that manifest back to choose
 * the reading advice for the model. When storing fails, the two batch functions keep the original
 * item, so a turn goes on without the replacement.
 */
#include "agent/turn/attachment_preprocess.h"

#include <functional>

#include "agent/turn/user_message.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"

namespace quelt::agent {

QUELT_JSON_INSTANTIATE(attachmentManifest);

namespace {

using protocol::Attachment;

constexpr std::string_view kStoredTextSuffix = "-recovered-attachment.txt";
// A manifest is a few hundred bytes; a "file_ref" that names something larger is not ours.
constexpr int64_t kMaxManifestBytes = 64 * 1024;
// A matching copy that vanishes or is found damaged again while it is being replaced is left to a
// later turn after this many writes.
constexpr int kMaxStoreWrites = 2;

// Stored at any size. The entries are lower case with their dot because they are compared with the
// result of LowerExt; each of them also has a skill in attachmentSkillHint.
constexpr std::string_view kAlwaysExternalized[] = {".doc",  ".docx", ".pdf", ".ppt",
                                                    ".pptx", ".xls",  ".xlsx"};

std::string LowerExt(std::string_view path) { return ToLower(filepath::Ext(path)); }

std::string UploadsDir(std::string_view workspace) { return filepath::Join(workspace, "uploads"); }

// Writes a copy's content into an open file, feeding every byte written to the hasher.
using ContentWriter = std::function<Error(File& out, Hasher& hasher)>;

// The SHA-256 (hex) of an open file's content from its current offset on.
Result<std::string> Digest(File& file) {
  Hasher hasher;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = file.Read(buf);
    if (!n.ok()) {
      // End of file arrives as an error value and is the normal way out of the loop; any other
      // error means the digest would cover only part of the content.
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    hasher.Write(std::string_view(buf, *n));
  }
  return hasher.HexSum();
}

// The SHA-256 (hex) of a regular file's whole content.
Result<std::string> FileDigest(std::string_view path) {
  Result<File> file = OpenAttachmentFile(path);
  if (!file.ok()) return file.err();
  return Digest(*file);
}

// Writes a new copy under a temporary name, flushed and checked against digest, and renames it
// to stored_path unless something got there first. Ok when the copy is in place; an Error with
// code "name_conflict" when another writer was first.
Error WriteNewCopy(const std::string& uploads, const std::string& stored_path,
                   const std::string& digest, const ContentWriter& write) {
  // The temporary file is made in the uploads folder itself because a rename is atomic only within
  // one file system.
  Result<File> temp = CreateTemp(uploads, ".upload-" + digest.substr(0, 16) + ".tmp*");
  if (!temp.ok()) return temp.err();
  const std::string temp_path = temp->Name();
  Hasher hasher;
  Error err = write(*temp, hasher);
  // The digest was worked out before this write. Hashing the bytes again as they are written
  // catches a source that changed in between, which would otherwise be stored under the name of
  // other content.
  if (!err && hasher.HexSum() != digest) {
    err = Errorf("store %s: content changed while it was copied", stored_path);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  if (!err) err = temp->Sync();
  // Close runs even after an earlier failure, and its own error counts only when there was none
  // before it.
  if (Error close_err = temp->Close(); !err) err = close_err;
  if (!err) err = fileops::PublishNoReplace(temp_path, stored_path);
  // Losing the rename to another writer also ends here, so the loser's temporary file does not
  // stay behind.
  if (err) {
    (void)Remove(temp_path);
    return err;
  }
  // The rename is an entry in the folder, so the folder is flushed too. A failure here is reported
  // although the copy already has its final name.
  return fileops::SyncDirectory(uploads);
}

// Puts the content whose SHA-256 (hex) is digest at stored_path, at most once: a copy already
// there is reused when its digest matches, and removed when it does not (it cannot be a copy of
// this content, whose digest its name carries).
Error StoreCopy(std::string_view workspace, const std::string& stored_path,
                const std::string& digest, const ContentWriter& write) {
  const std::string uploads = UploadsDir(workspace);
  if (Error err = MkdirAll(uploads, 0755)) return err;
  // Each pass first checks what is at stored_path and writes only if that is no match. With a
  // limit of 2, a caller that loses the rename twice still gets a third check, and fails only if
  // that copy does not match either.
  for (int writes = 0;; ++writes) {
    Result<std::string> existing = FileDigest(stored_path);
    if (existing.ok() && *existing == digest) return Error();
    // A missing file is the usual first case. Any other read error stops here, so a copy that
    // could not be checked is not removed.
    if (!existing.ok() && !fileops::FileMissing(existing.err())) return existing.err();
    if (writes == kMaxStoreWrites) return Errorf("store %s: copy does not match", stored_path);
    if (existing.ok()) {
      // Another turn may have removed the same bad copy first, so finding it gone is no failure.
      if (Error err = Remove(stored_path); err && !fileops::FileMissing(err)) return err;
    }
    Error err = WriteNewCopy(uploads, stored_path, digest, write);
    if (!err) return Error();
    if (!Is(err, ErrExist)) return err;
    // Another turn stored it first: its copy is checked on the next pass.
  }
}

// Runs on each store, also when the copy was reused, so a lost or damaged manifest is put right by
// the next turn that stores the content.
Error WriteManifest(const std::string& stored_path, const attachmentManifest& manifest) {
  Result<std::string> data = json::MarshalIndent(manifest, "", "  ");
  if (!data.ok()) return data.err();
  return fileops::WriteFileAtomic(stored_path + ".manifest.json", *data, 0600);
}

Attachment ReferenceTo(std::string name, const std::string& stored_path) {
  return Attachment{.Kind = "file_ref",
                    .URL = stored_path + ".manifest.json",
                    .Path = stored_path,
                    .Name = std::move(name)};
}

// An empty path, an unreadable file and bad JSON all give an empty manifest, so the reference text
// merely loses its format advice.
attachmentManifest ReadManifest(std::string_view path) {
  attachmentManifest manifest;
  if (path.empty()) return manifest;
  Result<File> file = OpenAttachmentFile(path);
  if (!file.ok()) return manifest;
  Result<std::string> data = ReadAttachmentPrefix(*file, kMaxManifestBytes);
  // Parsing may have filled some fields before it failed, so a fresh manifest is returned instead.
  if (!data.ok() || json::Unmarshal(*data, &manifest)) return attachmentManifest{};
  return manifest;
}

}  // namespace

// Works on a copy of the list and swaps entries in place, so order and length stay the same and
// the caller's list is untouched.
std::vector<Attachment> prepareAttachmentsForPrompt(std::string_view workspace,
                                                    const std::vector<Attachment>& attachments) {
  if (workspace.empty() || attachments.empty()) return attachments;
  std::vector<Attachment> out = attachments;
  for (Attachment& att : out) {
    if (att.Kind != "file" || isImageAttachmentPath(att.Path)) continue;
    Result<FileInfo> info = Stat(TrimSpace(att.Path));
    // Folders, pipes and missing files are passed over here, before anything tries to open them.
    if (!info.ok() || !info->IsRegular()) continue;
    if (!shouldExternalizeAttachment(att.Path, info->size)) continue;
    Result<Attachment> ref = externalizeAttachment(workspace, att, info->size);
    if (ref.ok()) att = std::move(*ref);
  }
  return out;
}

bool shouldExternalizeAttachment(std::string_view path, int64_t size) {
  std::string ext = LowerExt(path);
  for (std::string_view always : kAlwaysExternalized) {
    if (ext == always) return true;
  }
  // The limit itself still stays inline: 32768 bytes are kept, 32769 are stored.
  return size > kExternalizeThresholdBytes;
}

Result<Attachment> externalizeAttachment(std::string_view workspace, const Attachment& attachment,
                                         int64_t size) {
  const std::string source_path(TrimSpace(attachment.Path));
  Result<File> source = OpenAttachmentFile(source_path);
  if (!source.ok()) return source.err();
  // The first of two passes over the file: the digest is needed for the stored name before any
  // byte is copied.
  Result<std::string> digest = Digest(*source);
  if (!digest.ok()) return digest.err();

  std::string_view name = TrimSpace(attachment.Name);
  // Only the last path element is used, so a name like "dir/b.pdf" becomes "b.pdf" and the copy
  // lands directly in the uploads folder.
  const std::string display = filepath::Base(name.empty() ? source_path : name);
  // The display name is part of the stored name, so the same content under two names gives two
  // copies.
  const std::string stored_path =
      filepath::Join(UploadsDir(workspace), digest->substr(0, 16) + "-" + display);

  // Digest left the file at its end, and StoreCopy may call this more than once, so each call
  // starts from offset 0. The source is captured by reference, which holds because StoreCopy calls
  // the writer before it returns.
  ContentWriter copy = [&source](File& out, Hasher& hasher) -> Error {
    Result<int64_t> rewound = source->Seek(0, SEEK_SET);
    if (!rewound.ok()) return rewound.err();
    char buf[64 * 1024];
    for (;;) {
      Result<size_t> n = source->Read(buf);
      if (!n.ok()) return Is(n.err(), ErrEOF) ? Error() : n.err();
      std::string_view chunk(buf, *n);
      hasher.Write(chunk);
      if (Error err = out.Write(chunk)) return err;
    }
  };
  if (Error err = StoreCopy(workspace, stored_path, *digest, copy)) return err;
  const std::string ext = LowerExt(display);
  // Kind is the extension without its dot, "pdf" for "a.PDF". The empty case is split off because
  // substr(1) throws on an empty string.
  attachmentManifest manifest{.Kind = ext.empty() ? "" : ext.substr(1),
                              .Original = stored_path,
                              .SizeBytes = size,
                              .SkillHint = attachmentSkillHint(display)};
  if (Error err = WriteManifest(stored_path, manifest)) return err;
  return ReferenceTo(display, stored_path);
}

Result<Attachment> externalizeTextContent(std::string_view workspace, std::string_view text) {
  const std::string digest = Sha256Hex(text);
  const std::string name = digest.substr(0, 16) + std::string(kStoredTextSuffix);
  const std::string stored_path = filepath::Join(UploadsDir(workspace), name);
  // The callback holds only a view, so the text must stay alive until StoreCopy returns.
  ContentWriter write = [text](File& out, Hasher& hasher) -> Error {
    hasher.Write(text);
    return out.Write(text);
  };
  if (Error err = StoreCopy(workspace, stored_path, digest, write)) return err;
  attachmentManifest manifest{
      .Kind = "text", .Original = stored_path, .SizeBytes = static_cast<int64_t>(text.size())};
  if (Error err = WriteManifest(stored_path, manifest)) return err;
  return ReferenceTo(name, stored_path);
}

// Looks only at ContentParts; a long text in a message's plain Content stays where it is. Running
// it again on its own result changes nothing as long as the references are below the limit.
ExternalizedMessages externalizeLargeContentParts(std::string_view workspace,
                                                  const std::vector<provider::Message>& messages) {
  ExternalizedMessages out{.messages = messages};
  if (workspace.empty()) return out;
  for (provider::Message& msg : out.messages) {
    for (provider::ContentPart& part : msg.ContentParts) {
      if (part.Type != "text" ||
          static_cast<int64_t>(part.Text.size()) <= kExternalizeThresholdBytes) {
        continue;
      }
      Result<Attachment> ref = externalizeTextContent(workspace, part.Text);
      // The full text stays in the message when it could not be stored, and changed is not set for
      // it.
      if (!ref.ok()) continue;
      part.Text = attachmentReferenceContent(*ref);
      out.changed = true;
    }
  }
  return out;
}

std::string attachmentSkillHint(std::string_view name) {
  std::string ext = LowerExt(name);
  if (ext == ".doc" || ext == ".docx") return "docx";
  if (ext == ".ppt" || ext == ".pptx") return "ppt-reader";
  if (ext == ".pdf") return "pdf";
  if (ext == ".xls" || ext == ".xlsx") return "xlsx";
  return "";
}

// The advice for .docx and .pptx depends on the path's extension alone and so works without a
// manifest. The other formats need the manifest's hint: "r.pdf" without a manifest gets only the
// general sentence, and "old.doc" with the hint "docx" gets the generic skill sentence.
std::string attachmentReferenceContent(const Attachment& attachment) {
  attachmentManifest manifest = ReadManifest(attachment.URL);
  std::string out = Sprintf("<attachment-ref name=%q path=%q", attachment.Name, attachment.Path);
  if (!attachment.URL.empty()) out += Sprintf(" manifest=%q", attachment.URL);
  out += ">\nThis file is stored outside the chat context. Read only the required sections.";
  std::string ext = LowerExt(attachment.Path);
  if (ext == ".docx" || ext == ".pptx") {
    out +=
        " For DOCX/PPTX text, call read_file directly with this path; it extracts document "
        "body/tables or slide text in presentation order with offset/limit pagination, without "
        "Pandoc, Python scripts, environment checks or permission prompts. Load the ";
    out += ext == ".pptx" ? "ppt-reader" : "docx";
    out +=
        " skill only for editing, generation or advanced processing. For figures, equations or "
        "layout, use document preview/image tools; extracted text does not verify visual "
        "content.";
  } else if (manifest.SkillHint == "pdf") {
    out +=
        " For PDF, call ensure_pdf_runtime once, then use the PDF reader tools to inspect only "
        "the needed pages: extract selectable text when appropriate, or render pages for "
        "scanned, visual, table, form, chart, or layout-sensitive content. Inspect the returned "
        "images directly when you support image input; use understand_image with a returned URL "
        "when direct inspection is unavailable, fails, or needs a focused cross-check. Load the "
        "\"pdf\" skill only for PDF editing, generation, or advanced processing.";
  } else if (!manifest.SkillHint.empty()) {
    out += Sprintf(" For format-aware work, load the %q skill before inspecting it.",
                   manifest.SkillHint);
  }
  out += "\n</attachment-ref>";
  return out;
}

}  // namespace quelt::agent
