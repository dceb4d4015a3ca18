/*
 * Loads the inputs of a Word review under size limits, unpacks a package into memory and compares
 * a commented copy with its original. Bytes read from the sandbox or a local file are parsed into
 * a view; parsing reads the comments part first, then walks the document once to tie its markers
 * to those comments. Broken archives and malformed XML are errors, while inconsistent comment
 * markup is only listed in the view. The comparison takes two finished views and excuses index
 * parts that gained nothing but comment entries.
 */
#include "tools/docx_review_package.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <set>

#include "archive/source.h"
#include "archive/xml_reader.h"
#include "archive/zip.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/file_docx.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kWordTransitional =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

Error sandboxRequiredError() {
  return NewError("DOCX review requires the tenant session sandbox; refusing host fallback");
}
Error tooLargeError() { return NewError("review file exceeds size limit"); }
Error extractionLimitError() { return NewError("DOCX extraction exceeds limit"); }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Appends the text of the t elements that follow and a newline after each p. Inside a part that
// must decode whole (until_end: the walk ends at the end of the element just started) every fault
// is the error; in a fragment a t whose text cannot be decoded adds nothing and the first fault
// ends the walk.
Error collectReviewText(archive::XMLReader& xml, std::string* out, bool until_end) {
  // Elements opened and not yet closed below the starting point. A t is not counted, because
  // DecodeElementText is relied on to consume its end tag as well.
  int depth = 0;
  for (;;) {
    quelt::Result<archive::XMLToken> token = xml.Next();
    if (!token.ok()) {
      if (until_end && Is(token.err(), ErrEOF)) return NewError("XML syntax error: unexpected EOF");
      return token.err();
    }
    if (token->kind == archive::XMLToken::Kind::kStart) {
      // Matched by local name alone: reviewXMLText binds prefixes to made-up namespaces, so a
      // namespace test would find no text there.
      if (token->name.local == "t") {
        quelt::Result<std::string> text = xml.DecodeElementText();
        if (text.ok()) {
          *out += *text;
        } else if (until_end) {
          return text.err();
        }
        continue;
      }
      ++depth;
    } else if (token->kind == archive::XMLToken::Kind::kEnd) {
      if (token->name.local == "p") *out += '\n';
      // At depth 0 this end tag belongs to the element the caller had already started, so the test
      // has to precede the decrement.
      if (until_end && depth == 0) return {};
      --depth;
    }
  }
}

// The comment's ID: the last id attribute in either WordprocessingML namespace.
std::string markupID(const archive::XMLToken& token) {
  std::string id;
  for (const archive::XMLAttr& attr : token.attrs) {
    if (attr.name.local == "id" && isDOCXWordName(attr.name)) id = attr.value;
  }
  return id;
}

// A paragraph met while the document is walked; table is the index of the innermost table open
// when it starts, or -1 outside tables.
struct paragraph {
  std::string text;
  int table = -1;
};

// Reads word/comments.xml: each comment child of the root, its transitional id and its text.
Error readComments(const Context& ctx, std::string_view data,
                   std::map<std::string, std::string>* texts, std::vector<std::string>* issues) {
  archive::BytesSource src(data);
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml, archive::XMLReader::New(&src));
  int depth = 0;
  std::set<std::string> seen;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    quelt::Result<archive::XMLToken> token = xml->Next();
    if (!token.ok()) {
      if (Is(token.err(), ErrEOF)) return {};
      return token.err();
    }
    if (token->kind == archive::XMLToken::Kind::kEnd) {
      --depth;
      continue;
    }
    if (token->kind != archive::XMLToken::Kind::kStart) continue;
    // collectReviewText consumes the comment through its end tag, so this branch leaves depth at 1
    // for the next sibling.
    if (depth == 1 && token->name.local == "comment") {
      std::string id;
      for (const archive::XMLAttr& attr : token->attrs) {
        if (attr.name.local == "id" && attr.name.space == kWordTransitional) id = attr.value;
      }
      // An empty or repeated ID is reported but still stored; since texts holds one entry per ID,
      // the text of a later duplicate replaces the earlier one.
      if (id.empty() || !seen.insert(id).second) issues->push_back("duplicate/empty comment ID");
      std::string text;
      if (Error err = collectReviewText(*xml, &text, true)) return err;
      (*texts)[id] = trimmed(text);
      continue;
    }
    ++depth;
  }
}

