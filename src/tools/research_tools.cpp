/*
 * Defines the remote research and image tools, adapts their arguments and results, and registers
 * them. A call runs through one shared handler: it normalizes the arguments, sends them to the
 * service, turns a failed task result into a tool error and formats the rest. Normalizing fills in
 * defaults and replaces image references where needed, and an empty optional means that the
 * caller's text goes out unchanged. Registration is done per registry, while the hooks at the end
 * are installed once for the whole process. Handlers hold the registry weakly and refuse to run
 * once it is gone.
 */
#include "tools/research_tools.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "tools/ask_user.h"
#include "tools/ask_user_catalog.h"
#include "tools/file_content_readers.h"
#include "tools/image_read.h"
#include "tools/image_upload.h"
#include "tools/pdf_reader.h"
#include "tools/ppt_templates.h"
#include "tools/registry.h"
#include "tools/research_client.h"
#include "tools/research_errors.h"
#include "tools/research_output.h"
#include "tools/research_tasks.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// normalizeImageGen writes this value into the request. The image_gen schema names the same model
// as its default and in its enum, so all three places must agree.
constexpr std::string_view kDefaultImageModel = "gemini-nano-banana-2.1";
// The img2pptx schema repeats this value as the default of banana_provider; change both together.
constexpr std::string_view kDefaultBananaProvider = "image2.5";
constexpr std::string_view kImageGenerationGroup = "image_generation";

// Decides by exact name which tools are deferred as a group. web_search and web_fetch are not
// listed and so stay outside it. A new tool that starts or checks image tasks needs its name added
// here.
bool imageGenerationTool(std::string_view name) {
  return name == "image_gen" || name == "img2pptx" || name == "get_tool_task_result" ||
         name == "await_tool_tasks";
}

// A schema that cannot be encoded becomes an empty JSON object, so the tool is still registered
// but without a described parameter list.
std::string schemaText(const json::Value& schema) { return json::Marshal(schema).value_or("{}"); }

