/*
 * Turns a DOCX archive into a numbered page of text. readDOCXFile takes the archive from the
 * sandbox workspace in the context, or else from disk, and opens it as a zip; extractDOCXText then
 * walks the main part's XML tokens once and builds the lines. The whole text is extracted on each
 * call, whatever the offset and limit, and paged afterwards. Failures to read, open or extract
 * carry a prefix naming that stage.
 */
#include "tools/file_docx.h"

#include <fcntl.h>

#include <vector>

#include "base/format.h"
#include "tools/context_values.h"
#include "tools/office_package.h"
#include "tools/read_file_page.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kWordTransitional =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

constexpr std::string_view kDOCXPreamble =
    "DOCX extracted body text (table cells separated by tabs). Comments are not included: use "
    "review_docx (find_tools by name if needed) for comments with anchored original passages and "
    "review validation. Images, equations, headers/footnotes and page layout are not included; "
    "inspect visually when needed.\n";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Shared by the check of the declared size and the bounded source, so both refusals read the same:
// 16 << 20 is 16777216 bytes.
Error docxLimitError() {
  return Errorf("document XML exceeds %d-byte limit", kDOCXDocumentXMLLimit);
}

}  // namespace

bool isDOCXWordName(const archive::XMLName& name) {
  return name.space == kWordTransitional || name.space == kWordStrict;
}

quelt::Result<std::string> extractDOCXText(const Context& ctx, const archive::ZipReader& zip) {
  const archive::ZipEntry* document = nullptr;
  for (const archive::ZipEntry& entry : zip.Entries()) {
    if (entry.name != "word/document.xml") continue;
    // The loop runs through all entries instead of stopping at the first match, so an ambiguous
    // archive is refused rather than read from one of two parts.
    if (document != nullptr) return NewError("duplicate word/document.xml");
    document = &entry;
  }
  if (document == nullptr) return NewError("missing word/document.xml; expected a DOCX document");
  // Refuses early on the size the archive declares; an entry that declares too little is left to
  // the bounded source below.
  if (document->uncompressedSize > kDOCXDocumentXMLLimit) return docxLimitError();
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::ByteSource> entry,
                         zip.OpenEntry(*document, kDOCXDocumentXMLLimit));
  LimitedSource bounded(entry.get(), kDOCXDocumentXMLLimit, docxLimitError());
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml,
                         archive::XMLReader::New(&bounded));

  int body_depth = 0;
  bool body_seen = false;
  // Collects text until the next closing p, which moves it into the innermost open cell or the
  // output.
  std::string paragraph;
  // cells and rows are stacks whose last element belongs to the innermost table, so nested tables
  // need no recursion.
  std::vector<std::vector<std::string>> cells;  // paragraphs of each open cell
  std::vector<std::vector<std::string>> rows;   // cells of each open row
  std::string out;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    quelt::Result<archive::XMLToken> token = xml->Next();
    if (!token.ok()) {
      // End of input is the normal way out; another error discards the text gathered so far.
      if (!Is(token.err(), ErrEOF)) return token.err();
      break;
    }
    // Passes over the foreign tag itself but not its content: Word elements inside it still arrive
    // as tokens.
    if (!isDOCXWordName(token->name)) continue;
    const std::string& local = token->name.local;
    if (token->kind == archive::XMLToken::Kind::kStart) {
      if (local == "body") {
        body_seen = true;
        ++body_depth;
        continue;
      }
      if (body_depth <= 0) continue;
      if (local == "t") {
        QUELT_ASSIGN_OR_RETURN(std::string text, xml->DecodeElementText());
        paragraph += text;
      } else if (local == "br" || local == "cr") {
        paragraph += '\n';
      } else if (local == "tab") {
        paragraph += '\t';
      } else if (local == "tc") {
        cells.emplace_back();
      } else if (local == "tr") {
        rows.emplace_back();
      } else if (local == "del" || local == "moveFrom" || local == "pict" || local == "drawing" ||
                 local == "tabs") {
        // Drops the whole subtree: deleted and moved-away text, drawings and pictures, and tabs,
        // whose tab children define stops and would otherwise each add a tab character.
        if (Error err = xml->Skip()) return err;
      }
    } else if (token->kind == archive::XMLToken::Kind::kEnd) {
      if (body_depth <= 0) continue;
      if (local == "p") {
        if (!cells.empty()) {
          cells.back().push_back(std::move(paragraph));
        } else {
          // An empty paragraph still ends its line, so blank lines survive.
          out += paragraph;
          out += '\n';
        }
        paragraph.clear();
      } else if (local == "tc") {
        // A cell needs an open row to go into; a tc directly in the body ends here.
        if (cells.empty() || rows.empty()) return NewError("invalid DOCX table cell");
        rows.back().push_back(joined(cells.back(), " "));
        cells.pop_back();
      } else if (local == "tr") {
        if (rows.empty()) return NewError("invalid DOCX table row");
        std::string row = joined(rows.back(), "\t");
        // A row of a nested table becomes one more paragraph of the enclosing cell. Inner rows
        // "n1\tn2" and "n3" are thus joined by a space into "n1\tn2 n3" when the outer cell
        // closes.
        if (!cells.empty()) {
          cells.back().push_back(std::move(row));
        } else {
          out += row;
          out += '\n';
        }
        rows.pop_back();
      } else if (local == "body") {
        --body_depth;
      }
    }
  }
  // Tells a document without a body from one whose body is empty, which is valid and gives empty
  // text.
  if (!body_seen) return NewError("missing DOCX body");
  return out;
}