// A comment part name after an optional leading "/" and "word/" folder, any case.
bool commentPartName(std::string_view name) {
  // Callers pass package entry names as well as index values, so "word/comments.xml",
  // "/word/comments.xml" and a relative "comments.xml" must all match.
  std::string lower = ToLower(name);
  std::string_view n = lower;
  if (!n.empty() && n.front() == '/') n.remove_prefix(1);
  if (n.rfind("word/", 0) == 0) n.remove_prefix(5);
  return n == "comments.xml" || n == "commentsextended.xml" || n == "commentsids.xml" ||
         n == "commentsextensible.xml" || n == "people.xml";
}

}  // namespace

bool reviewCommentPart(std::string_view name) { return commentPartName(name); }

std::string reviewHash(std::string_view data) { return Sha256Hex(data); }

quelt::Result<std::string> readReviewFile(const Context& ctx, const Registry& registry,
                                          std::string_view path, int64_t limit) {
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx);
  // Settled before any path is opened: when the sandbox is required, a missing user, session or
  // sandbox is an error and the local branch is unreachable. A sandbox that is present is used
  // even when it is not required.
  if (registry.SandboxRequired()) {
    SandboxIdentity id = SandboxIdentityFromContext(ctx);
    if (id.UserID.empty() || id.SessionID.empty() || !sandbox) return sandboxRequiredError();
  }
  if (sandbox) {
    quelt::Result<std::string> bytes = sandbox->ReadFile(ctx, path);
    if (bytes.ok() && static_cast<int64_t>(bytes->size()) > limit) return tooLargeError();
    return bytes;
  }
  // Non-blocking, so that a pipe is refused by its type rather than waiting for a writer.
  quelt::Result<File> file =
      File::Open(registry.resolvePathCtx(ctx, path), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file.ok()) return file.err();
  QUELT_ASSIGN_OR_RETURN(FileInfo info, file->Stat());
  if (!info.IsRegular() || info.size > limit) {
    return NewError("review input must be a regular bounded file");
  }
  std::string out;
  std::string buf(64 << 10, '\0');
  // Reads up to limit + 1 bytes, since the file may grow after Stat: the one extra byte is what
  // proves it too large. The loop condition keeps want at 1 or more; with a limit of 10 and 10
  // bytes read, it asks for 1 more.
  while (static_cast<int64_t>(out.size()) <= limit) {
    const int64_t want =
        std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - out.size());
    quelt::Result<size_t> n = file->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    out.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(out.size()) > limit) return tooLargeError();
  return out;
}

quelt::Result<std::string> ReviewFileHash(const Context& ctx, const Registry& registry,
                                          std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(std::string data,
                         readReviewFile(ctx, registry, path, kReviewWordFileLimit));
  return reviewHash(data);
}

bool sameReviewPath(const Context& ctx, const Registry& registry, std::string_view a,
                    std::string_view b) {
  // With a sandbox the paths are not looked up on the host, and only their cleaned text is
  // compared. Otherwise equal device and inode numbers also match two hard links to one file; a
  // failed Stat falls back to the text.
  if (!SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<FileInfo> ia = Stat(registry.resolvePathCtx(ctx, a));
    quelt::Result<FileInfo> ib = Stat(registry.resolvePathCtx(ctx, b));
    if (ia.ok() && ib.ok() && ia->dev == ib->dev && ia->ino == ib->ino) return true;
  }
  return filepath::Clean(a) == filepath::Clean(b);
}

