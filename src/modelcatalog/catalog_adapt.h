// What the catalog provider changes in a request so that it fits a catalogue model: the replayed
// history keeps in assistant messages only the members the model accepts back, images lose their
// detail setting or give way to text when the request schema refuses them, and the tool list is
// cut to the model's tool limit, keeping the tools the conversation uses and found most
// recently. Everything works on copies; the caller's messages and tools are never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "modelcatalog/json_tree.h"
#include "provider/message.h"

namespace quelt::modelcatalog {

inline constexpr std::string_view kImageOmittedNotice =
    "[Image omitted: this model's request schema does not accept image content. Re-read the "
    "source image if needed.]";

// The chat-completions wire messages of a history, assistant members limited to "role",
// "content", "name" and history_fields (all kept when history_fields is empty).
std::vector<json::RawMessage> catalogHistoryMessages(
    const std::vector<provider::Message>& messages, const std::vector<std::string>& history_fields);

// True when a content or tool-result part of some message is an image with an address.
bool catalogHasImages(const std::vector<provider::Message>& messages);

// Level 1: images without detail; level 2: text only; any other level: unchanged.
std::vector<provider::Message> projectCatalogImages(const std::vector<provider::Message>& messages,
                                                    int level);
std::vector<provider::Message> catalogImagesWithoutDetail(
    const std::vector<provider::Message>& messages);
std::vector<provider::Message> catalogTextOnlyMessages(
    const std::vector<provider::Message>& messages);
// An http(s) address with a host and no user information.
bool catalogRemoteHTTPURL(std::string_view value);

// properties.tools.maxItems of a request schema when it is a number of at least 1 (fraction cut
// off); 0 means no limit.
int64_t catalogToolLimit(const Node& request_schema);

// The latest message number (from 1) that used, and that activated, each tool name.
using ToolRecency = std::map<std::string, int64_t, std::less<>>;
std::pair<ToolRecency, ToolRecency> catalogToolRecency(
    const std::vector<provider::Message>& messages);

// At most limit tools, ranked by deferral, explicit use and recency, kept in their given order.
std::vector<provider::Tool> limitCatalogTools(const std::vector<provider::Tool>& tools,
                                              const std::vector<provider::Message>& messages,
                                              int64_t limit);

// limitCatalogTools with a model's limit, logging when the number of dropped tools changes to a
// positive one; dropped holds the latest count.
std::vector<provider::Tool> limitTools(std::string_view model_id, int64_t limit,
                                       std::atomic<int32_t>* dropped,
                                       const std::vector<provider::Tool>& tools,
                                       const std::vector<provider::Message>& messages,
                                       const log::Logger& logger = log::Default());

}  // namespace quelt::modelcatalog
