/*
 * Answers a single call: it decodes the arguments, reads and parses the Word file, and returns one
 * page of its comments as JSON together with a receipt. Bad arguments or an unreadable main file,
 * original or checklist end the call with an error and no receipt, while findings about the review
 * gather in one issues list and are returned. Supplying items turns on validation, which compares
 * the file with its original and passes items and checklist entries to the check functions. The
 * verdict is set after these have added their findings and before the list is shortened for
 * output.
 */
#include "tools/docx_review.h"

#include <optional>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tools/docx_review_checks.h"
#include "tools/docx_review_package.h"
#include "tools/registry.h"
#include "tools/tool_arguments.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr size_t kArgumentsLimit = 512 << 10;
// Applies to items and to checklist separately, so 200 of both pass and 201 of either fail. The
// schema repeats the number as maxItems, and the two need to change together.
constexpr size_t kMaxReviewItems = 200;
constexpr int64_t kDefaultPage = 8;
constexpr int64_t kMaxPage = 20;
constexpr size_t kMaxIssues = 32;
constexpr size_t kTextExcerpt = 3000;
constexpr size_t kAnchorExcerpt = 1000;
constexpr size_t kContextExcerpt = 2000;
constexpr size_t kChecklistExcerpt = 1600;

constexpr std::string_view kDescription =
    "Inspect actual Word/DOCX comments with their anchored original passages/table context, then "
    "validate the final file against the original and review checklist. Read-only native "
    "extraction; no scripts/converters. First call with path and optional checklist_path to "
    "inspect. To validate, include original_path and one item for EVERY comment: source_quote "
    "copied from its anchor/context, replacement copied from the actual comment, status "
    "supported/keep/unresolved, reason, and exact local evidence path/quote for supported "
    "changes. Keep is allowed only for unchanged original comments, with a reason. Unavailable "
    "external evidence remains unresolved, never turn a local report's citation into proof of "
    "the cited original. Evidence quotation presence is checked, not semantic entailment. "
    "Optional calculations use numeric + - * / parentheses only and expected. checklist_path is "
    "the original Markdown review (including supplementary notes), not a newly shortened list; "
    "supply one indexed disposition per returned checklist item, mapping supported items to "
    "comment IDs. Output separates structural checks, coverage, arithmetic, available quotations "
    "and unresolved semantic/visual review. A passing bounded check does not certify all "
    "professional facts or rendered layout. Read in pages via read_file if inputs are large.";

constexpr std::string_view kLimits =
    "Checks file structure, preservation, supplied item/checklist coverage, quoted evidence "
    "availability and supported arithmetic only. Evidence may still be misinterpreted. "
    "Professional factual/semantic accuracy and rendered layout are not automatically certified; "
    "report these limits and any unresolved items explicitly. Long inspection excerpts are "
    "abbreviated; use pagination and read_file on original sources for required full passages.";

constexpr std::string_view kExcerptMark = "… [excerpt truncated; inspect source]";

// An absent Items means plain inspection, while an empty array still asks for validation, which is
// why the field is optional. Offset and Limit left at 0 select the first page and the default
// size.
struct docxReviewArgs {
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string Path;
  std::string OriginalPath;
  std::string ChecklistPath;
  std::optional<std::vector<docxReviewItem>> Items;
  std::vector<reviewChecklistDisposition> Checklist;
};
QUELT_JSON_RECORD(docxReviewArgs, (Offset, "offset"), (Limit, "limit"), (Path, "path"),
                  (OriginalPath, "original_path"), (ChecklistPath, "checklist_path"),
                  (Items, "items"), (Checklist, "checklist"));