quelt::Result<std::string> readDOCXFile(const Context& ctx, const Registry& registry,
                                        std::string_view path, int64_t offset, int64_t limit) {
  if (Error err = ctx.Err()) return err;
  OfficePackage pkg;
  // A sandbox takes precedence, and gets the path as written, without the registry resolving it.
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<std::string> bytes = sandbox->ReadFile(ctx, path);
    if (!bytes.ok()) return Errorf("read sandbox DOCX: %w", bytes.err());
    if (static_cast<int64_t>(bytes->size()) > kDOCXArchiveLimit) {
      return Errorf("DOCX exceeds %d-byte archive limit", kDOCXArchiveLimit);
    }
    pkg.bytes = std::move(*bytes);
    pkg.size = static_cast<int64_t>(pkg.bytes.size());
    // Made after the bytes have moved into pkg, so that it is built over pkg's own copy.
    pkg.access = std::make_unique<archive::BytesRandomAccess>(pkg.bytes);
  } else {
    const std::string resolved = registry.resolvePathCtx(ctx, path);
    quelt::Result<File> file = File::Open(resolved, O_RDONLY);
    if (!file.ok()) return Errorf("open DOCX: %w", file.err());
    pkg.file = std::move(*file);
    QUELT_ASSIGN_OR_RETURN(FileInfo info, pkg.file.Stat());
    if (info.IsDir()) return NewError("DOCX path is a directory; use list_dir");
    if (info.size > kDOCXArchiveLimit) {
      return Errorf("DOCX exceeds %d-byte archive limit", kDOCXArchiveLimit);
    }
    pkg.size = info.size;
    // Takes the address of pkg.file, so pkg has to stay in place while the zip is read.
    pkg.access = std::make_unique<archive::FileRandomAccess>(&pkg.file, info.size);
  }
  quelt::Result<std::unique_ptr<archive::ZipReader>> zip =
      archive::ZipReader::Open(pkg.access.get());
  if (!zip.ok()) return Errorf("open DOCX archive: %w", zip.err());
  quelt::Result<std::string> text = extractDOCXText(ctx, **zip);
  if (!text.ok()) return Errorf("extract DOCX text: %w", text.err());
  bytesReader stream(*text);
  QUELT_ASSIGN_OR_RETURN(
      readFilePage page,
      readFileStream(ctx, stream, static_cast<int64_t>(text->size()), Time(), offset, limit));
  // Replaces the size of the extracted text, which the stream was paged with, by the archive's
  // size for the header.
  page.size = pkg.size;
  return std::string(kDOCXPreamble) + formatReadFilePage(path, page);
}

}  // namespace quelt::tools