// Each entry holds the tool name, the description the model reads, and the parameter schema as
// JSON text. In these brace lists a list of key and value pairs becomes an object, while a list
// such as {"query"} becomes an array of one element, as "required" needs.
std::vector<vuverurureToolDef> buildDefs() {
  std::vector<vuverurureToolDef> defs;
  // The arguments of this tool are sent as written: normalizeVuverurureToolArguments changes only
  // the two image tools, so the default of 1 for num_pages is told to the model but not filled in
  // here.
  defs.push_back(
      {"web_search",
       "General web search via the HalvikAI Vuverurure service. Returns structured results "
       "(title, url, snippet, source, citation, year, and content: the text of the page). A long "
       "result keeps only the start of each content and saves the whole result to a file it "
       "names; read a hit's full content from that file with read_file at its content_lines "
       "instead of searching again. Before citing or presenting a URL as reachable, fetch it "
       "with web_fetch; if web_fetch fails, say the link could not be confirmed instead of "
       "treating it as an official reachable source. Charges the signed-in user's points per "
       "call.",
       schemaText({{"type", "object"},
                   {"required", {"query"}},
                   {"properties",
                    {{"query", {{"type", "string"}, {"description", "Search keywords."}}},
                     {"num_pages",
                      {{"type", "integer"},
                       {"description", "Number of search result pages to fetch."},
                       {"minimum", 1},
                       {"maximum", 5},
                       {"default", 1}}}}}})});
  defs.push_back(
      {"web_fetch",
       "Fetch and read the markdown content of a single web page via the HalvikAI Vuverurure "
       "service. Use this to confirm source URLs before citing or presenting them as reachable "
       "links. Failures include fetch_reason and request_id when available. A failed URL is "
       "blocked from repeat requests within the current run, including sub-agents; use another "
       "source or an allowed API, or ask the user for page content. Missing body or empty "
       "content alone does not prove anti-bot blocking. Charges the signed-in user's points per "
       "call.",
       schemaText(
           {{"type", "object"},
            {"required", {"url"}},
            {"properties",
             {{"url", {{"type", "string"}, {"description", "http or https URL to fetch."}}},
              {"max_chars",
               {{"type", "integer"},
                {"description",
                 "Maximum characters to return. Omit for the whole page; a page over 50,000 bytes "
                 "is shown as its start and end and saved whole to a file the result names, for "
                 "read_file."},
                {"minimum", 1},
                {"maximum", 200000}}}}}})});
  // Of the defaults named in this schema, normalizeImageGen fills in only the model; an omitted
  // size or resolution stays omitted in the request. Local paths in image_urls and mask_url are
  // handled there as well, before the service is called.
  defs.push_back(
      {"image_gen",
       "Start an asynchronous image generation task through HalvikAI image models. Returns a "
       "task_id. When starting several images, submit all image_gen calls together, collect "
       "their task IDs, then call await_tool_tasks once; do not repeatedly poll each task "
       "through the model. When succeeded, result.url is the generated image URL. If a "
       "reference image is supplied as an HTTP(S) URL, pass it directly in image_urls or "
       "mask_url; do not call web_fetch, download it, or inspect it as a local file first. The "
       "default is Nano Banana 2.1 (gemini-nano-banana-2.1). GPT Image 2.5 (gpt-image-2.5), GPT "
       "Image 2, and the Gemini 3 Pro image models are also supported. When the user requests "
       "GPT image generation without specifying a version, prefer gpt-image-2.5 over "
       "gpt-image-2. Honor an explicitly requested model version. Image generation is billed by "
       "HalvikAPI; Vuverurure adds no charge, and actual server billing is authoritative. Only "
       "offer or send models listed in this tool's model enum; never guess an unsupported "
       "identifier or silently substitute a different model. All supported models can render "
       "legible text in the image, including Chinese, so they can be used for posters, covers, "
       "infographics, slide visuals, menus, and similar designs as well as illustrations and "
       "photos. When the image should contain text, include the exact wording in the prompt "
       "and check the text in the result before delivering it. Deterministic layout (HTML/SVG, "
       "or an illustration plus typeset text) is an alternative when the user needs an "
       "editable source, specific fonts, precise print typography, or dense tables and long "
       "copy. Exact data charts and precise diagrams belong in plotting or layout tools.",
       schemaText(
           {{"type", "object"},
            {"required", {"prompt"}},
            {"properties",
             {{"prompt",
               {{"type", "string"},
                {"description",
                 "Full description of the image, written as clear natural-language sentences, "
                 "not a comma-separated keyword list. Usually cover: the subject and what is "
                 "happening; composition and layout (framing, viewpoint, where each element "
                 "sits, matching the requested size/aspect ratio); style or medium (photo, flat "
                 "vector, watercolor, 3D render, editorial design, and so on); lighting, color "
                 "palette, and mood. When the image should contain text, quote every piece of "
                 "text exactly, in the language it should appear in, and keep the user's "
                 "wording verbatim without translating or paraphrasing it. For each piece, "
                 "state its role and placement (headline, subtitle, body, label, button), the "
                 "typography (for example bold sans-serif, handwritten, serif), size relative to "
                 "the rest, and color. Keep user-provided copy complete; long copy can be laid "
                 "out as separate blocks. When editing or using image_urls as references, say "
                 "what to change and what must stay the same (subject identity, layout, colors, "
                 "existing text). A brief request can be expanded with visual detail; text, "
                 "facts, numbers, prices, and brand details in the image should come from the "
                 "user."}}},
              {"model",
               {{"type", "string"},
                {"description",
                 "Image model to use. Defaults to Nano Banana 2.1; Quelt applies this default "
                 "before calling Vuverurure when model is omitted or empty. For GPT image "
                 "generation without an explicitly requested version, prefer gpt-image-2.5; "
                 "preserve an explicit request for gpt-image-2. Choose an identifier from the "
                 "supported model enum."},
                {"enum",
                 {"gemini-nano-banana-2.1", "gpt-image-2.5", "gpt-image-2", "gemini-3-pro-image",
                  "gemini-3-pro-image-preview"}},
                {"default", "gemini-nano-banana-2.1"}}},
              {"size",
               {{"type", "string"},
                {"description", "Output aspect ratio or size."},
                {"default", "16:9"}}},
              {"resolution",
               {{"type", "string"},
                {"description",
                 "Output resolution. 1K suits drafts and previews, 2K finished on-screen "
                 "deliverables, and 4K print or large displays. Higher resolutions can cost more "
                 "and take longer; actual server billing is authoritative."},
                {"enum", {"1K", "2K", "4K"}},
                {"default", "1K"}}},
              {"image_urls",
               {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"description",
                 "HTTP(S) reference image URLs or local image paths. Pass attached HTTP(S) image "
                 "URLs directly here; do not web_fetch or download binary images first. Local "
                 "paths are uploaded internally and replaced with object-storage URLs before "
                 "calling the image service."}}},
              {"mask_url",
               {{"type", "string"},
                {"description",
                 "HTTP(S) mask URL or local image path for GPT image models (gpt-image-2 or "
                 "gpt-image-2.5). Pass attached HTTP(S) image URLs directly here; do not "
                 "web_fetch or download binary images first. Local paths are uploaded "
                 "internally and replaced with object-storage URLs before calling the image "
                 "service."}}},
              {"extra_payload",
               {{"type", "object"},
                {"description", "Extra provider parameters."},
                {"additionalProperties", true}}}}}})});
  // normalizeImg2PPTX backs this schema: it insists on img_urls, fills in banana_provider when it
  // is blank, and passes the image list through the same helper that image_gen uses.
  defs.push_back(
      {"img2pptx",
       "Start an asynchronous task that converts images into an editable PPTX file via the "
       "HalvikAI Vuverurure service. Returns a task_id; pass it to await_tool_tasks so Quelt "
       "waits without extra model polling turns. When succeeded, result.url is the PPTX URL. "
       "The current code default is 350 points per input image, but server configuration and "
       "actual server billing are authoritative.",
       schemaText(
           {{"type", "object"},
            {"required", {"img_urls"}},
            {"properties",
             {{"img_urls",
               {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"minItems", 1},
                {"description",
                 "HTTP(S) image URLs or ordinary local image paths to convert into slides. "
                 "file://, data:, and other URL schemes are rejected. Local PNG, JPEG, GIF, and "
                 "WebP files up to 20 MiB each are uploaded internally and replaced with "
                 "object-storage URLs before calling the conversion service."}}},
              {"banana_provider",
               {{"type", "string"},
                {"description",
                 "Image-to-PPTX provider. Defaults to image2.5 (GPT Image 2.5); pass image2 only "
                 "when explicitly requesting GPT Image 2."},
                {"default", "image2.5"}}}}}})});
  // The handler treats this tool specially: a reply whose status is "failed" comes back as a tool
  // error instead of as a normal result.
  defs.push_back(
      {"get_tool_task_result",
       "Low-level single check of an asynchronous Vuverurure task. Prefer await_tool_tasks for "
       "normal waiting or for multiple image_gen/img2pptx tasks, because it polls inside the "
       "harness without extra LLM turns. Use this tool directly only for one deliberate status "
       "check. When succeeded, result.url is the final output URL.",
       schemaText({{"type", "object"},
                   {"required", {"task_id"}},
                   {"properties",
                    {{"task_id",
                      {{"type", "string"},
                       {"description", "Task ID returned by image_gen or img2pptx."}}}}}})});
  return defs;
}