std::string reviewXMLText(std::string_view xml) {
  // A fragment cut out of a part need not declare the prefixes it uses; the parser refuses
  // undeclared ones, so each prefix that appears in a name is declared on a wrapping element.
  std::set<std::string> prefixes;
  const auto nameStart = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  const auto nameChar = [&](char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  // Looks for a name directly after "<", "/" or a blank and followed by a colon: "<w:t>" yields w,
  // as does the attribute in " w:id". Words in the text may match too, which merely declares an
  // unused prefix.
  for (size_t i = 0; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c != '<' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\r') continue;
    size_t j = i + 1;
    while (j < xml.size() && nameChar(xml[j])) ++j;
    if (j > i + 1 && nameStart(xml[i + 1]) && j + 1 < xml.size() && xml[j] == ':' &&
        nameStart(xml[j + 1])) {
      std::string prefix(xml.substr(i + 1, j - i - 1));
      if (prefix != "xml" && prefix != "xmlns") prefixes.insert(std::move(prefix));
    }
  }
  // The wrapper also gives several sibling elements the single root XML demands. Taking prefixes
  // from a set matters, as declaring one twice would be a duplicate attribute.
  std::string wrapped = "<fragment";
  for (const std::string& prefix : prefixes) {
    wrapped += " xmlns:" + prefix + "=\"urn:fragment:" + prefix + "\"";
  }
  wrapped += ">";
  wrapped += xml;
  wrapped += "</fragment>";
  archive::BytesSource src(wrapped);
  quelt::Result<std::unique_ptr<archive::XMLReader>> reader = archive::XMLReader::New(&src);
  if (!reader.ok()) return "";
  std::string out;
  (void)collectReviewText(**reader, &out, false);
  return trimmed(out);
}

quelt::Result<reviewDOCX> parseReviewDOCX(const Context& ctx, std::string_view data) {
  archive::BytesRandomAccess access(data);
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::ZipReader> zip,
                         archive::ZipReader::Open(&access, kReviewMaxParts));
  if (zip->Entries().size() > kReviewMaxParts) return NewError("too many DOCX parts");
  reviewDOCX view;
  // One budget for all parts together: the declared size is tested before unpacking, then the real
  // size is deducted. With 64 MiB, a first part of 40 MiB leaves 24 MiB, so a second of 40 MiB is
  // refused.
  int64_t budget = kReviewExtractionBudget;
  for (const archive::ZipEntry& entry : zip->Entries()) {
    if (Error err = ctx.Err()) return err;
    // Parts holds one entry per name, so emplace would silently drop a second one; it is refused
    // instead.
    if (view.Parts.count(entry.name) > 0) return NewError("duplicate DOCX part");
    if (entry.uncompressedSize > budget) return extractionLimitError();
    QUELT_ASSIGN_OR_RETURN(std::string bytes, zip->ReadEntry(entry, budget));
    budget -= static_cast<int64_t>(bytes.size());
    if (budget < 0) return extractionLimitError();
    view.Parts.emplace(entry.name, std::move(bytes));
  }
  auto document = view.Parts.find("word/document.xml");
  if (document == view.Parts.end()) return NewError("missing DOCX document.xml");

  std::map<std::string, std::string> texts;
  auto comments = view.Parts.find("word/comments.xml");
  // A package without comments is accepted; texts then stays empty and comment markers in the
  // document count as orphans.
  if (comments != view.Parts.end() && !comments->second.empty()) {
    if (Error err = readComments(ctx, comments->second, &texts, &view.Issues)) return err;
  }

  // Markers are counted per comment ID, and anchors maps an ID to indexes into paragraphs. open
  // holds the ranges started but not ended, table_stack the tables around the current position,
  // innermost last; current is -1 between paragraphs.
  std::map<std::string, int> starts, ends, refs;
  std::map<std::string, std::vector<int>> anchors;
  std::set<std::string> open;
  std::vector<paragraph> paragraphs;
  std::vector<std::string> tables;
  std::vector<int> table_stack;
  int current = -1;
  archive::BytesSource src(document->second);
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<archive::XMLReader> xml, archive::XMLReader::New(&src));
  for (;;) {
    if (Error err = ctx.Err()) return err;
    quelt::Result<archive::XMLToken> token = xml->Next();
    if (!token.ok()) {
      if (Is(token.err(), ErrEOF)) break;
      return token.err();
    }
    if (!isDOCXWordName(token->name)) continue;
    const std::string& local = token->name.local;
    if (token->kind == archive::XMLToken::Kind::kStart) {
      if (local == "p") {
        paragraphs.push_back({"", table_stack.empty() ? -1 : table_stack.back()});
        current = static_cast<int>(paragraphs.size()) - 1;
        // A range still open here covers this paragraph as well, which is how a comment spanning
        // several paragraphs collects all of them.
        for (const std::string& id : open) anchors[id].push_back(current);
      } else if (local == "t") {
        QUELT_ASSIGN_OR_RETURN(std::string text, xml->DecodeElementText());
        if (current >= 0) paragraphs[current].text += text;
      } else if (local == "tbl") {
        tables.emplace_back();
        table_stack.push_back(static_cast<int>(tables.size()) - 1);
      } else if (local == "commentRangeStart") {
        const std::string id = markupID(*token);
        ++starts[id];
        open.insert(id);
        // Records -1 when the range opens between paragraphs; the index check below drops that,
        // and the next paragraph is added when it starts.
        anchors[id].push_back(current);
      } else if (local == "commentRangeEnd") {
        const std::string id = markupID(*token);
        ++ends[id];
        if (open.count(id) == 0) view.Issues.push_back("comment range ends before start: " + id);
        open.erase(id);
      } else if (local == "commentReference") {
        ++refs[markupID(*token)];
      }
    } else if (token->kind == archive::XMLToken::Kind::kEnd) {
      if (local == "p" && current >= 0) {
        const paragraph& para = paragraphs[current];
        // Added at the end tag, once the paragraph's text is complete. Text in a nested table goes
        // to that table only, not to the outer one.
        if (para.table >= 0) tables[para.table] += para.text + "\n";
        current = -1;
      } else if (local == "tbl" && !table_stack.empty()) {
        table_stack.pop_back();
      }
    }
  }
  for (const paragraph& para : paragraphs) view.Body += para.text + "\n";

  const std::pair<const std::map<std::string, int>*, const char*> orphans[] = {
      {&starts, "orphan comment range: "},
      {&ends, "orphan comment end: "},
      {&refs, "orphan comment reference: "}};
  for (const auto& [counts, prefix] : orphans) {
    for (const auto& entry : *counts) {
      if (texts.count(entry.first) == 0) view.Issues.push_back(prefix + entry.first);
    }
  }
  const auto count = [](const std::map<std::string, int>& counts, const std::string& id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
  };
  const int n = static_cast<int>(paragraphs.size());
  for (const auto& [id, text] : texts) {
    // A comment needs exactly one start, one end and one reference. A mismatch does not exclude
    // it: it is still listed with whatever anchor was found.
    if (count(starts, id) != 1 || count(ends, id) != 1 || count(refs, id) != 1) {
      view.Issues.push_back("comment range/reference count mismatch: " + id);
    }
    std::string anchor, context;
    std::set<int> taken;
    // An ID without a range gets an empty list here, and so an empty anchor and context. taken
    // keeps a paragraph recorded twice from being repeated.
    for (int index : anchors[id]) {
      if (index < 0 || index >= n || !taken.insert(index).second) continue;
      anchor += paragraphs[index].text + "\n";
      if (paragraphs[index].table < 0) {
        // One paragraph before and two after, cut at the ends of the document: index 5 gives 4 to
        // 7, index 0 gives 0 to 2. Adjacent anchored paragraphs have overlapping windows, so
        // shared text appears more than once.
        for (int i = std::max(0, index - 1); i <= std::min(n - 1, index + 2); ++i) {
          context += paragraphs[i].text + "\n";
        }
      } else {
        context += tables[paragraphs[index].table];
      }
    }
    view.Comments.push_back({id, text, trimmed(anchor), trimmed(context)});
  }
  // texts is a map ordered by the IDs' bytes, so the comments already are.
  return view;
}

