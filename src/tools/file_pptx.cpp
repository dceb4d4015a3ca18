/*
 * Extracts the text of a deck by following the package's own links. presentation.xml gives the
 * slide order as relationship ids, its rels part maps those ids to part names, and the slides are
 * then read in that order. All parts go through one PartReader, so they share a single budget of
 * unpacked XML. readPPTXFile opens the archive from the sandbox or from disk, runs the extraction
 * and cuts the requested page out of the resulting text.
 */
#include "tools/file_pptx.h"

#include <fcntl.h>

#include <map>
#include <vector>

#include "archive/xml_reader.h"
#include "base/format.h"
#include "base/path.h"
#include "tools/context_values.h"
#include "tools/office_package.h"
#include "tools/read_file_page.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kDrawingTransitional =
    "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kDrawingStrict = "http://purl.oclc.org/ooxml/drawingml/main";
constexpr std::string_view kRelationshipsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

constexpr std::string_view kPPTXPreamble =
    "PPTX extracted slide text in presentation order. Tables are included as text; speaker "
    "notes, images, charts, equations and layout are not verified. Use visual preview for visual "
    "content.\n";

// Compares the namespace, not the prefix, so an element named "t" or "p" from another vocabulary
// is not taken for slide text.
bool isDrawingName(const archive::XMLName& name) {
  return name.space == kDrawingTransitional || name.space == kDrawingStrict;
}

// Reads parts of one deck within the shared budget of uncompressed XML.
class PartReader {
 public:
  // The context, archive and index are held by reference and must outlive the reader.
  PartReader(const Context& ctx, const archive::ZipReader& zip,
             const std::map<std::string, const archive::ZipEntry*>& index)
      : ctx_(ctx), zip_(zip), index_(index) {}

  quelt::Result<std::string> Read(const std::string& name) {
    if (Error err = ctx_.Err()) return err;
    auto it = index_.find(name);
    if (it == index_.end()) return Errorf("missing PPTX part: %s", name);
    // The declared size is tested before anything is unpacked, and the real size is charged
    // afterwards. With a 16 MiB budget, a 10 MiB part leaves 6 MiB, so a following 7 MiB part is
    // refused unread. A part read twice is charged twice.
    if (it->second->uncompressedSize > budget_) return budgetError();
    QUELT_ASSIGN_OR_RETURN(std::string data, zip_.ReadEntry(*it->second, budget_));
    budget_ -= static_cast<int64_t>(data.size());
    if (budget_ < 0) return budgetError();
    return data;
  }

 private:
  static Error budgetError() { return NewError("PPTX XML exceeds bounded extraction limit"); }
  const Context& ctx_;
  const archive::ZipReader& zip_;
  const std::map<std::string, const archive::ZipEntry*>& index_;
  int64_t budget_ = kPPTXXMLBudget;
};

// Calls on_start for every start element of doc.
template <class F>
Error eachStart(std::string_view doc, F on_start) {
  archive::BytesSource src(doc);
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml, archive::XMLReader::New(&src));
  for (;;) {
    quelt::Result<archive::XMLToken> t = xml->Next();
    // The end of input is the normal way out and gives an empty Error; other failures are passed
    // on.
    if (!t.ok()) return Is(t.err(), ErrEOF) ? Error() : t.err();
    if (t->kind == archive::XMLToken::Kind::kStart) on_start(*t);
  }
}

std::string attr(const archive::XMLToken& t, std::string_view space, std::string_view local) {
  for (const archive::XMLAttr& a : t.attrs) {
    if (a.name.space == space && a.name.local == local) return a.value;
  }
  // An absent attribute and an empty one look the same to the caller.
  return "";
}

}  // namespace