// A value that is absent, null or a blank string.
bool blankValue(const json::Value* v) {
  // Callers pass a null pointer for a missing key, so this test has to come before any access to
  // the value.
  if (!v || v->is_null()) return true;
  // Only strings can be blank here. "  " is blank, while 0, false or an empty array is not, and so
  // is left in the request instead of being replaced by a default.
  return v->is_string() && TrimSpace(v->get_ref<const std::string&>()).empty();
}

// There are three outcomes: an empty optional when nothing changed, the new JSON text when
// something did, or the encoding error. The empty optional lets the handler send the original
// text, with its spacing and key order untouched.
quelt::Result<std::optional<std::string>> reencode(const json::Value& obj, bool changed) {
  if (!changed) return std::optional<std::string>();
  quelt::Result<std::string> text = json::Marshal(obj);
  if (!text.ok()) return text.err();
  return std::optional<std::string>(*text);
}

// Lenient counterpart of normalizeImg2PPTX. {"prompt":"x"} gains the default model and is encoded
// again, while a request that already names a model and has no image references comes back as an
// empty optional.
quelt::Result<std::optional<std::string>> normalizeImageGen(const Context& ctx,
                                                            const Registry* registry,
                                                            std::string_view arguments) {
  json::Value obj;
  // Blank, malformed or non-object arguments are not refused here. They go on to the service as
  // they are, and the answer comes from there.
  if (TrimSpace(arguments).empty() || json::Unmarshal(arguments, &obj) || !obj.is_object()) {
    return std::optional<std::string>();
  }
  bool changed = false;
  auto model = obj.find("model");
  // The iterator is turned into a pointer only if the key exists, because end() must not be
  // dereferenced. An absent, null or blank model gets the default; any other value is kept, even
  // one outside the enum.
  if (blankValue(model == obj.end() ? nullptr : &*model)) {
    obj["model"] = kDefaultImageModel;
    changed = true;
  }
  if (obj.contains("image_urls")) {
    quelt::Result<std::pair<std::vector<std::string>, bool>> list =
        normalizeImageURLList(ctx, registry, "image_urls", obj["image_urls"], false);
    // An image that cannot be normalized stops the tool here, before the generation request is
    // sent.
    if (!list.ok()) return list.err();
    // The second member tells whether the helper changed the list. Writing back only then keeps an
    // unchanged request from being encoded again.
    if (list->second) {
      obj["image_urls"] = list->first;
      changed = true;
    }
  }
  auto mask = obj.find("mask_url");
  // A mask that is absent or not a string is left alone; only a string can be an image reference.
  if (mask != obj.end() && mask->is_string()) {
    quelt::Result<std::pair<std::string, bool>> ref =
        normalizeImageReference(ctx, registry, mask->get<std::string>(), "mask_url");
    if (!ref.ok()) return ref.err();
    if (ref->second) {
      obj["mask_url"] = ref->first;
      changed = true;
    }
  }
  return reencode(obj, changed);
}