// The digests tie the verdict to exact file contents: a file changed afterwards no longer matches
// its recorded hash. EvidenceSHA256 is keyed by the path as the item spelled it.
struct DOCXReviewReceipt {
  std::string Path;
  std::string SHA256;
  std::string ChecklistPath;
  std::string ChecklistSHA256;
  std::string OriginalPath;
  std::string OriginalSHA256;
  std::map<std::string, std::string> EvidenceSHA256;
  bool Validated = false;
  std::optional<std::vector<std::string>> Issues;  // always a list
};
QUELT_JSON_RECORD(DOCXReviewReceipt, (Path, "path"), (SHA256, "sha256"),
                  (ChecklistPath, "checklist_path", json::kOmitEmpty),
                  (ChecklistSHA256, "checklist_sha256", json::kOmitEmpty),
                  (OriginalPath, "original_path", json::kOmitEmpty),
                  (OriginalSHA256, "original_sha256", json::kOmitEmpty),
                  (EvidenceSHA256, "evidence_sha256", json::kOmitEmpty), (Validated, "validated"),
                  (Issues, "issues"));

struct docxReviewResult {
  std::optional<std::vector<std::string>> Checklist;  // null without blocks
  int64_t CommentCount = 0;
  std::optional<std::vector<reviewComment>> Comments;  // always a list
  int64_t IssuesTotal = 0;
  std::string Limits;
  int64_t NextOffset = -1;
  DOCXReviewReceipt Receipt;
  bool ValidationRequested = false;
};
QUELT_JSON_RECORD(docxReviewResult, (Checklist, "checklist"), (CommentCount, "comment_count"),
                  (Comments, "comments"), (IssuesTotal, "issues_total"), (Limits, "limits"),
                  (NextOffset, "next_offset"), (Receipt, "receipt"),
                  (ValidationRequested, "validation_requested"));

// Hand-written counterpart of docxReviewArgs. Decoding refuses unknown fields, so a property added
// here also needs an entry in the matching JSON record, or calls that use it fail.
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("offset":{"type":"integer","minimum":0,"description":"Zero-based comment offset for bounded inspection; validation always checks all saved comments."},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":20,"description":"Comments returned per page; default 8. All IDs still need validation dispositions."},)"
    R"("path":{"type":"string","description":"Final annotated DOCX path."},)"
    R"("original_path":{"type":"string","description":"Original DOCX before this review; body and unrelated parts must stay unchanged."},)"
    R"("checklist_path":{"type":"string","description":"Original Markdown review/checklist, including supplementary notes."},)"
    R"("items":{"type":"array","maxItems":200,"items":{"type":"object","properties":{)"
    R"("comment_id":{"type":"string","description":"Exact comment ID from inspection."},)"
    R"("source_quote":{"type":"string","description":"Verbatim passage from the returned anchor/context."},)"
    R"("replacement":{"type":"string","description":"Actual proposed wording in the comment."},)"
    R"("status":{"type":"string","enum":["supported","keep","unresolved"]},)"
    R"("reason":{"type":"string","description":"Why supported/retained, or the specific unresolved gap."},)"
    R"("evidence":{"type":"array","maxItems":200,"items":{"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Existing local evidence text/DOCX/PPTX path."},)"
    R"("quote":{"type":"string","description":"Verbatim passage supporting this change, not just a citation name."}},)"
    R"("required":["path","quote"],"additionalProperties":false}},)"
    R"("calculations":{"type":"array","maxItems":200,"items":{"type":"object","properties":{)"
    R"("expression":{"type":"string","description":"Numeric arithmetic, e.g. 100e9/(2*150)."},)"
    R"("expected":{"type":"number"}},)"
    R"("required":["expression","expected"],"additionalProperties":false}}},)"
    R"("required":["comment_id","source_quote","replacement","status","reason"],"additionalProperties":false}},)"
    R"("checklist":{"type":"array","maxItems":200,"items":{"type":"object","properties":{)"
    R"("index":{"type":"integer"},)"
    R"("status":{"type":"string","enum":["supported","keep","unresolved"]},)"
    R"("comment_ids":{"type":"array","items":{"type":"string"}},)"
    R"("reason":{"type":"string","description":"Disposition of this original checklist entry, including supplementary notes."}},)"
    R"("required":["index","status","reason"],"additionalProperties":false}}},)"
    R"("required":["path"],"additionalProperties":false})";

TextResult fail(Error err) { return {"", std::move(err)}; }

// Wraps the decoder's error and appends a literal example, so a caller that sent a list as a
// quoted string sees the expected shape.
Error invalidArguments(const Error& cause) {
  return Errorf(
      "invalid review_docx arguments: %w; items and checklist must be JSON arrays of objects, not "
      "JSON-encoded strings. Example checklist: "
      R"([{"index":1,"status":"supported","comment_ids":["0"],"reason":"mapped to saved comment"}])",
      cause);
}

}  // namespace