quelt::Result<std::string> extractPPTXText(const Context& ctx, const archive::ZipReader& zip) {
  if (zip.Entries().size() > kPPTXMaxEntries) return NewError("too many PPTX archive entries");
  std::map<std::string, const archive::ZipEntry*> index;
  for (const archive::ZipEntry& entry : zip.Entries()) {
    // A zip may hold two entries of one name; refusing them keeps a part name from being
    // ambiguous. The index points into zip.Entries(), so the archive must outlive it.
    if (!index.emplace(entry.name, &entry).second) {
      return Errorf("duplicate PPTX part: %s", entry.name);
    }
  }
  PartReader parts(ctx, zip, index);

  QUELT_ASSIGN_OR_RETURN(std::string presentation, parts.Read("ppt/presentation.xml"));
  // The slide list: sldId elements under sldIdLst, in order.
  std::vector<std::string> slide_ids;
  {
    archive::BytesSource src(presentation);
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml, archive::XMLReader::New(&src));
    int in_list = 0;
    for (;;) {
      quelt::Result<archive::XMLToken> t = xml->Next();
      if (!t.ok()) {
        if (!Is(t.err(), ErrEOF)) return t.err();
        break;
      }
      if (t->name.local == "sldIdLst") {
        in_list += t->kind == archive::XMLToken::Kind::kStart ? 1 : 0;
        in_list -= t->kind == archive::XMLToken::Kind::kEnd ? 1 : 0;
        continue;
      }
      if (in_list > 0 && t->kind == archive::XMLToken::Kind::kStart && t->name.local == "sldId") {
        // sldId also carries a plain "id" without a namespace; the namespaced one is the key into
        // the relationships.
        slide_ids.push_back(attr(*t, kRelationshipsNS, "id"));
      }
    }
  }
  // A list of 2000 slides passes, one of 2001 is refused before any slide is read.
  if (slide_ids.empty() || slide_ids.size() > kPPTXMaxSlides) {
    return NewError("missing or excessive PPTX slide list");
  }

  QUELT_ASSIGN_OR_RETURN(std::string rels, parts.Read("ppt/_rels/presentation.xml.rels"));
  struct Relationship {
    std::string id, target, type, mode;
  };
  std::vector<Relationship> relationships;
  // The callback cannot return an error from this function, so it only collects; the checks follow
  // in the loop below.
  if (Error err = eachStart(rels, [&relationships](const archive::XMLToken& t) {
        if (t.name.local != "Relationship") return;
        relationships.push_back({attr(t, "", "Id"), attr(t, "", "Target"), attr(t, "", "Type"),
                                 attr(t, "", "TargetMode")});
      })) {
    return err;
  }
  std::map<std::string, std::string> targets;
  for (const Relationship& r : relationships) {
    // Matching the ending leaves out types such as ".../slideLayout" and ".../slideMaster". The
    // length test must come first, since size() - 6 would wrap around on a shorter string.
    if (r.type.size() < 6 || r.type.compare(r.type.size() - 6, 6, "/slide") != 0) continue;
    // A colon marks a target with a scheme, which is refused even when TargetMode does not say
    // External.
    if (r.mode == "External" || r.target.find(':') != std::string::npos) {
      return NewError("external PPTX slide relationship is unsupported");
    }
    if (targets.count(r.id) != 0) return NewError("duplicate slide relationship");
    // A leading slash counts from the package root, anything else from ppt/:
    // "/ppt/slides/slide1.xml" and "slides/slide1.xml" both give "ppt/slides/slide1.xml".
    // "../x.xml" becomes "x.xml", but "../../x.xml" becomes "../x.xml" and is refused below.
    const std::string part = !r.target.empty() && r.target.front() == '/'
                                 ? filepath::Clean(r.target.substr(1))
                                 : filepath::Join("ppt", r.target);
    if (part == ".." || part.rfind("../", 0) == 0) return NewError("invalid slide target");
    targets[r.id] = part;
  }

  std::string out;
  for (size_t k = 0; k < slide_ids.size(); ++k) {
    // Walking slide_ids rather than targets keeps presentation order, as the map is sorted by id.
    auto it = targets.find(slide_ids[k]);
    if (it == targets.end()) return Errorf("missing slide relationship %s", slide_ids[k]);
    QUELT_ASSIGN_OR_RETURN(std::string slide, parts.Read(it->second));
    // Headers count from 1, and a slide without text still gets one.
    out += Sprintf("[Slide %d]\n", k + 1);
    archive::BytesSource src(slide);
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml, archive::XMLReader::New(&src));
    for (;;) {
      // Asked at every token, so a cancelled call stops in the middle of a long slide.
      if (Error err = ctx.Err()) return err;
      quelt::Result<archive::XMLToken> t = xml->Next();
      if (!t.ok()) {
        if (Is(t.err(), ErrEOF)) break;
        return Errorf("slide XML: %w", t.err());
      }
      if (!isDrawingName(t->name)) continue;
      // A paragraph with runs "A" and "B" around a br gives "A\nB\n". Table cells hold paragraphs
      // too, so the text of each cell ends its own line.
      if (t->kind == archive::XMLToken::Kind::kStart && t->name.local == "t") {
        quelt::Result<std::string> text = xml->DecodeElementText();
        if (!text.ok()) return Errorf("slide XML: %w", text.err());
        out += *text;
      } else if (t->kind == archive::XMLToken::Kind::kStart && t->name.local == "br") {
        out += '\n';
      } else if (t->kind == archive::XMLToken::Kind::kEnd && t->name.local == "p") {
        out += '\n';
      }
    }
  }
  return out;
}

