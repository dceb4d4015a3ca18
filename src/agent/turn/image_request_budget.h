// How much image data one model request carries.
//
// Image parts carry their data in their URLs, so a long conversation with screenshots can grow a
// request body past what a provider accepts. Two rules bound it when a request is assembled:
// images returned by tools are left out once enough newer conversation follows them
// (omitSettledToolImages), and the images of one request are held under a byte and count budget
// that keeps the newest ones (applyImageRequestBudget). After a provider rejected a body as too
// large, the run switches to the strict budget; requestImageBytes tells whether that really
// removes image data. A left-out image becomes a short text telling the model how to see it
// again.
//
// Only the request copy changes, never the stored history: the functions copy on write and
// return no list at all when nothing was replaced. Everything here is pure and safe on any task.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// The most image data one request may carry.
struct imageRequestBudget {
  int64_t maxBytes = 0;  // total bytes of the image URLs
  int64_t maxImages = 0;
};
inline constexpr imageRequestBudget defaultImageRequestBudget{.maxBytes = 8388608, .maxImages = 10};
// In force once a provider rejected a request body as too large.
inline constexpr imageRequestBudget strictImageRequestBudget{.maxBytes = 2097152, .maxImages = 4};

// Where one image of a request sits.
struct imageRequestRef {
  size_t message = 0;  // index in the list
  size_t part = 0;     // index in the part list
  bool tool = false;   // in ToolResultParts, else in ContentParts
  int64_t size = 0;    // bytes of the URL
};

// The texts that replace a left-out image.
inline constexpr std::string_view kImageBudgetCutText =
    "[Earlier image omitted from this request to keep the request body within the provider's "
    "size limit. Re-read the source file with read_file if you need it again.]";
inline constexpr std::string_view kSettledToolImageText =
    "[Image shown earlier in this conversation and left out of later requests. Re-read the "
    "source file with read_file if you need to look at it again.]";

// Newer conversation, in estimated tokens, after which a tool's images are left out.
inline constexpr int64_t kSettledToolImageTokens = 32000;

// An image part: type "image_url" with a non-empty URL.
bool isRequestImagePart(const provider::ContentPart& part);

// The outcome of a cut: the changed copy, or nullopt when nothing was replaced and the input list
// stands as it is.
struct ImageCut {
  std::optional<std::vector<provider::Message>> messages;
  int omitted = 0;

  // The list to send: the copy when there is one, else input. Only on a named cut, since the
  // answer may point into it.
  const std::vector<provider::Message>& Or(const std::vector<provider::Message>& input) const& {
    return messages ? *messages : input;
  }
  void Or(const std::vector<provider::Message>& input) && = delete;
};

// Leaves out the images of tool results followed by at least 32000 estimated tokens of newer
// messages (as they were before any replacement). Images the user attached stay.
ImageCut omitSettledToolImages(const std::vector<provider::Message>& messages);
// Holds the images of a request under budget, keeping the newest ones in chunks of half the
// budget; an image larger than the whole budget is always left out.
ImageCut applyImageRequestBudget(const std::vector<provider::Message>& messages,
                                 imageRequestBudget budget);
// Folds the tool results among the changed messages that hold only text into their content.
// Works in place on a list that is already a private copy.
void foldTextOnlyToolParts(std::vector<provider::Message>& messages,
                           const std::set<size_t>& changed);
// The total URL bytes of all image parts.
int64_t requestImageBytes(const std::vector<provider::Message>& messages);

}  // namespace quelt::agent
