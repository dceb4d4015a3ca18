// The declarations a Word review is checked against: the numbered entries of the original review
// checklist, one disposition per saved comment (quotes, status, evidence quoted from local files,
// calculations) and one disposition per checklist entry. Every fault is an issue text; none of
// these checks fails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/docx_review_package.h"

namespace quelt::tools {

class Registry;

struct reviewEvidence {
  std::string Path;
  std::string Quote;
};
QUELT_JSON_RECORD(reviewEvidence, (Path, "path"), (Quote, "quote"));

struct reviewCalculation {
  std::string Expression;
  double Expected = 0;
};
QUELT_JSON_RECORD(reviewCalculation, (Expression, "expression"), (Expected, "expected"));

struct docxReviewItem {
  std::string CommentID;
  std::string SourceQuote;
  std::string Replacement;
  std::string Status;
  std::string Reason;
  std::vector<reviewEvidence> Evidence;
  std::vector<reviewCalculation> Calculations;
};
QUELT_JSON_RECORD(docxReviewItem, (CommentID, "comment_id"), (SourceQuote, "source_quote"),
                  (Replacement, "replacement"), (Status, "status"), (Reason, "reason"),
                  (Evidence, "evidence"), (Calculations, "calculations"));

struct reviewChecklistDisposition {
  int64_t Index = 0;
  std::string Status;
  std::vector<std::string> CommentIDs;
  std::string Reason;
};
QUELT_JSON_RECORD(reviewChecklistDisposition, (Index, "index"), (Status, "status"),
                  (CommentIDs, "comment_ids"), (Reason, "reason"));

// The entries of a Markdown review checklist, in order.
std::vector<std::string> reviewChecklistBlocks(std::string_view text);

// Checks one disposition per comment of the copy; fills evidence_digests (path as passed to the
// digest of that file) with every evidence file read.
std::vector<std::string> validateReviewItems(const Context& ctx, const Registry& registry,
                                             std::string_view target, const reviewDOCX& copy,
                                             const reviewDOCX& original,
                                             const std::vector<docxReviewItem>& items,
                                             std::map<std::string, std::string>* evidence_digests);

std::vector<std::string> validateReviewChecklist(
    const std::vector<std::string>& blocks,
    const std::vector<reviewChecklistDisposition>& dispositions,
    const std::vector<docxReviewItem>& items);

}  // namespace quelt::tools