quelt::Result<std::string> readPPTXFile(const Context& ctx, const Registry& registry,
                                        std::string_view name, int64_t offset, int64_t limit) {
  OfficePackage pkg;
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    QUELT_ASSIGN_OR_RETURN(std::string bytes, sandbox->ReadFile(ctx, name));
    if (static_cast<int64_t>(bytes.size()) > kPPTXArchiveLimit) {
      return NewError("PPTX archive exceeds size limit");
    }
    // The local bytes is empty of meaning after the move, so size and access must be taken from
    // pkg.bytes.
    pkg.bytes = std::move(bytes);
    pkg.size = static_cast<int64_t>(pkg.bytes.size());
    pkg.access = std::make_unique<archive::BytesRandomAccess>(pkg.bytes);
  } else {
    QUELT_ASSIGN_OR_RETURN(File file, File::Open(registry.resolvePathCtx(ctx, name), O_RDONLY));
    // The file is moved into pkg before its address is taken, because access keeps working through
    // &pkg.file.
    pkg.file = std::move(file);
    // Asks the opened file, not the path, so the type and size belong to what will be read.
    QUELT_ASSIGN_OR_RETURN(FileInfo info, pkg.file.Stat());
    if (!info.IsRegular() || info.size > kPPTXArchiveLimit) {
      return NewError("PPTX is not a regular file within the archive size limit");
    }
    pkg.size = info.size;
    pkg.access = std::make_unique<archive::FileRandomAccess>(&pkg.file, info.size);
  }
  // The archive reads through pkg.access, so pkg has to live until the extraction is done.
  quelt::Result<std::unique_ptr<archive::ZipReader>> zip =
      archive::ZipReader::Open(pkg.access.get(), kPPTXMaxEntries);
  if (!zip.ok()) return Errorf("open PPTX: %w", zip.err());
  QUELT_ASSIGN_OR_RETURN(std::string text, extractPPTXText(ctx, **zip));
  // Offset and limit apply to the extracted text, and the whole deck is extracted for each page.
  bytesReader stream(text);
  QUELT_ASSIGN_OR_RETURN(
      readFilePage page,
      readFileStream(ctx, stream, static_cast<int64_t>(text.size()), Time(), offset, limit));
  // Reports the size of the archive instead of that of the extracted text.
  page.size = pkg.size;
  return std::string(kPPTXPreamble) + formatReadFilePage(name, page);
}

}  // namespace quelt::tools
