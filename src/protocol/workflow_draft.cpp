/*
 * Decides whether a workflow graph or an import record is acceptable, converts edges to and from
 * two-element JSON arrays, and copies a session's draft. Validation stops at the first failure,
 * and its order carries meaning: the node pass fills the key set that the edge pass looks up, and
 * the cycle search relies on unique keys and on edges that join known nodes. Those sets and maps
 * hold string views into the draft, so the draft must stay unchanged while a check runs.
 */
#include "protocol/workflow_draft.h"

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::protocol {
namespace {

// Limits are inclusive: the checks compare with `>`, so 60 runes pass and 61 fail.
constexpr size_t kMaxNameRunes = 60;
constexpr size_t kMaxDomainRunes = 60;
constexpr size_t kMaxDescriptionRunes = 500;
// The error text for the node count spells out this number, so the two must change together.
constexpr size_t kMaxNodes = 100;
constexpr size_t kMaxEdges = 400;
constexpr size_t kMaxTitleRunes = 80;
constexpr size_t kMaxToolRunes = 128;
constexpr size_t kMaxNoteRunes = 1000;
constexpr double kMaxPosition = 1000000;
constexpr size_t kMaxSourceIDBytes = 200;
constexpr size_t kMaxSourceNameRunes = 60;
constexpr size_t kMaxAccountUsernameBytes = 256;
constexpr size_t kMaxMarkdownBytes = 1048576;

// The node key pattern, compiled once: a letter, then up to 63 letters, digits, "_" or "-".
const Regexp& workflowNodeKey() {
  static const Regexp pattern = Regexp::MustCompile(R"(^[A-Za-z][A-Za-z0-9_-]{0,63}$)");
  return pattern;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// An unset coordinate passes; NaN and the infinities fail, and the bound applies to both signs.
bool ValidPosition(const std::optional<double>& v) {
  return !v || (std::isfinite(*v) && std::fabs(*v) <= kMaxPosition);
}

Error ValidateNode(const WorkflowDraftNode& node, std::set<std::string_view>* keys) {
  // The pattern is tested first, so a malformed key is not inserted. `insert` reports false for a
  // key already present, which is how duplicates are found.
  if (!workflowNodeKey().MatchString(node.Key) || !keys->insert(node.Key).second) {
    // %q escapes the key, which may hold control characters here; the later messages can use %s
    // because the key has matched the pattern by then.
    return Errorf("节点 key 无效或重复 %q", node.Key);
  }
  if (Blank(node.Title) || utf8::RuneCount(node.Title) > kMaxTitleRunes ||
      node.Title.find_first_of("\r\n") != std::string::npos ||
      utf8::RuneCount(node.Tool) > kMaxToolRunes || utf8::RuneCount(node.Note) > kMaxNoteRunes) {
    return Errorf("节点 %s 的名称或说明无效", node.Key);
  }
  if (node.Category != "input" && node.Category != "prep" && node.Category != "analysis" &&
      node.Category != "output") {
    return Errorf("节点 %s 类别无效", node.Key);
  }
  if (!ValidPosition(node.X) || !ValidPosition(node.Y)) return NewError("节点位置无效");
  return {};
}

// Kahn's method: true when every node can be visited by repeatedly taking one without incoming
// edges and removing its outgoing ones.
bool Acyclic(const WorkflowDraft& draft) {
  std::map<std::string_view, size_t> incoming;
  std::map<std::string_view, std::vector<std::string_view>> outgoing;
  // Seeding every node with zero puts nodes without incoming edges in the map; without it the
  // search would have nowhere to start.
  for (const WorkflowDraftNode& node : draft.Nodes) incoming[node.Key] = 0;
  for (const WorkflowDraftEdge& edge : draft.Edges) {
    ++incoming[edge.To];
    outgoing[edge.From].push_back(edge.To);
  }
  std::vector<std::string_view> ready;
  for (const auto& [key, count] : incoming) {
    if (count == 0) ready.push_back(key);
  }
  size_t visited = 0;
  while (!ready.empty()) {
    std::string_view key = ready.back();
    ready.pop_back();
    ++visited;
    for (std::string_view to : outgoing[key]) {
      // The count reaches zero once, with the last incoming edge, so no node is visited twice.
      if (--incoming[to] == 0) ready.push_back(to);
    }
  }
  // Nodes on a cycle or downstream of one never reach zero. With a -> b, b -> c and c -> b only a
  // is visited, 1 of 3.
  return visited == draft.Nodes.size();
}

}  // namespace

void EncodeJSON(json::Writer& w, const WorkflowDraftEdge& edge) {
  w.out().push_back('[');
  w.String(edge.From);
  w.out().push_back(',');
  w.String(edge.To);
  w.out().push_back(']');
}

void DecodeJSON(json::Reader& r, WorkflowDraftEdge& edge) {
  if (r.ReadNull()) return;
  if (r.Peek() != json::Kind::kArray) {
    r.Mismatch([] { return std::string(WorkflowDraftEdge::kJSONTypeName); });
    return;
  }
  size_t n = 0;
  r.ForEachElement([&] {
    // `n` advances even when an element has the wrong type, so the second element still lands in
    // `To`.
    if (n == 0) {
      r.Read(edge.From);
    } else if (n == 1) {
      r.Read(edge.To);
    } else {
      r.Skip();
    }
    ++n;
  });
  // A short array leaves the remaining ends empty, as a fixed-size array reads.
  if (n < 1) edge.From.clear();
  // Clearing matters when `edge` already held values before the read.
  if (n < 2) edge.To.clear();
}

Error ValidateWorkflowDraft(const WorkflowDraft& draft) {
  const std::pair<std::string_view, std::pair<const std::string*, size_t>> lengths[] = {
      {"name", {&draft.Name, kMaxNameRunes}},
      {"domain", {&draft.Domain, kMaxDomainRunes}},
      {"description", {&draft.Description, kMaxDescriptionRunes}},
  };
  for (const auto& [field, text_and_limit] : lengths) {
    if (utf8::RuneCount(*text_and_limit.first) > text_and_limit.second) {
      return Errorf("%s 过长", field);
    }
  }
  if (Blank(draft.Name)) return NewError("请填写工作流名称");
  if (draft.Nodes.empty() || draft.Nodes.size() > kMaxNodes) {
    return NewError("工作流需要 1 到 100 个节点");
  }
  if (draft.Edges.size() > kMaxEdges) return NewError("工作流连线过多");

  std::set<std::string_view> keys;
  for (const WorkflowDraftNode& node : draft.Nodes) {
    QUELT_RETURN_IF_ERROR(ValidateNode(node, &keys));
  }
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const WorkflowDraftEdge& edge : draft.Edges) {
    // a -> b and b -> a count as different pairs here; the cycle search rejects that combination.
    if (!keys.contains(edge.From) || !keys.contains(edge.To) || edge.From == edge.To ||
        !seen.emplace(edge.From, edge.To).second) {
      return NewError("工作流存在无效或重复连线");
    }
  }
  if (!Acyclic(draft)) return NewError("工作流不能包含循环");
  return {};
}

Error WorkflowDraftImport::Validate() const {
  QUELT_RETURN_IF_ERROR(ValidateWorkflowDraft(Draft));
  if (Source.ID.empty() || Source.ID.size() > kMaxSourceIDBytes ||
      utf8::RuneCount(Source.Name) > kMaxSourceNameRunes ||
      Source.AccountUsername.size() > kMaxAccountUsernameBytes ||
      (Source.Kind != "user" && Source.Kind != "preset")) {
    return NewError("导入工作流来源无效");
  }
  if (Blank(Markdown) || Markdown.size() > kMaxMarkdownBytes) {
    return NewError("导入工作流 Markdown 无效");
  }
  return {};
}

std::optional<SessionWorkflowDraft> Clone(const SessionWorkflowDraft* draft) {
  if (draft == nullptr) return std::nullopt;
  // Every member is held by value, so a copy shares no storage with its source.
  return *draft;
}

// The JSON codecs of the records in "protocol/workflow_draft.h", compiled once here.
QUELT_JSON_INSTANTIATE(WorkflowDraftNode);
QUELT_JSON_INSTANTIATE(WorkflowDraft);
QUELT_JSON_INSTANTIATE(WorkflowDraftSource);
QUELT_JSON_INSTANTIATE(WorkflowDraftImport);
QUELT_JSON_INSTANTIATE(SessionWorkflowDraft);

}  // namespace quelt::protocol