// Steps through the text one code point at a time and stops at the limit, so a long text is not
// scanned to its end and a cut does not fall inside a multi-byte character. With limit 3, "abc"
// comes back unchanged and "abcd" becomes "abc" plus the mark, which is not counted in the limit.
std::string reviewExcerpt(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit; ++n) {
    if (pos >= text.size()) return std::string(text);
    pos += utf8::DecodeRune(text, pos).size;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + std::string(kExcerptMark);
}

TextResult docxReviewHandler(const Context& ctx, const Registry& registry,
                             const ToolArguments& arguments) {
  const std::string& raw = arguments.Raw();
  if (raw.size() > kArgumentsLimit) return fail(NewError("review arguments too large"));

  // One JSON object, decoded strictly; what follows it may only be white space.
  docxReviewArgs args;
  const std::string_view text = raw;
  // The end of the first value is located so that trailing content can be tested apart from it.
  // For {"path":"a.docx"} x the value ends at 17, the remaining " x" is not blank, and the call
  // fails.
  size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\n' ||
                                 text[begin] == '\r')) {
    ++begin;
  }
  size_t end = begin < text.size() ? json::ValueEnd(text, begin) : std::string_view::npos;
  // Without a complete value, the whole remainder goes to the decoder, so that it can report what
  // is wrong.
  if (end == std::string_view::npos) end = text.size();
  json::DecodeOptions strict;
  // A misspelled key such as "item" becomes an error here; if it were ignored, Items would stay
  // unset and the call would quietly inspect instead of validate.
  strict.disallow_unknown_fields = true;
  if (Error err = json::Unmarshal(text.substr(begin, end - begin), &args, strict)) {
    return fail(invalidArguments(err));
  }
  if (!TrimSpace(text.substr(end)).empty() || TrimSpace(args.Path).empty()) {
    return fail(NewError("one JSON object with path is required"));
  }

  quelt::Result<std::string> bytes = readReviewFile(ctx, registry, args.Path, kReviewWordFileLimit);
  if (!bytes.ok()) return fail(bytes.err());
  quelt::Result<reviewDOCX> copy = parseReviewDOCX(ctx, *bytes);
  if (!copy.ok()) return fail(copy.err());

  docxReviewResult result;
  DOCXReviewReceipt& receipt = result.Receipt;
  receipt.Path = args.Path;
  // Hashes the same buffer that was parsed, so the digest describes the content checked even if
  // the file on disk changes during the call.
  receipt.SHA256 = reviewHash(*bytes);
  // Findings from parsing start the list, so they count against the verdict and also show up in
  // plain inspection.
  std::vector<std::string> issues = copy->Issues;
  auto add = [&issues](std::vector<std::string> more) {
    issues.insert(issues.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  };

  // Stays empty without a checklist path; validateReviewChecklist then rejects whatever index a
  // disposition gives.
  std::vector<std::string> blocks;
  if (!args.ChecklistPath.empty()) {
    quelt::Result<std::string> checklist =
        readReviewFile(ctx, registry, args.ChecklistPath, kReviewChecklistFileLimit);
    if (!checklist.ok()) return fail(checklist.err());
    receipt.ChecklistPath = args.ChecklistPath;
    receipt.ChecklistSHA256 = reviewHash(*checklist);
    blocks = reviewChecklistBlocks(*checklist);
    if (blocks.empty()) issues.push_back("original review checklist is empty");
  }

  if (args.Items.has_value()) {
    result.ValidationRequested = true;
    // With no comments and an empty items array the later checks could find nothing to object to,
    // so this issue is what stops such a call from passing.
    if (copy->Comments.empty()) {
      issues.push_back(
          "no saved comments found; an empty batch cannot certify the requested comment review");
    }
    if (args.Items->size() > kMaxReviewItems || args.Checklist.size() > kMaxReviewItems) {
      return fail(NewError("too many review items"));
    }
    // Left default-constructed when no usable original is given. It then holds no comments, so
    // items marked "keep" fail as well, having no earlier text to match.
    reviewDOCX original;
    // Comparing the file with itself could reveal no change, so naming the same file counts as
    // naming none.
    if (args.OriginalPath.empty() || sameReviewPath(ctx, registry, args.OriginalPath, args.Path)) {
      issues.push_back("original_path is required for validation");
    } else {
      quelt::Result<std::string> before =
          readReviewFile(ctx, registry, args.OriginalPath, kReviewWordFileLimit);
      if (!before.ok()) return fail(before.err());
      quelt::Result<reviewDOCX> parsed = parseReviewDOCX(ctx, *before);
      if (!parsed.ok()) return fail(parsed.err());
      original = std::move(*parsed);
      receipt.OriginalPath = args.OriginalPath;
      receipt.OriginalSHA256 = reviewHash(*before);
      add(compareReviewParts(original, *copy));
    }
    add(validateReviewItems(ctx, registry, args.Path, *copy, original, *args.Items,
                            &receipt.EvidenceSHA256));
    add(validateReviewChecklist(blocks, args.Checklist, *args.Items));
    // Has to follow the last add: one finding from parsing, comparison, items or checklist is
    // enough to make it false. Plain inspection does not get here and leaves it false.
    receipt.Validated = issues.empty();
  }

  // The total is taken before the cut: with 40 findings, IssuesTotal is 40 and 32 are listed.
  result.IssuesTotal = static_cast<int64_t>(issues.size());
  if (issues.size() > kMaxIssues) issues.resize(kMaxIssues);
  receipt.Issues = std::move(issues);

  const auto count = static_cast<int64_t>(copy->Comments.size());
  // A negative offset becomes 0 and one past the end becomes count, giving an empty page. Clamping
  // before start + size is computed also keeps a huge offset from overflowing. With 10 comments
  // and the default size, offset 0 yields comments 0 to 7 and NextOffset 8; offset 8 yields the
  // last two and -1.
  int64_t start = args.Offset < 1 ? 0 : std::min(args.Offset, count);
  int64_t size = args.Limit < 1 ? kDefaultPage : std::min(args.Limit, kMaxPage);
  const int64_t stop = std::min(start + size, count);
  result.Comments.emplace();
  for (int64_t i = start; i < stop; ++i) {
    const reviewComment& c = copy->Comments[static_cast<size_t>(i)];
    result.Comments->push_back({c.ID, reviewExcerpt(c.Text, kTextExcerpt),
                                reviewExcerpt(c.Anchor, kAnchorExcerpt),
                                reviewExcerpt(c.Context, kContextExcerpt)});
  }
  result.CommentCount = count;
  result.NextOffset = stop < count ? stop : -1;
  // The whole checklist comes back with each page, unaffected by Offset and Limit. A block's
  // position plus one is the index its disposition has to use.
  if (!blocks.empty()) {
    result.Checklist.emplace();
    for (const std::string& block : blocks) {
      result.Checklist->push_back(reviewExcerpt(block, kChecklistExcerpt));
    }
  }
  result.Limits = std::string(kLimits);
  quelt::Result<std::string> out = json::Marshal(result);
  if (!out.ok()) return fail(out.err());
  return {std::move(*out), {}};
}

void RegisterDOCXReview(Registry& registry) {
  // The handler holds a weak reference, because a shared one stored inside the registry would keep
  // the registry alive through itself. The registry must already be owned by a shared_ptr here;
  // otherwise the reference is empty and calls answer "tool registry is gone".
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  ModuleRegistrar(registry, WorkspaceModule)
      .RegisterReadOnlyDeferred(
          "review_docx", std::string(kDescription), json::RawMessage(std::string(kSchema)),
          [weak](const Context& ctx, const ToolArguments& arguments) -> TextResult {
            // Holding the locked pointer keeps the registry alive until the handler returns.
            std::shared_ptr<const Registry> live = weak.lock();
            if (!live) return fail(NewError("tool registry is gone"));
            return docxReviewHandler(ctx, *live, arguments);
          },
          "docx_review");
}

}  // namespace quelt::tools