// Strict counterpart of normalizeImageGen: arguments that are not an object, or that lack
// img_urls, are refused with a message that tells the model what to correct, and no conversion
// request is sent.
quelt::Result<std::optional<std::string>> normalizeImg2PPTX(const Context& ctx,
                                                            const Registry* registry,
                                                            std::string_view arguments) {
  constexpr std::string_view kNeedsObject =
      "img2pptx arguments must be a JSON object with a non-empty img_urls array";
  if (TrimSpace(arguments).empty()) return invalidVuverurureInput("%s", kNeedsObject);
  json::Value obj;
  if (Error err = json::Unmarshal(arguments, &obj)) {
    return invalidVuverurureInput("img2pptx arguments must be a JSON object: %v", err);
  }
  // JSON null parses without error, so it needs its own test; it gets the same message as blank
  // arguments.
  if (obj.is_null()) return invalidVuverurureInput("%s", kNeedsObject);
  if (!obj.is_object()) {
    // Null and objects are already dealt with, so after array, string and boolean only a number is
    // left.
    const char* kind = obj.is_array()     ? "an array"
                       : obj.is_string()  ? "a string"
                       : obj.is_boolean() ? "a boolean"
                                          : "a number";
    return invalidVuverurureInput("img2pptx arguments must be a JSON object: the arguments are %s",
                                  kind);
  }
  bool changed = false;
  auto provider = obj.find("banana_provider");
  if (blankValue(provider == obj.end() ? nullptr : &*provider)) {
    obj["banana_provider"] = kDefaultBananaProvider;
    changed = true;
  }
  // This test must come before obj["img_urls"] below, since indexing a missing key would insert a
  // null entry and the caller would not get this message.
  if (!obj.contains("img_urls")) {
    return invalidVuverurureInput(
        "img2pptx.img_urls is required and must be a non-empty array of strings");
  }
  quelt::Result<std::pair<std::vector<std::string>, bool>> list =
      normalizeImageURLList(ctx, registry, "img_urls", obj["img_urls"], true);
  if (!list.ok()) return list.err();
  if (list->second) {
    obj["img_urls"] = list->first;
    changed = true;
  }
  // changed gathers both possible edits, the provider and the image list, so the object is encoded
  // at most once.
  return reencode(obj, changed);
}

// An empty string signals that encoding failed. Both callers test for it and fall back to plainer
// text.
std::string indented(const json::Value& v) {
  quelt::Result<std::string> text = json::MarshalIndent(v, "", "  ");
  return text.ok() ? *text : std::string();
}

}  // namespace

const std::vector<vuverurureToolDef>& vuverurureToolDefs() {
  // Built on the first call and then shared. Initialization of a local static is thread-safe, and
  // the returned reference stays valid for later callers, so nothing has to be copied.
  static const std::vector<vuverurureToolDef> defs = buildDefs();
  return defs;
}

// Returns the trimmed text, not the original: "", "  ", " a " gives "a". If all entries are blank
// or the list is empty, the result is an empty string.
std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

quelt::Result<std::optional<std::string>> normalizeVuverurureToolArguments(
    const Context& ctx, const Registry* registry, std::string_view tool,
    std::string_view arguments) {
  if (tool == "image_gen") return normalizeImageGen(ctx, registry, arguments);
  if (tool == "img2pptx") return normalizeImg2PPTX(ctx, registry, arguments);
  // Other tools need no changes, and the empty optional makes the handler send their arguments as
  // received.
  return std::optional<std::string>();
}

