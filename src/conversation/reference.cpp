#include "conversation/reference.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "conversation/errors.h"

namespace quelt::conversation {
namespace {

constexpr size_t kReferenceIDLength = 64;
constexpr size_t kMaxReferenceName = 4096;
constexpr size_t kMaxExecutorID = 256;
constexpr std::array<std::string_view, 6> kReferenceKinds = {"url",    "file",     "image",
                                                             "folder", "file_ref", "literature"};

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool WellFormed(const Reference& ref) {
  return ref.ID.size() == kReferenceIDLength && IsLowerHex(ref.ID) &&
         std::find(kReferenceKinds.begin(), kReferenceKinds.end(), ref.Kind) !=
             kReferenceKinds.end() &&
         ref.Name.size() <= kMaxReferenceName && !ref.ExecutorID.empty() &&
         ref.ExecutorID.size() <= kMaxExecutorID;
}

}  // namespace

Error ValidateReferences(std::span<const Reference> refs) {
  if (refs.size() > kMaxReferences) return NewError("too many attachment references");
  for (const Reference& ref : refs) {
    if (!WellFormed(ref)) return ErrRestrictedContent;
  }
  return {};
}

}  // namespace quelt::conversation
