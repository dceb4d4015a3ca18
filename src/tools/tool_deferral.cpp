/*
 * Implements the tool that lets a model find deferred tools and switch them on. A call is decoded
 * and normalized, then matched against the catalog plus any visible tools asked for by name. The
 * ranked matches that are not yet active go to the activator found in the context, and its reply
 * decides what the JSON answer reports as activated. The search helpers hold no state; the changes
 * to the active set happen behind the activator.
 */
#include "tools/tool_deferral.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kFindToolsDescription =
    "Search and activate deferred tools that are not currently visible, or look up an already "
    "available tool by exact name. Use this when you need image generation, the user's literature "
    "library, or a low-frequency management, scheduling, goal, sub-agent, install, or MCP tool. "
    "Activated tools are available in the next model call.";

// Keys in byte order, as an encoder writes a schema built from maps.
constexpr std::string_view kFindToolsSchema =
    R"({"properties":{"limit":{"description":"Maximum number of matching tools to return. )"
    R"(Defaults to 8.","type":"integer"},"names":{"description":"Optional exact tool names to )"
    R"(activate when known.","items":{"type":"string"},"type":"array"},"query":{"description":)"
    R"("Keywords matched against tool names, descriptions, parameters and groups, such as )"
    R"('spawn agent', 'schedule', or 'install mcp'.","type":"string"}},"type":"object"})";

constexpr std::string_view kNextStep =
    "Already available tools can be called directly. Newly activated tools are available in the "
    "next model call.";

constexpr int64_t kDefaultLimit = 8;
constexpr int64_t kMaxLimit = 20;

// The answer of find_tools; members in key order. Both lists are written as arrays, never null.
struct findToolsResult {
  std::optional<std::vector<std::string>> Activated;
  bool CatalogOK = false;
  std::optional<std::vector<findToolsMatch>> Matches;
  std::string NextStep;
  std::string Query;
};
QUELT_JSON_RECORD(findToolsResult, (Activated, "activated"), (CatalogOK, "catalog_ok"),
                  (Matches, "matches"), (NextStep, "next_step"), (Query, "query"));

// Underscore and hyphen count as token characters, so a tool name such as create_schedule stays
// one token and can equal a name in the search.
bool isTokenRune(char32_t r) { return r == U'_' || r == U'-' || utf8::IsLetterOrDigit(r); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Every refusal comes before the activator is called, so a failed check leaves the active set as
// it was. Only an error while writing the answer can follow an activation.
TextResult findTools(const Registry& registry, const Context& ctx, const ToolArguments& arguments) {
  findToolsArgs args;
  // Blank text would fail Decode as not being an object. Skipping it leaves args empty, so the
  // caller is told that a query or names are required.
  if (!TrimSpace(arguments.Raw()).empty()) {
    if (Error err = arguments.Decode(&args)) return {"", Errorf("parse args: %w", err)};
  }
  const std::string query(TrimSpace(args.Query));
  const std::vector<std::string> names = normalizeNameList(args.Names);
  if (query.empty() && names.empty()) return {"", NewError("query or names is required")};
  int64_t limit = args.Limit;
  // A missing limit arrives as 0. Thus 0 and -3 become 8, 50 becomes 20, and 3 stays 3.
  if (limit <= 0) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;

  const std::shared_ptr<ToolNameSet> active = ActiveDeferredToolsFromContext(ctx);
  // The same hidden set filters both the catalog and the visible definitions below, so a hidden
  // tool cannot be reached by keyword or by exact name.
  const ToolNameSet hidden = registry.HiddenTools(ctx);
  std::vector<DeferredToolInfo> catalog =
      registry.DeferredToolCatalogForActiveExcept(active.get(), false, &hidden);

  // Tools the model can already see are found by exact name too, so that asking for one says it
  // is available instead of nothing.
  const std::set<std::string, std::less<>> requested(names.begin(), names.end());
  for (const provider::Tool& def : registry.DefinitionsForActiveExcept(active.get(), &hidden)) {
    const std::string& name = def.Function.Name;
    if (!requested.contains(name)) continue;
    auto row = std::find_if(catalog.begin(), catalog.end(),
                            [&](const DeferredToolInfo& r) { return r.Name == name; });
    // A tool may be in the catalog and visible at once. Its row is then marked active instead of
    // being added again, which keeps one match per name.
    if (row != catalog.end()) {
      row->Active = true;
    } else {
      catalog.push_back(DeferredToolInfo{name, def.Function.Description,
                                         parameterNames(def.Function.Parameters), "", true});
    }
  }

  const std::vector<DeferredToolInfo> matches = searchDeferredTools(catalog, query, names, limit);
  std::vector<std::string> toActivate;
  // Matches that are already active are reported but not requested again.
  for (const DeferredToolInfo& m : matches) {
    if (!m.Active) toActivate.push_back(m.Name);
  }

  const DeferredToolActivator* activator = DeferredToolActivatorFromContext(ctx);
  // The context may carry no activator, or one that holds no function; both are refused here
  // because calling an empty function would throw.
  if (!activator || !*activator) {
    return {"", NewError("tool deferral activation is not available in this context")};
  }
  // The call is made even when toActivate is empty. The reply may be longer than the request,
  // since activation can bring in the rest of a group: asking for get_goal can return create_goal,
  // get_goal and update_goal.
  std::vector<std::string> activated = (*activator)(toActivate);
  const std::set<std::string, std::less<>> activatedSet(activated.begin(), activated.end());

  findToolsResult result;
  result.CatalogOK = !catalog.empty();
  // The list is created before the loop so that an answer without matches still writes an array.
  result.Matches.emplace();
  for (const DeferredToolInfo& m : matches) {
    // Group members that were activated but did not match the search appear in the activated list
    // alone, because rows are built from matches.
    const bool now = activatedSet.contains(m.Name);
    result.Matches->push_back(
        findToolsMatch{m.Name, m.Description, m.Parameters, m.Group, now, m.Active || now});
  }
  result.Activated = std::move(activated);
  result.NextStep = std::string(kNextStep);
  result.Query = query;
  quelt::Result<std::string> text = json::MarshalIndent(result, "", "  ");
  if (!text.ok()) return {"", text.err()};
  return {std::move(*text), Error()};
}

}  // namespace