bool reviewIndexEntries(std::string_view xml, std::string_view attr,
                        std::map<std::string, std::string>* entries) {
  entries->clear();
  archive::BytesSource src(xml);
  quelt::Result<std::unique_ptr<archive::XMLReader>> reader = archive::XMLReader::New(&src);
  if (!reader.ok()) return false;
  int depth = 0;
  for (;;) {
    quelt::Result<archive::XMLToken> token = (*reader)->Next();
    if (!token.ok()) {
      if (!Is(token.err(), ErrEOF)) {
        // Empties a partial list, so that entries read before the fault are not taken for the
        // whole index.
        entries->clear();
        return false;
      }
      return depth == 0;
    }
    if (token->kind == archive::XMLToken::Kind::kEnd) {
      --depth;
    } else if (token->kind == archive::XMLToken::Kind::kStart) {
      if (depth == 1) {
        std::vector<std::string> attrs;
        std::string value;
        for (const archive::XMLAttr& a : token->attrs) {
          attrs.push_back(a.name.local + "=" + a.value);
          if (a.name.local == attr) value = a.value;
        }
        // Sorting makes attribute order irrelevant: an Override with PartName=/a and ContentType=b
        // has the key "Override ContentType=b PartName=/a" either way round.
        std::sort(attrs.begin(), attrs.end());
        std::string key = token->name.local + " ";
        for (size_t i = 0; i < attrs.size(); ++i) key += (i > 0 ? " " : "") + attrs[i];
        (*entries)[key] = value;
      }
      ++depth;
    }
  }
}

