/*
 * Turns a Markdown checklist into numbered entries and tests the reviewer's statements against the
 * parsed files. Both validators return their findings as text, and an empty list means nothing was
 * found. Items are tested from item to saved comment and back again, and checklist entries
 * likewise, so omissions show up as well as mistakes. Checklist dispositions rely on the status
 * given in the items, not on the outcome of the item checks.
 */
#include "tools/docx_review_checks.h"

#include <memory>
#include <set>

#include "archive/zip.h"
#include "base/format.h"
#include "base/strings.h"
#include "tools/docx_review_math.h"
#include "tools/file_pptx.h"

namespace quelt::tools {
namespace {

bool blank(std::string_view s) { return TrimSpace(s).empty(); }
// Byte-exact, so case and spacing have to match. An empty needle is found in any string, which is
// why callers rule out blank quotes first.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The level of a heading line (already trimmed): one to six "#", white space, then text; 0 when
// the line is no heading.
int headingLevel(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // "## A" gives 2, while "##", "##A" and a run of seven "#" give 0.
  if (n < 1 || n > 6 || n >= line.size()) return 0;
  const char c = line[n];
  if (c != ' ' && c != '\t' && c != '\f' && c != '\v' && c != '\r') return 0;
  return TrimSpace(line.substr(n)).empty() ? 0 : static_cast<int>(n);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

// The searchable text of one evidence file, or the issue that stops its use.
struct evidenceText {
  std::string text;
  std::string issue;
};

evidenceText readEvidence(const Context& ctx, const Registry& registry, const std::string& path,
                          std::map<std::string, std::string>* digests) {
  // Evidence that cannot be read becomes an issue rather than ending the call. Once read, its
  // digest is stored before parsing, so a file that then proves unreadable as DOCX or PPTX is
  // still listed.
  quelt::Result<std::string> bytes = readReviewFile(ctx, registry, path, kReviewWordFileLimit);
  if (!bytes.ok()) return {"", "evidence unavailable: " + path};
  (*digests)[path] = reviewHash(*bytes);
  const std::string lower = ToLower(path);
  auto endsWith = [&](std::string_view suffix) {
    // The length test comes first because the subtraction would wrap around for a path shorter
    // than the suffix.
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".docx")) {
    quelt::Result<reviewDOCX> view = parseReviewDOCX(ctx, *bytes);
    if (!view.ok()) return {"", "evidence DOCX unreadable"};
    return {std::move(view->Body), ""};
  }
  if (endsWith(".pptx")) {
    // Declared before the reader that is given its address, so it is destroyed after it.
    archive::BytesRandomAccess access(*bytes);
    quelt::Result<std::unique_ptr<archive::ZipReader>> zip =
        archive::ZipReader::Open(&access, kPPTXMaxEntries);
    if (!zip.ok()) return {"", "evidence PPTX unreadable"};
    quelt::Result<std::string> text = extractPPTXText(ctx, **zip);
    if (!text.ok()) return {"", "evidence PPTX unreadable"};
    return {std::move(*text), ""};
  }
  return {std::move(*bytes), ""};
}

}  // namespace

// Level 2 sections are split at blank lines and lose their heading; from level 3 down, a heading
// and the text up to the next heading form one entry. Text before the first heading or directly
// under a level 1 heading is dropped. The lines "## N", "a", "b", "", "c", "### T", "x", "", "y"
// give the entries "a\nb", "c" and "### T\nx\ny". Order matters, since dispositions refer to
// entries by position.
std::vector<std::string> reviewChecklistBlocks(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  std::vector<std::string> blocks;
  std::vector<std::string> block;
  int level = 0;
  auto close = [&] {
    if (!block.empty()) blocks.push_back(joinLines(block));
    block.clear();
  };
  size_t start = 0;
  for (;;) {
    const size_t nl = normalized.find('\n', start);
    const std::string line(
        TrimSpace(std::string_view(normalized)
                      .substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (const int heading = headingLevel(line); heading > 0) {
      close();
      level = heading;
      if (heading >= 3) block.push_back(line);
    } else if (level >= 2) {
      if (!line.empty()) {
        block.push_back(line);
      } else if (level == 2) {
        close();
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The last entry has no following heading or blank line to end it.
  close();
  return blocks;
}

std::vector<std::string> validateReviewItems(const Context& ctx, const Registry& registry,
                                             std::string_view target, const reviewDOCX& copy,
                                             const reviewDOCX& original,
                                             const std::vector<docxReviewItem>& items,
                                             std::map<std::string, std::string>* evidence_digests) {
  std::map<std::string, const reviewComment*> comments;
  for (const reviewComment& c : copy.Comments) comments[c.ID] = &c;
  std::map<std::string, std::string> original_texts;
  for (const reviewComment& c : original.Comments) original_texts[c.ID] = c.Text;
  std::map<std::string, std::string> cache;  // evidence path to its text
  std::set<std::string> covered;
  std::vector<std::string> issues;
  for (const docxReviewItem& item : items) {
    auto found = comments.find(item.CommentID);
    if (found == comments.end() || covered.count(item.CommentID) > 0) {
      issues.push_back("unknown/duplicate review comment: " + item.CommentID);
      continue;
    }
    // Marked before the checks, so a comment whose item fails is not also reported as not
    // reviewed, and a second item for it counts as a duplicate.
    covered.insert(item.CommentID);
    const reviewComment& comment = *found->second;
    const std::string prefix = "comment " + item.CommentID + ": ";
    if (blank(item.SourceQuote) || !contains(comment.Context, item.SourceQuote)) {
      issues.push_back(prefix + "source quote does not match the anchored passage/table");
    }
    if (blank(item.Replacement) || !contains(comment.Text, item.Replacement)) {
      issues.push_back(prefix + "proposed wording is not in the actual saved comment");
    }
    if (blank(item.Reason)) issues.push_back(prefix + "missing disposition reason");
    if (item.Status == "keep") {
      auto before = original_texts.find(item.CommentID);
      // "keep" demands the same ID with identical text in the original; an ID that is not found
      // there fails like a changed text.
      if (before == original_texts.end() || before->second != comment.Text) {
        issues.push_back(prefix + "keep cannot approve a newly written/changed comment");
      }
    } else if (item.Status == "supported") {
      if (item.Evidence.empty() && item.Calculations.empty()) {
        issues.push_back(prefix +
                         "changed wording has neither source evidence nor a checked calculation");
      }
      for (const reviewEvidence& evidence : item.Evidence) {
        if (evidence.Path.empty() || blank(evidence.Quote)) {
          issues.push_back(prefix + "empty evidence path/quote");
          continue;
        }
        if (sameReviewPath(ctx, registry, evidence.Path, target)) {
          issues.push_back(prefix + "the edited file cannot be its own supporting evidence");
          continue;
        }
        // Texts are cached under the path as spelled, so several quotes from one file need one
        // read. Failed reads are not cached and are reported for each quote that names the file.
        auto cached = cache.find(evidence.Path);
        if (cached == cache.end()) {
          evidenceText read = readEvidence(ctx, registry, evidence.Path, evidence_digests);
          if (!read.issue.empty()) {
            issues.push_back(prefix + read.issue);
            continue;
          }
          cached = cache.emplace(evidence.Path, std::move(read.text)).first;
        }
        if (!contains(cached->second, evidence.Quote)) {
          issues.push_back(prefix + "evidence quote absent from " + evidence.Path);
        }
      }
    } else if (item.Status == "unresolved") {
      // An unresolved item yields a finding even when properly explained, so a validation
      // containing one cannot pass.
      issues.push_back(prefix + "unresolved evidence/content: " + item.Reason);
    } else {
      issues.push_back(prefix + "unknown review status");
    }
    // Runs for every status, not just "supported". 100e9/(2*150) is 333333333.33…, which a written
    // value can only approximate, hence the tolerance. A malformed expression and a wrong result
    // give the same finding.
    for (const reviewCalculation& calc : item.Calculations) {
      quelt::Result<double> value = reviewCalculate(calc.Expression);
      if (!value.ok() || !reviewNumbersEqual(*value, calc.Expected, kReviewTolerance)) {
        issues.push_back(prefix + "calculation failed: " + calc.Expression);
      }
    }
  }
  for (const reviewComment& c : copy.Comments) {
    if (covered.count(c.ID) == 0) issues.push_back("saved comment not reviewed: " + c.ID);
  }
  return issues;
}

std::vector<std::string> validateReviewChecklist(
    const std::vector<std::string>& blocks,
    const std::vector<reviewChecklistDisposition>& dispositions,
    const std::vector<docxReviewItem>& items) {
  std::map<std::string, bool> verified;
  for (const docxReviewItem& item : items) {
    // Records the status as given; an item that failed its own checks has already added a finding
    // in validateReviewItems, and the handler judges both lists together.
    verified[item.CommentID] = item.Status == "supported" || item.Status == "keep";
  }
  std::set<int64_t> used;
  std::vector<std::string> issues;
  const auto count = static_cast<int64_t>(blocks.size());
  for (const reviewChecklistDisposition& d : dispositions) {
    // Indexes start at 1: with three entries, 0, 4 and a repeated 2 are rejected.
    if (d.Index < 1 || d.Index > count || used.count(d.Index) > 0) {
      issues.push_back("invalid/duplicate checklist index");
      continue;
    }
    // Recorded before the status is examined, so an unresolved entry is not reported as omitted
    // too.
    used.insert(d.Index);
    if (d.Status == "unresolved" || blank(d.Reason)) {
      issues.push_back(Sprintf("checklist %d unresolved or missing disposition reason", d.Index));
      continue;
    }
    // "supported" has to name at least one comment, and each one named needs an item with status
    // supported or keep; "keep" needs just the reason tested above.
    if (d.Status == "supported") {
      if (d.CommentIDs.empty())
        issues.push_back(Sprintf("checklist %d has no mapped comments", d.Index));
      for (const std::string& id : d.CommentIDs) {
        auto v = verified.find(id);
        if (v == verified.end() || !v->second) {
          issues.push_back("checklist maps to unverified comment: " + id);
        }
      }
    } else if (d.Status != "keep") {
      issues.push_back("unknown checklist status");
    }
  }
  for (int64_t i = 1; i <= count; ++i) {
    if (used.count(i) == 0) issues.push_back(Sprintf("original checklist entry %d omitted", i));
  }
  return issues;
}

}  // namespace quelt::tools