std::vector<std::string> normalizeNameList(const std::vector<std::string>& names) {
  // The set drops repeats and gives byte order in one step, so " b ", "a", "b" becomes "a", "b".
  std::set<std::string> unique;
  for (const std::string& name : names) {
    std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) unique.emplace(trimmed);
  }
  return {unique.begin(), unique.end()};
}

std::vector<std::string> tokenizeToolSearch(std::string_view query) {
  const std::string lower = ToLower(TrimSpace(query));
  std::vector<std::string> tokens;
  std::string current;
  for (size_t pos = 0; pos < lower.size();) {
    // The text is read by whole characters, so a multi-byte letter is never split between tokens.
    const utf8::Decoded d = utf8::DecodeRune(lower, pos);
    if (isTokenRune(d.rune)) {
      current.append(lower, pos, d.size);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // collected.
      current.clear();
    }
    pos += d.size;
  }
  // A token that runs to the end of the text has no separator after it and is stored here.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::vector<DeferredToolInfo> searchDeferredTools(const std::vector<DeferredToolInfo>& catalog,
                                                  std::string_view query,
                                                  const std::vector<std::string>& names,
                                                  int64_t limit) {
  const std::vector<std::string> tokens = tokenizeToolSearch(query);
  const std::set<std::string, std::less<>> exact(names.begin(), names.end());
  std::vector<scoredTool> kept;
  for (const DeferredToolInfo& row : catalog) {
    // Fields are joined with spaces and tokens contain none, so a token cannot match across the
    // border of two fields. The name is part of this text, so a token found in the name earns both
    // 25 and 10.
    const std::string text =
        ToLower(joined({row.Name, row.Description, joined(row.Parameters, " "), row.Group}, " "));
    const std::string lowerName = ToLower(row.Name);
    // A requested name starts at 1000, while a single token adds at most 100 + 25 + 10 = 135. The
    // query "schedule" gives create_schedule 35, and gives 10 to a tool that mentions it only in
    // its description.
    int64_t score = exact.contains(row.Name) ? 1000 : 0;
    for (const std::string& token : tokens) {
      if (token == row.Name) score += 100;
      if (lowerName.find(token) != std::string::npos) score += 25;
      if (text.find(token) != std::string::npos) score += 10;
    }
    if (score > 0) kept.push_back(scoredTool{row, score});
  }
  // std::sort does not keep the order of equal elements, so the name decides ties and makes the
  // result repeatable.
  std::sort(kept.begin(), kept.end(), [](const scoredTool& a, const scoredTool& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.info.Name < b.info.Name;
  });
  std::vector<DeferredToolInfo> out;
  for (scoredTool& s : kept) {
    // The size is compared as a signed number, so a limit of zero or below gives an empty list.
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(std::move(s.info));
  }
  return out;
}

void RegisterFindTools(Registry& registry) {
  // The handler must not keep its registry alive: the registry's table holds the handler.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  registry.Module(CoreModule)
      .RegisterReadOnly("find_tools", std::string(kFindToolsDescription),
                        json::RawMessage(std::string(kFindToolsSchema)),
                        [weak](const Context& ctx, const ToolArguments& arguments) -> TextResult {
                          // The locked pointer keeps the registry alive until the search and the
                          // activation have finished. If the registry is gone, the call returns an
                          // error instead of touching freed memory.
                          std::shared_ptr<const Registry> live = weak.lock();
                          if (!live) return {"", NewError("tool registry is closed")};
                          return findTools(*live, ctx, arguments);
                        });
}

}  // namespace quelt::tools
