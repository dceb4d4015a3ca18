/*
 * Reads a remote catalog of PPT image templates over HTTP, one page at a time, for the signed-in
 * user. Both entry points go through the same page fetch, which builds the request from the
 * configured tool base, checks the answer and drops entries without a usable id or image. The tool
 * handler asks for a single page at offset 0 and returns it as JSON. The full read steps through
 * offsets, removes duplicate ids and returns either the complete catalog or an error, not a
 * partial list. No state is kept between calls.
 */
#include "tools/ppt_templates.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "tools/halvikai_auth.h"
#include "tools/image_upload.h"
#include "tools/registry.h"
#include "tools/research_client.h"
#include "tools/research_errors.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

constexpr int kDefaultLimit = 40;
constexpr int kCatalogPageSize = 100;
// The last offset requested, inclusive: offsets 0, 100, ... 1000 make up to eleven pages. The
// eleventh lets a catalog of exactly 1000 templates end with an empty page instead of an error.
constexpr int kMaxCatalogOffset = 1000;
constexpr size_t kMaxCatalogTemplates = 1000;
// Covers all pages together, while kPageTimeout covers one request with its body. The page context
// is made from the budget's context, so whichever runs out first ends the request.
constexpr std::chrono::seconds kCatalogBudget{60};
constexpr std::chrono::seconds kPageTimeout{20};
constexpr int64_t kCatalogBodyLimit = 2 * 1024 * 1024;

constexpr std::string_view kListDescription =
    "List the Vuverurure PPT image-template catalog (official templates plus the signed-in user's "
    "own templates). Use after the slide outline is approved and before image generation. For "
    "browsing the entire catalog, prefer ask_user with option_source=ppt_templates; Quelt loads "
    "catalog pages directly into a searchable gallery without copying all URLs through the "
    "model. Use this listing tool for deliberate catalog searches. This only reads the catalog: "
    "it does not select, upload, or generate a template, and it does not charge for image "
    "generation.";

struct catalogPage {
  bool success = false;
  std::vector<PPTTemplate> templates;
};
QUELT_JSON_RECORD(catalogPage, (success, "success"), (templates, "templates"));

// A limit of 0 stands for "not given"; the handler turns it into kDefaultLimit.
struct listArgs {
  std::string query;
  int64_t limit = 0;
};
QUELT_JSON_RECORD(listArgs, (query, "query"), (limit, "limit"));

struct listAnswer {
  int64_t count = 0;
  std::vector<PPTTemplate> templates;
};
QUELT_JSON_RECORD(listAnswer, (count, "count"), (templates, "templates"));

// A reference that fails validation counts as not remote, so callers need no separate error path.
bool remoteURL(std::string_view u) {
  quelt::Result<bool> remote = validateImageReference(u, "image_url");
  return remote.ok() && *remote;
}

// The bounds and the default are written out here as literals; they have to agree with
// kDefaultLimit and the range check in listPPTTemplatesHandler.
std::string listSchema() {
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"description", "Optional name or tag search."}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 40}}}}}};
  return json::Marshal(schema).value_or("{}");
}

}  // namespace

quelt::Result<pptTemplatePage> fetchPPTTemplatePage(const Context& ctx, std::string_view query,
                                                    int limit, int offset) {
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  if (!signedIn(auth)) return errNotLoggedIn;
  const std::string base_text = vuverurureBaseURL();
  // This is a view into base_text, which therefore has to stay alive while base is trimmed.
  std::string_view base = base_text;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.ends_with("/tools")) {
    return invalidVuverurureInput(
        "Vuverurure tool base must end in /tools to locate the PPT template catalog");
  }
  // Runs before the request is built, so a base that fails this check is never sent the bearer
  // token.
  if (Error err = checkResearchBaseTransport(base)) return vuverurureUnknownError("%v", err);
  // Drops the six characters of "/tools", whose presence was checked above. A base path of
  // "/api/tools/" loses its slash, then the suffix, and the request goes to
  // "/api/ppt/templates/list".
  base.remove_suffix(6);
  quelt::Result<url::URL> endpoint = url::Parse(std::string(base) + "/ppt/templates/list");
  if (!endpoint.ok()) {
    return vuverurureUnknownError("build PPT template catalog URL: %v", endpoint.err());
  }
  url::Values values;
  values.Set("username", auth->Username);
  values.Set("include_official", "true");
  values.Set("limit", std::to_string(limit));
  values.Set("offset", std::to_string(offset));
  // A query of only spaces is left out of the request, which then lists without a filter.
  const std::string q(TrimSpace(query));
  if (!q.empty()) values.Set("query", q);
  url::URL u = *endpoint;
  u.RawQuery = values.Encode();

  auto [page_ctx, cancel] = WithTimeout(ctx, kPageTimeout);
  net::HTTPRequest req;
  req.url = u.String();
  req.header.Set("Authorization", "Bearer " + auth->Token);
  req.header.Set("Accept", "application/json");
  quelt::Result<std::unique_ptr<net::HTTPResponse>> sent =
      vuverurureHTTPClient()->RoundTrip(page_ctx, req);
  if (!sent.ok()) {
    cancel();
    if (net::HTTPErrorKindOf(sent.err()) == net::HTTPErrorKind::kInvalidRequest) {
      return vuverurureUnknownError("build PPT template catalog request: %v", sent.err());
    }
    return vuverurureUnknownError("read PPT template catalog: %v", sent.err());
  }
  const int status = (*sent)->status;
  // The body is read before the status is judged, because a failure answer's message is taken from
  // it. The page context also has to stay live until this read is done, so cancel comes after it.
  quelt::Result<std::string> body = readBodyAtMost(page_ctx, **sent, kCatalogBodyLimit);
  (*sent)->Close();
  cancel();
  if (!body.ok()) {
    return vuverurureUnknownError("read PPT template catalog response: %v", body.err());
  }
  if (status < 200 || status > 299) {
    return toError(classifyVuverurureFailure(status, vuverurureHTTPJSONMessage(*body), ""));
  }
  catalogPage page;
  const std::string_view trimmed = TrimSpace(*body);
  // Only an object is accepted at the top level: an empty body, an array or a bare null is turned
  // down before the decoder sees it.
  Error decode_err = trimmed.empty() || trimmed.front() != '{'
                         ? NewError("invalid character in catalog answer")
                         : json::Unmarshal(*body, &page);
  if (decode_err) return vuverurureUnknownError("decode PPT template catalog: %v", decode_err);
  if (!page.success) return vuverurureUnknownError("PPT template catalog did not report success");
  pptTemplatePage out;
  // Counted before filtering. With 100 received and 3 dropped, the page still counts as full, so
  // fetchAllPPTTemplates goes on to the next one.
  out.received = page.templates.size();
  for (PPTTemplate& t : page.templates) {
    t.ID = std::string(TrimSpace(t.ID));
    t.Name = std::string(TrimSpace(t.Name));
    t.ImageURL = std::string(TrimSpace(t.ImageURL));
    t.ThumbURL = std::string(TrimSpace(t.ThumbURL));
    if (t.ID.empty() || !remoteURL(t.ImageURL)) continue;
    // A bad thumbnail costs only the thumbnail; the template stays, with an empty ThumbURL.
    if (!remoteURL(t.ThumbURL)) t.ThumbURL.clear();
    out.templates.push_back(std::move(t));
  }
  return out;
}