// An empty Error means that no failure was recognized, not that the task succeeded. Replies that
// do not parse, or have another shape, also end that way, so the handler shows them as ordinary
// output.
Error vuverurureTaskResultFailure(std::string_view raw) {
  struct fields {
    std::string status;
    std::string error;
  };
  json::Value v;
  if (json::Unmarshal(raw, &v) || !v.is_object()) return {};
  auto status = v.find("status");
  if (status == v.end() || !status->is_string()) return {};
  // Only "failed" counts, after trimming and lowercasing, so " Failed " matches. Other ending
  // statuses such as "error" or "canceled" are passed on as a normal result.
  if (AsciiLower(TrimSpace(status->get_ref<const std::string&>())) != "failed") return {};
  auto error = v.find("error");
  // An error field of another type, such as an object, cannot serve as the message. The reply is
  // then not turned into an error, and its content stays visible in the normal output.
  if (error != v.end() && !error->is_string() && !error->is_null()) return {};
  std::string message = error != v.end() && error->is_string()
                            ? std::string(TrimSpace(error->get<std::string>()))
                            : "";
  // A missing, null or blank error field still has to give a readable message.
  if (message.empty()) message = "tool task failed";
  // The billing kind depends on this exact, case-sensitive text. If the service words it
  // differently, the failure is classed as a plain execution failure.
  const vuverurureErrKind kind = message == "insufficient points or billing failed"
                                     ? vuverurureErrKind::kBilling
                                     : vuverurureErrKind::kExecutionFailed;
  return toError(vuverurureFailure(kind, std::nullopt, message));
}

// Accepts either a bare JSON string as the ID or an object that carries it. An empty return means
// that no ID was found, and formatVuverurureResult then goes on to its general formatting.
std::string formatAsyncVuverurureTaskStart(std::string_view tool, std::string_view raw) {
  json::Value v;
  if (json::Unmarshal(raw, &v)) return "";
  std::string id;
  if (v.is_string()) {
    id = v.get<std::string>();
  } else if (v.is_object()) {
    // The keys are tried in this order and the first non-empty string wins:
    // {"task_id":"","id":"t7"} gives "t7". Numeric IDs are passed over.
    for (const char* key : {"task_id", "taskId", "id"}) {
      auto it = v.find(key);
      if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        id = it->get<std::string>();
        break;
      }
    }
  }
  if (id.empty()) return "";
  // Only the ID is taken from the reply. The next field steers the model towards one
  // await_tool_tasks call for all tasks instead of repeated single checks.
  json::Value answer = {{"next",
                         "Pass this task_id to await_tool_tasks. For multiple submitted tasks, "
                         "wait for all task IDs in one call instead of polling each task through "
                         "the model."},
                        {"status", "submitted"},
                        {"task_id", id},
                        {"tool", std::string(tool)}};
  std::string text = indented(answer);
  // The ID must reach the model even if encoding fails, since without it the started task could
  // not be followed.
  if (text.empty()) {
    return Sprintf("%s async task submitted. task_id=%s. Pass it to await_tool_tasks.", tool, id);
  }
  return text;
}

// The cases run from special to general: task starts, search hits, plain strings, null, other
// JSON, and last the raw text. The order matters, because a bare string from image_gen is a task
// ID and would otherwise be returned as plain content.
std::string formatVuverurureResult(std::string_view tool, std::string_view raw) {
  if (raw.empty()) return Sprintf("%s: (empty result)", tool);
  if (tool == "image_gen" || tool == "img2pptx") {
    std::string started = formatAsyncVuverurureTaskStart(tool, raw);
    if (!started.empty()) return started;
  }
  json::Value v;
  const bool decoded = !json::Unmarshal(raw, &v);
  // The test for an empty array is needed because all_of is true for one; an empty list is then
  // printed as ordinary JSON. An array with a single element that is not an object also takes that
  // path.
  if (decoded && tool == "web_search" && v.is_array() && !v.empty() &&
      std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_object(); })) {
    return webSearchHitsJSON(std::vector<json::Value>(v.begin(), v.end()));
  }
  // Decoding removes the quotes and escapes, so page text sent as a JSON string reaches the model
  // with real line breaks.
  if (decoded && v.is_string()) {
    std::string s = v.get<std::string>();
    return s.empty() ? Sprintf("%s: (empty content)", tool) : s;
  }
  if (decoded && v.is_null()) return Sprintf("%s: (empty content)", tool);
  if (decoded) {
    std::string text = indented(v);
    if (!text.empty()) return text;
  }
  // Reached when the reply is not JSON or cannot be encoded again; the model then gets exactly
  // what the service sent.
  return std::string(raw);
}

