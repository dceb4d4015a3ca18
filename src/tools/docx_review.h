// review_docx: inspect the saved comments of a Word file page by page, with the passage each is
// anchored to and its surroundings, and prove a comment-only review of it against the original,
// per-comment and per-checklist-entry dispositions, with a receipt of the digests of every file
// the verdict rests on. Read-only: it writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;
class ToolArguments;

// text when it has at most limit code points, else its first limit and a truncation mark.
std::string reviewExcerpt(std::string_view text, size_t limit);

TextResult docxReviewHandler(const Context& ctx, const Registry& registry,
                             const ToolArguments& arguments);

// Registers review_docx, read-only and deferred in the group "docx_review".
void RegisterDOCXReview(Registry& registry);

}  // namespace quelt::tools
