/*
 * Cuts images out of a message list by two rules, the age of tool results and a byte and count
 * budget, and puts a short text in the place of each. Both cuts address an image by message and
 * part index and pass it to one copy-on-write helper, which copies the list at the first
 * replacement. Tool results left with text alone are folded into the message content last, because
 * folding clears the part lists those indexes point into.
 */
#include "agent/turn/image_request_budget.h"

#include <string>

#include "agent/agentctx/token_estimate.h"
#include "agent/turn/image_describer.h"
#include "provider/history_hygiene.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

// Replaces image parts of a lazily made copy of a message list, invalidating each changed
// message's raw payload, and remembers which messages changed.
class CopyOnWrite {
 public:
  explicit CopyOnWrite(const std::vector<Message>& input) : input_(input) {}

  void replace(const imageRequestRef& ref, std::string_view text) {
    if (!out_) out_ = input_;
    Message& m = (*out_)[ref.message];
    // insert reports true just the first time a message is touched, so a message that loses three
    // images has its raw payload invalidated once.
    if (changed_.insert(ref.message).second) provider::InvalidateRaw(m);
    std::vector<ContentPart>& parts = ref.tool ? m.ToolResultParts : m.ContentParts;
    // The part is overwritten in place, not erased, so the indexes of the other images in the same
    // message stay valid.
    parts[ref.part] = ContentPart{.Type = "text", .Text = std::string(text)};
    ++omitted_;
  }

  ImageCut finish() {
    if (out_) foldTextOnlyToolParts(*out_, changed_);
    return ImageCut{.messages = std::move(out_), .omitted = omitted_};
  }

 private:
  const std::vector<Message>& input_;
  std::optional<std::vector<Message>> out_;
  std::set<size_t> changed_;
  int omitted_ = 0;
};

void collectImages(const std::vector<ContentPart>& parts, size_t message, bool tool,
                   std::vector<imageRequestRef>* out) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (isRequestImagePart(parts[i])) {
      out->push_back({.message = message,
                      .part = i,
                      .tool = tool,
                      .size = static_cast<int64_t>(parts[i].ImageURL->URL.size())});
    }
  }
}

}  // namespace

bool isRequestImagePart(const ContentPart& part) {
  return part.Type == "image_url" && part.ImageURL && !part.ImageURL->URL.empty();
}

ImageCut omitSettledToolImages(const std::vector<Message>& messages) {
  CopyOnWrite cut(messages);
  int64_t newer = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    // The test comes before this message's own tokens are added, so the sum covers strictly newer
    // messages. With 31999 newer tokens the images stay, with 32000 they go.
    if (newer >= kSettledToolImageTokens) {
      for (size_t p = 0; p < m.ToolResultParts.size(); ++p) {
        if (isRequestImagePart(m.ToolResultParts[p])) {
          cut.replace({.message = i, .part = p, .tool = true}, kSettledToolImageText);
        }
      }
      // The total only grows, so older messages need no estimate any more.
      continue;
    }
    newer += agentctx::estimateOneMessageTokens(m);
  }
  return cut.finish();
}

ImageCut applyImageRequestBudget(const std::vector<Message>& messages, imageRequestBudget budget) {
  std::vector<imageRequestRef> images;
  int64_t total = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // The order of this list stands for age in the budget below: earlier messages first, and
    // within one message its content parts before its tool parts.
    collectImages(messages[i].ContentParts, i, false, &images);
    collectImages(messages[i].ToolResultParts, i, true, &images);
  }
  for (const imageRequestRef& ref : images) total += ref.size;
  if (total <= budget.maxBytes && static_cast<int64_t>(images.size()) <= budget.maxImages) {
    return {};
  }

  struct chunk {
    int64_t bytes = 0;
    int64_t count = 0;
  };
  // Chunks are filled from the oldest image on, so their borders do not move when new images are
  // appended, and the cut advances in steps. With maxImages 10 and small images, requests with 11
  // to 15 images all drop the first 5, and the 16th moves the cut to the first 10. The floor of 1
  // keeps a limit of 1 from giving chunks of size 0.
  const int64_t chunk_bytes = std::max<int64_t>(budget.maxBytes / 2, 1);
  const int64_t chunk_images = std::max<int64_t>(budget.maxImages / 2, 1);
  std::vector<chunk> chunks;
  std::vector<size_t> chunk_of(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int64_t size = images[i].size;
    // An image larger than chunk_bytes still gets a chunk, which it then has to itself.
    if (chunks.empty() || chunks.back().bytes + size > chunk_bytes ||
        chunks.back().count >= chunk_images) {
      chunks.push_back({});
    }
    chunks.back().bytes += size;
    ++chunks.back().count;
    chunk_of[i] = chunks.size() - 1;
  }
  // The newest chunk is the least that is kept. With limits that are not negative, getting here
  // means there is at least one image, so the subtraction cannot wrap.
  size_t keep_from = chunks.size() - 1;
  if (chunks.size() >= 2) {
    const chunk& a = chunks[chunks.size() - 2];
    const chunk& b = chunks.back();
    if (a.bytes + b.bytes <= budget.maxBytes && a.count + b.count <= budget.maxImages) {
      keep_from = chunks.size() - 2;
    }
  }

  CopyOnWrite cut(messages);
  for (size_t i = 0; i < images.size(); ++i) {
    // The newest chunk can consist of one image that exceeds the whole budget, so the size is
    // tested apart from the chunk.
    if (chunk_of[i] < keep_from || images[i].size > budget.maxBytes) {
      cut.replace(images[i], kImageBudgetCutText);
    }
  }
  return cut.finish();
}

void foldTextOnlyToolParts(std::vector<Message>& messages, const std::set<size_t>& changed) {
  for (size_t index : changed) {
    Message& m = messages[index];
    if (m.ToolResultParts.empty()) continue;
    TextOnly folded = textOnlyContent(m.ToolResultParts);
    // One remaining image keeps the whole part list as it is, texts included.
    if (!folded.all_text) continue;
    std::string& joined = folded.text;
    m.ToolResultParts.clear();
    // Text that the content already holds is not added a second time, and the parts are dropped
    // either way.
    if (m.Content.empty()) {
      m.Content = std::move(joined);
    } else if (m.Content.find(joined) == std::string::npos) {
      m.Content += "\n\n" + joined;
    }
  }
}

int64_t requestImageBytes(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const Message& m : messages) {
    for (const auto* parts : {&m.ContentParts, &m.ToolResultParts}) {
      for (const ContentPart& p : *parts) {
        if (isRequestImagePart(p)) total += static_cast<int64_t>(p.ImageURL->URL.size());
      }
    }
  }
  return total;
}

}  // namespace quelt::agent