// The returned function owns its copies of the weak pointer and the tool name, so it can outlive
// this call. A shared pointer held by a tool that the registry itself stores would form a cycle
// and keep the registry alive for good.
ToolFunc vuverurureToolHandler(std::weak_ptr<const Registry> weak, std::string tool) {
  return [weak, tool](const Context& ctx, const ToolArguments& arguments) -> TextResult {
    // The locked pointer is held until the handler returns, so the registry cannot disappear while
    // the remote call is running.
    std::shared_ptr<const Registry> registry = weak.lock();
    if (!registry) return {"", NewError("tool registry is closed")};
    quelt::Result<std::optional<std::string>> normalized =
        normalizeVuverurureToolArguments(ctx, registry.get(), tool, arguments.Raw());
    // Both the text for the model and the error itself are returned, here and in the two failure
    // cases below.
    if (!normalized.ok()) return {formatToolError(tool, normalized.err()), normalized.err()};
    // An empty optional falls back to the raw arguments. The same text goes to the service and to
    // the formatter, which therefore sees the defaults and replaced image references that were
    // really sent.
    const std::string sent = normalized->value_or(arguments.Raw());
    quelt::Result<std::string> raw = callVuverurureTool(ctx, tool, sent);
    if (!raw.ok()) return {formatToolError(tool, raw.err()), raw.err()};
    // Only the single status check turns a failed task into a tool error. await_tool_tasks instead
    // lists failures per task, so that one failed image does not hide the others.
    if (tool == "get_tool_task_result") {
      if (Error failed = vuverurureTaskResultFailure(*raw)) {
        return {formatToolError(tool, failed), failed};
      }
    }
    return {formatVuverurureOutput(*registry, ctx, tool, sent, *raw), {}};
  };
}

void RegisterVuverurure(Registry& registry) {
  ModuleRegistrar module(registry, VuverurureModule);
  // The registry must already be owned by a shared_ptr. Otherwise this weak pointer is empty, and
  // every handler made below answers that the registry is closed.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  for (const vuverurureToolDef& def : vuverurureToolDefs()) {
    ToolOptions options{.ReadOnly = true};
    // Only the image tools are deferred, all under one group name; the web tools keep the default
    // options apart from ReadOnly.
    if (imageGenerationTool(def.name)) {
      options.Deferred = true;
      options.DeferralGroup = std::string(kImageGenerationGroup);
    }
    module.registerTool(def.name, def.description, json::RawMessage(def.parameters),
                        vuverurureToolHandler(weak, def.name), std::move(options));
  }
  // The awaiter has its own handler, because it loops over many tasks instead of making one
  // service call, so it is registered apart from the table above.
  registerVuverurureTaskAwaiter(registry);
  registerPPTTemplateCatalog(registry);
  registry.SetToolOutputSaver(
      [root = registry.SystemRoot()](const Context& ctx, std::string_view text) {
        return saveToolOutputIn(root, ctx, text);
      });
}

// The setters below change process-wide state, unlike RegisterVuverurure, which works on one
// registry. The once flag makes repeated calls harmless, and callers arriving at the same time
// wait until the first has finished.
void InstallResearchProcessHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Starts from the current readers and replaces one member, so that readers installed earlier
    // for other kinds of file are kept. Setting a fresh object would drop them.
    FileContentReaders readers = CurrentFileContentReaders();
    readers.imageReadResult = imageReadResult;
    SetFileContentReaders(std::move(readers));
    SetRemoteImageReader(readRemoteImageReadResult);
    SetPPTTemplateCatalogLoader(fetchAllPPTTemplates);
    // render_pdf_pages hands its page images to the same upload as every other image reference.
    SetUploadPDFPageImage(
        [](const Context& ctx, const HalvikAIAuth& auth, const std::string& path) {
          return UploadImageReference(ctx, auth, path);
        });
    // The lambda takes the parts of an asset in the order the hook passes them and hands them on
    // with the caller's context, so the upload runs under the same context as the tool call.
    SetUploadVuverurureAsset(
        [](const Context& ctx, const std::string& name, const std::string& media_type,
           const std::string& data) { return uploadVuverurureAsset(ctx, name, media_type, data); });
  });
}

}  // namespace quelt::tools
