// What the Word review tool reads: its inputs under byte limits (from the conversation's cloud
// sandbox when there is one, never from the host when the sandbox is required), a Word package
// held in memory as a review view (its parts, body text, saved comments with anchored passage and
// context, faults of the comment markup), and the check that a commented copy changed nothing of
// its original but comments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::tools {

class Registry;

inline constexpr int64_t kReviewWordFileLimit = 64LL << 20;
inline constexpr int64_t kReviewChecklistFileLimit = 128LL << 10;
inline constexpr size_t kReviewMaxParts = 10000;
inline constexpr int64_t kReviewExtractionBudget = 64LL << 20;

struct reviewComment {
  std::string ID;
  std::string Text;
  std::string Anchor;
  std::string Context;
};
QUELT_JSON_RECORD(reviewComment, (ID, "id"), (Text, "text"), (Anchor, "anchor"),
                  (Context, "context"));

struct reviewDOCX {
  std::map<std::string, std::string> Parts;  // entry name to uncompressed bytes
  std::string Body;                          // each paragraph's text and a newline
  std::vector<reviewComment> Comments;       // sorted by ID as bytes
  std::vector<std::string> Issues;           // faults of the comment markup
};

// The bytes of one review input, at most limit of them.
quelt::Result<std::string> readReviewFile(const Context& ctx, const Registry& registry,
                                          std::string_view path, int64_t limit);
// The digest a receipt records for the file at path.
quelt::Result<std::string> ReviewFileHash(const Context& ctx, const Registry& registry,
                                          std::string_view path);
// Whether a and b name one file; never fails (what cannot be examined is compared as text).
bool sameReviewPath(const Context& ctx, const Registry& registry, std::string_view a,
                    std::string_view b);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string reviewHash(std::string_view data);

quelt::Result<reviewDOCX> parseReviewDOCX(const Context& ctx, std::string_view data);
// The text of the t elements of an XML fragment (its prefixes need not be declared), a newline
// after each p element, trimmed; what
// was read before the first fault when the fragment is malformed.
std::string reviewXMLText(std::string_view xml);

// Whether name is one of the parts a comment adds to a package.
bool reviewCommentPart(std::string_view name);
// Every change of revised against original that a comment-only review may not make.
std::vector<std::string> compareReviewParts(const reviewDOCX& original, const reviewDOCX& revised);
// Whether the revised index part only adds entries pointing at comment parts.
bool onlyAddsCommentEntries(std::string_view original, std::string_view revised,
                            std::string_view attr);
// The entries of an index part keyed by element name and sorted attributes, each with its
// attribute attr; false when the part is not well-formed.
bool reviewIndexEntries(std::string_view xml, std::string_view attr,
                        std::map<std::string, std::string>* entries);

}  // namespace quelt::tools
