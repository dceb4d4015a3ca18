/*
 * Reshapes a conversation and its tool list to fit one catalogue model. Images are handled on
 * message structures and history members on encoded JSON, so an image projection must come before
 * catalogHistoryMessages to reach the wire. Tool trimming reads a limit from the request schema,
 * scans the history for recency, ranks the tools and then restores their given order. Nothing is
 * kept between calls here except the dropped counter, which limitTools gets from its caller.
 */
#include "modelcatalog/catalog_adapt.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "base/log.h"
#include "base/url.h"
#include "provider/history_hygiene.h"
#include "provider/openai.h"

namespace quelt::modelcatalog {

namespace {

// An image part without an address does not count, so catalogTextOnlyMessages leaves a message
// alone when it holds no other image.
bool HasImage(const provider::Message& m) {
  auto image = [](const provider::ContentPart& p) {
    return p.Type == "image_url" && p.ImageURL.has_value() && !p.ImageURL->URL.empty();
  };
  return std::any_of(m.ContentParts.begin(), m.ContentParts.end(), image) ||
         std::any_of(m.ToolResultParts.begin(), m.ToolResultParts.end(), image);
}

// The blank line goes only between parts; an empty text takes the part as it is, so no result
// starts with a separator.
void Append(std::string* text, std::string_view part) {
  if (text->empty()) {
    text->assign(part);
  } else {
    text->append("\n\n");
    text->append(part);
  }
}

// The test is a plain substring search, so a part found inside longer text is skipped too: with
// "look at this" already there, "look" adds nothing.
void AppendOnce(std::string* text, std::string_view part) {
  if (text->find(part) == std::string::npos) Append(text, part);
}

bool IsFindToolsResult(const provider::Message& m) {
  return m.Role == "tool" && m.Name == "find_tools" && !m.ToolResultError;
}

}  // namespace

std::vector<json::RawMessage> catalogHistoryMessages(
    const std::vector<provider::Message>& messages,
    const std::vector<std::string>& history_fields) {
  std::vector<json::RawMessage> encoded = provider::toAPIMessages(messages);
  if (history_fields.empty()) return encoded;
  std::set<std::string, std::less<>> allowed = {"role", "content", "name"};
  allowed.insert(history_fields.begin(), history_fields.end());
  for (json::RawMessage& raw : encoded) {
    // An entry that fails to decode or is no object goes out as encoded instead of failing the
    // whole history.
    Result<Node> obj = decodeJSONDepth(raw.bytes, 10000);
    if (!obj.ok() || !obj->IsObject()) continue;
    const Node* role = obj->Find("role");
    if (role == nullptr || !role->IsString() || role->text != "assistant") continue;
    size_t before = obj->members.size();
    std::erase_if(obj->members, [&](const auto& m) { return !allowed.count(m.first); });
    // Only an entry that lost a member is written again; the others keep their exact encoded
    // bytes.
    if (obj->members.size() != before) raw.bytes = obj->JSON();
  }
  return encoded;
}

bool catalogHasImages(const std::vector<provider::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), HasImage);
}

std::vector<provider::Message> projectCatalogImages(const std::vector<provider::Message>& messages,
                                                    int level) {
  if (level == 1) return catalogImagesWithoutDetail(messages);
  if (level == 2) return catalogTextOnlyMessages(messages);
  return messages;
}

std::vector<provider::Message> catalogImagesWithoutDetail(
    const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> out = provider::CloneMessages(messages);
  auto strip = [](std::vector<provider::ContentPart>& parts) {
    for (provider::ContentPart& p : parts) {
      if (p.ImageURL.has_value() && !p.ImageURL->Detail.empty()) {
        p.ImageURL = provider::ImageURL{p.ImageURL->URL, ""};
      }
    }
  };
  for (provider::Message& m : out) {
    strip(m.ContentParts);
    strip(m.ToolResultParts);
  }
  return out;
}

std::vector<provider::Message> catalogTextOnlyMessages(
    const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> out = provider::CloneMessages(messages);
  for (provider::Message& m : out) {
    if (!HasImage(m)) continue;
    // Collecting starts from Content, so text parts that repeat it are not added a second time.
    std::string text = m.Content;
    bool dropped = false;
    auto walk = [&](const std::vector<provider::ContentPart>& parts) {
      for (const provider::ContentPart& p : parts) {
        if (p.Type == "text") {
          if (!p.Text.empty()) AppendOnce(&text, p.Text);
        } else if (p.Type == "image_url") {
          std::string address = p.ImageURL.has_value() ? p.ImageURL->URL : "";
          // A data: address fails this test, so an inline image leaves only the notice behind and
          // its bytes do not end up in the text.
          if (catalogRemoteHTTPURL(address)) AppendOnce(&text, address);
          dropped = true;
        }
      }
    };
    walk(m.ContentParts);
    walk(m.ToolResultParts);
    if (dropped) AppendOnce(&text, kImageOmittedNotice);
    m.Content = std::move(text);
    // The parts are emptied only after their text has moved into Content; left in place, they
    // would still carry the images.
    m.ContentParts.clear();
    m.ToolResultParts.clear();
    // Content and parts have changed, so a raw form taken from the earlier message would no longer
    // agree with them.
    provider::InvalidateRaw(m);
  }
  return out;
}

// Text that does not parse as a URL counts as not remote. Refusing user information keeps
// catalogTextOnlyMessages from copying a login in an image address into the message text.
bool catalogRemoteHTTPURL(std::string_view value) {
  Result<url::URL> u = url::Parse(value);
  if (!u.ok()) return false;
  return (u->Scheme == "http" || u->Scheme == "https") && !u->Hostname().empty() &&
         !u->User.has_value();
}