bool onlyAddsCommentEntries(std::string_view original, std::string_view revised,
                            std::string_view attr) {
  std::map<std::string, std::string> before, after;
  if (!reviewIndexEntries(original, attr, &before) || !reviewIndexEntries(revised, attr, &after)) {
    return false;
  }
  // An edited entry gets a new key, so it shows up here as the loss of the old one.
  for (const auto& entry : before) {
    if (after.count(entry.first) == 0) return false;
  }
  for (const auto& [key, value] : after) {
    // An added entry lacking attr has an empty value, which names no comment part, so it is
    // refused.
    if (before.count(key) == 0 && !commentPartName(value)) return false;
  }
  return true;
}

std::vector<std::string> compareReviewParts(const reviewDOCX& original, const reviewDOCX& revised) {
  std::vector<std::string> issues;
  if (original.Body != revised.Body) {
    issues.push_back("source document body text changed during comment-only review");
  }
  std::set<std::string> kept;
  for (const reviewComment& c : revised.Comments) kept.insert(c.ID);
  for (const reviewComment& c : original.Comments) {
    if (kept.count(c.ID) == 0) issues.push_back("pre-existing comment missing: " + c.ID);
  }
  // The two indexes a comment may extend, each with the attribute that names its target.
  const std::map<std::string_view, std::string_view> indexes = {
      {"[Content_Types].xml", "PartName"}, {"word/_rels/document.xml.rels", "Target"}};
  for (const auto& [name, bytes] : original.Parts) {
    // These parts are excused from the byte comparison: commenting writes markers into
    // document.xml, whose text is covered by the Body test above.
    if (name == "word/document.xml" || name == "word/settings.xml" || commentPartName(name)) {
      continue;
    }
    auto other = revised.Parts.find(name);
    const std::string_view now =
        other == revised.Parts.end() ? "" : std::string_view(other->second);
    if (bytes == now) continue;
    auto index = indexes.find(name);
    // Index parts are judged by their entries rather than their bytes, so reordering or
    // reformatting them passes too.
    if (index != indexes.end() && onlyAddsCommentEntries(bytes, now, index->second)) continue;
    issues.push_back("source part changed/missing: " + name);
  }
  return issues;
}

}  // namespace quelt::tools