quelt::Result<std::vector<PPTTemplate>> fetchAllPPTTemplates(const Context& ctx) {
  auto [all_ctx, cancel] = WithTimeout(ctx, kCatalogBudget);
  std::set<std::string, std::less<>> seen;
  std::vector<PPTTemplate> out;
  for (int offset = 0; offset <= kMaxCatalogOffset; offset += kCatalogPageSize) {
    quelt::Result<pptTemplatePage> page =
        fetchPPTTemplatePage(all_ctx, "", kCatalogPageSize, offset);
    // One failed page fails the whole read, and the templates gathered so far are discarded.
    if (!page.ok()) {
      cancel();
      return page.err();
    }
    size_t added = 0;
    for (PPTTemplate& t : page->templates) {
      // The first entry with a given id wins. Entries can repeat across pages, for instance when
      // the catalog shifts between requests.
      if (!seen.insert(t.ID).second) continue;
      out.push_back(std::move(t));
      ++added;
    }
    // Tested before the short-page exit, so 1001 distinct templates are an error even when the
    // last page is short.
    if (out.size() > kMaxCatalogTemplates) {
      cancel();
      return vuverurureUnknownError(
          "PPT catalog exceeds 1000 templates; use list_ppt_templates query to narrow the "
          "selection");
    }
    // A page shorter than requested marks the end of the catalog, and this is the only successful
    // way out of the loop.
    if (page->received < static_cast<size_t>(kCatalogPageSize)) {
      cancel();
      return out;
    }
    // A full page that adds nothing new, as when a server ignores the offset and repeats itself,
    // would otherwise be requested again up to the last offset. The first page is exempt, since
    // all of its entries may have been dropped as unusable.
    if (offset > 0 && added == 0) {
      cancel();
      return vuverurureUnknownError(
          "PPT catalog pagination made no progress; cannot show the complete catalog");
    }
  }
  // Reached when all eleven pages came back full but duplicates and dropped entries kept the
  // result at 1000 or fewer.
  cancel();
  return vuverurureUnknownError(
      "PPT catalog exceeds the browsing limit; use list_ppt_templates query to narrow the "
      "selection");
}

TextResult listPPTTemplatesHandler(const Context& ctx, const ToolArguments& arguments) {
  listArgs args;
  const std::string_view raw = TrimSpace(arguments.Raw());
  // Missing arguments and a literal null both leave the defaults: no query and 40 templates.
  if (!raw.empty() && raw != "null") {
    Error err = arguments.IsObject() ? arguments.Decode(&args) : json::Unmarshal(raw, &args);
    if (err) return {"", Errorf("list_ppt_templates arguments: %w", err)};
  }
  if (args.limit == 0) args.limit = kDefaultLimit;
  // Checked while the limit is still 64 bits wide, so the later cast to int cannot change its
  // value. An explicit 0 has already become 40; -1 and 101 are refused.
  if (args.limit < 1 || args.limit > 100) {
    return {"", NewError("list_ppt_templates.limit must be between 1 and 100")};
  }
  quelt::Result<pptTemplatePage> page =
      fetchPPTTemplatePage(ctx, args.query, static_cast<int>(args.limit), 0);
  // A failed fetch gives the model a formatted text along with the error, while argument errors
  // above return empty text.
  if (!page.ok()) return {formatToolError("list_ppt_templates", page.err()), page.err()};
  listAnswer answer;
  // Counts the usable templates in this page, not the entries received or the size of the catalog.
  answer.count = static_cast<int64_t>(page->templates.size());
  answer.templates = std::move(page->templates);
  quelt::Result<std::string> text = json::Marshal(answer);
  if (!text.ok()) return {"", text.err()};
  return {*text, {}};
}

void registerPPTTemplateCatalog(Registry& registry) {
  ModuleRegistrar(registry, VuverurureModule)
      .RegisterReadOnlyDeferred("list_ppt_templates", std::string(kListDescription),
                                json::RawMessage(listSchema()), listPPTTemplatesHandler,
                                "vuverurure");
}

}  // namespace quelt::tools