int64_t catalogToolLimit(const Node& request_schema) {
  const Node* props = request_schema.Find("properties");
  const Node* tools = props != nullptr ? props->Find("tools") : nullptr;
  const Node* max = tools != nullptr ? tools->Find("maxItems") : nullptr;
  if (max == nullptr || !max->IsNumber()) return 0;
  long double v = ParseDecimal(max->text).ToLongDouble();
  // Written as a negated test so that NaN gives 0 as well, just as 0.5 does.
  if (!(v >= 1)) return 0;
  // The clamp comes before the cast because converting an out-of-range floating value to int64_t
  // is undefined. A value such as 3.7 passes both tests and is cut to 3.
  if (v > static_cast<long double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// Walks from oldest to newest and overwrites, so the last mention of a name wins. A call in the
// message at index 4 records 5; counting from 1 leaves 0 free to mean "not seen", which
// limitCatalogTools relies on.
std::pair<ToolRecency, ToolRecency> catalogToolRecency(
    const std::vector<provider::Message>& messages) {
  ToolRecency used, activated;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    const int64_t n = static_cast<int64_t>(i) + 1;
    if (m.Role == "assistant") {
      for (const provider::ToolCall& c : m.ToolCalls) used[c.Function.Name] = n;
      continue;
    }
    if (!IsFindToolsResult(m)) continue;
    Result<Node> content = decodeJSONDepth(m.Content, 10000);
    if (!content.ok() || !content->IsObject()) continue;
    if (const Node* names = content->Find("activated"); names != nullptr && names->IsArray()) {
      for (const Node& name : names->items) {
        if (name.IsString()) activated[name.text] = n;
      }
    }
    if (const Node* matches = content->Find("matches"); matches != nullptr && matches->IsArray()) {
      for (const Node& match : matches->items) {
        const Node* name = match.Find("name");
        const Node* available = match.Find("available");
        if (name != nullptr && name->IsString() && available != nullptr && available->IsBool() &&
            available->boolean) {
          // An available match counts as used, not merely activated, so it ranks with the tools
          // the assistant called. A match whose "available" is false, missing or no boolean is
          // ignored.
          used[name->text] = n;
        }
      }
    }
  }
  return {std::move(used), std::move(activated)};
}

std::vector<provider::Tool> limitCatalogTools(const std::vector<provider::Tool>& tools,
                                              const std::vector<provider::Message>& messages,
                                              int64_t limit) {
  // Past this line limit lies between 1 and one less than the tool count, so the resize below is
  // always a cut.
  if (limit <= 0 || limit >= static_cast<int64_t>(tools.size())) return tools;
  // Not a structured binding: clang lets no lambda capture one.
  const std::pair<ToolRecency, ToolRecency> recency = catalogToolRecency(messages);
  const ToolRecency& used = recency.first;
  const ToolRecency& activated = recency.second;
  auto seq = [](const ToolRecency& m, const std::string& name) -> int64_t {
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
  };
  // Indexes are sorted instead of tools, so that the given positions can be restored after the
  // cut.
  std::vector<size_t> order(tools.size());
  std::iota(order.begin(), order.end(), 0);
  // Tools that are not deferred come first, then those with a use. Used tools compare by UsedSeq
  // and then by history, the rest by ActivatedSeq and then by history. The sort is stable, so full
  // ties keep their given order.
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const provider::Tool& a = tools[ia];
    const provider::Tool& b = tools[ib];
    if (a.Deferred != b.Deferred) return !a.Deferred;
    const std::string& na = a.Function.Name;
    const std::string& nb = b.Function.Name;
    bool ea = a.UsedSeq > 0 || seq(used, na) > 0;
    bool eb = b.UsedSeq > 0 || seq(used, nb) > 0;
    if (ea != eb) return ea;
    if (ea) {
      if (a.UsedSeq != b.UsedSeq) return a.UsedSeq > b.UsedSeq;
      return seq(used, na) > seq(used, nb);
    }
    if (a.ActivatedSeq != b.ActivatedSeq) return a.ActivatedSeq > b.ActivatedSeq;
    return seq(activated, na) > seq(activated, nb);
  });
  order.resize(static_cast<size_t>(limit));
  // Back to the given order: if the ranking kept indexes 4, 0 and 2, the tools go out as 0, 2, 4.
  std::sort(order.begin(), order.end());
  std::vector<provider::Tool> kept;
  kept.reserve(order.size());
  for (size_t i : order) kept.push_back(tools[i]);
  return kept;
}

std::vector<provider::Tool> limitTools(std::string_view model_id, int64_t limit,
                                       std::atomic<int32_t>* dropped,
                                       const std::vector<provider::Tool>& tools,
                                       const std::vector<provider::Message>& messages,
                                       const log::Logger& logger) {
  std::vector<provider::Tool> kept = limitCatalogTools(tools, messages, limit);
  const int32_t now = static_cast<int32_t>(tools.size() - kept.size());
  // The new count is stored even when nothing is logged, 0 included, so a trim that follows an
  // untrimmed call is logged again. Swapping in one atomic step means that of two concurrent calls
  // with the same new count only one logs it.
  const int32_t before = dropped->exchange(now);
  if (before != now && now > 0) {
    logger.Info("catalog tools trimmed to model limit", "model", model_id, "limit", limit,
                "offered", static_cast<int64_t>(tools.size()), "dropped",
                static_cast<int64_t>(now));
  }
  return kept;
}

}  // namespace quelt::modelcatalog
