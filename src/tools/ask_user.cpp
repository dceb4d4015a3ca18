/*
 * Puts multiple-choice questions to the user and turns the answers into a tool result of text and
 * image parts. A call runs through askUserHandler: decoding, the unattended check, planning
 * checks, catalog resolution, validation, then the callback held by the registry.
 * AskUserAnswerResult formats the answers and attaches the images of the chosen options. Answers
 * are matched by question text and option label, so these strings must stay the same between
 * asking and formatting. The image reader is replaceable process-wide state behind a mutex.
 */
#include "tools/ask_user.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "tools/ask_user_catalog.h"
#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/remote_image.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// The initializer on the member lets the const key below be defined without one of its own; the
// member's value is not read, since only the key's address matters.
struct askUserUnattendedKey {
  char tag = 0;
};
const askUserUnattendedKey kAskUserUnattendedKey;

constexpr std::string_view kAskUserDescription =
    "Ask the user 1-4 multiple-choice questions to clarify ambiguity, gather a preference, choose "
    "scope, or decide between meaningful approaches before proceeding. Field descriptions say how "
    "to allow several answers, show image choices or PPT templates as a gallery, and restrict "
    "free-form answers. Do not use ask_user to ask whether a tool action is permitted or to "
    "confirm a risky command; execute the tool call and let the separate tool approval flow "
    "request authorization.";

constexpr std::string_view kUnattendedText =
    "This is an unattended automated run: nobody will answer ask_user. Do not ask again. Proceed "
    "with sensible defaults, briefly state the assumption you made, and continue the task to "
    "completion.";
// Used instead of kNoUserText while planning: there the model must leave the decision open,
// whereas the general text tells it to go on with an assumption.
constexpr std::string_view kNoUserPlanningText =
    "No interactive user is available. Keep this material planning decision unresolved and "
    "explain the question in your reply. Do not treat a default option as an answer or "
    "implementation approval.";
constexpr std::string_view kNoUserText =
    "No interactive user is available in this run (for example a headless or automated session), "
    "so ask_user cannot be answered. Proceed using your best judgment and briefly state the "
    "assumption you made.";

// Used both in the schema and in validateAskUserQuestions, so the limit the model is told and the
// limit enforced change together.
constexpr size_t kMaxQuestions = 4;
constexpr size_t kMaxListOptions = 20;
// The schema gives this as maxItems for every question, whatever its display; the lower list limit
// is enforced in validateAskUserQuestion.
constexpr size_t kMaxGalleryOptions = 1002;

struct askUserArgs {
  std::vector<protocol::AskUserQuestion> Questions;
};
QUELT_JSON_RECORD(askUserArgs, (Questions, "questions"));

// The line naming a selected template, keys in this order.
struct selectedTemplate {
  std::string ImageURL;
  std::string TemplateID;
};
QUELT_JSON_RECORD(selectedTemplate, (ImageURL, "image_url"), (TemplateID, "template_id"));

json::Value schemaString(std::string_view description) {
  return json::Value{{"type", "string"}, {"description", description}};
}

json::Value schemaBoolean(std::string_view description) {
  return json::Value{{"type", "boolean"}, {"description", description}};
}

// Builds the schema from the inside out: option is nested in question, and question in the
// top-level object. Lists of plain strings are spelled with array(...) so that they cannot be
// taken for key and value pairs.
json::RawMessage buildAskUserSchema() {
  json::Value option = {
      {"type", "object"},
      {"required", json::Value::array({"label"})},
      {"properties",
       {
           {"label", schemaString("Concise choice text (1-5 words) the user selects.")},
           {"description",
            schemaString("One short sentence on what this choice means or its trade-off.")},
           {"image_url",
            schemaString("Optional full-size HTTP(S) image shown in the choice and its enlarged "
                         "preview. Use a real URL from a tool or the user, not Markdown or a "
                         "local file path. Label and description stay meaningful if the image "
                         "cannot load.")},
           {"thumbnail_url",
            schemaString("Optional HTTP(S) thumbnail for image_url; the full image serves the "
                         "enlarged preview and stands in when the thumbnail fails. Requires "
                         "image_url.")},
       }},
  };
  json::Value question = {
      {"type", "object"},
      {"required", json::Value::array({"question"})},
      {"properties",
       {
           {"question",
            schemaString("The complete question, phrased clearly and ending with '?'.")},
           {"header", schemaString("A very short label (<=12 chars) shown as a chip, e.g. "
                                   "\"方向\", \"库\", \"方案\".")},
           {"allow_other",
            schemaBoolean("Whether the UI adds a free-form \"Other\" answer. Defaults to true. "
                          "Set false when the user must choose from the listed options. With "
                          "multi_select=true, Other can be combined with listed options.")},
           {"multi_select",
            schemaBoolean("Let the user select several options, then confirm explicitly before "
                          "advancing. Defaults to false (single-select). Set true whenever more "
                          "than one answer is allowed; saying 'select multiple' in the question "
                          "text alone does not enable it. Answers come back as a JSON array of "
                          "selected labels and optional Other text in the existing string "
                          "answer.")},
           {"display",
            {{"type", "string"},
             {"enum", json::Value::array({"list", "gallery"})},
             {"description",
              "Use gallery for visual choices such as PPT templates or design variants. Defaults "
              "to gallery when any option has image_url, otherwise list. Gallery selection "
              "requires confirmation before advancing."}}},
           {"option_source",
            {{"type", "string"},
             {"enum", json::Value::array({"ppt_templates"})},
             {"description",
              "Use ppt_templates to browse the complete official and personal catalog. Quelt "
              "fetches and paginates the gallery directly; do not curate only a few templates "
              "or copy their URLs. Given options are text-only alternatives appended after the "
              "catalog."}}},
           {"options",
            {{"type", "array"},
             {"maxItems", kMaxGalleryOptions},
             {"items", option},
             {"description",
              "2-20 choices for a list, up to 1002 for a gallery. With "
              "option_source=ppt_templates omit options or give up to two text-only choices "
              "(for example no template / my reference image). Do NOT add a free-form Other "
              "choice; the UI adds it. Put a recommended choice first."}}},
       }},
  };
  json::Value schema = {
      {"type", "object"},
      {"required", json::Value::array({"questions"})},
      {"properties",
       {{"questions",
         {{"type", "array"},
          {"minItems", 1},
          {"maxItems", kMaxQuestions},
          {"items", question},
          {"description", "1-4 multiple-choice questions to ask the user."}}}}},
  };
  quelt::Result<std::string> text = json::Marshal(schema);
  // If the schema cannot be serialized, an empty object takes its place, so the tool still
  // registers but without any description of its arguments.
  return json::RawMessage(text.ok() ? std::move(text).value() : std::string("{}"));
}

// An http or https URL with a host and without user information, free of white space.
bool validImageURL(std::string_view raw) {
  if (raw.find_first_of("\r\n\t ") != std::string_view::npos) return false;
  quelt::Result<url::URL> parsed = url::Parse(raw);
  if (!parsed.ok()) return false;
  const url::URL& u = parsed.value();
  // Lowercased so that a scheme written as HTTPS passes the comparison too.
  const std::string scheme = ToLower(u.Scheme);
  if (scheme != "http" && scheme != "https") return false;
  return !u.Hostname().empty() && !u.User.has_value();
}

// The labels an answer selects: for a multi-select question whose answer is a JSON array of
// texts, its elements; otherwise the answer itself.
std::vector<std::string> selectedLabels(const protocol::AskUserQuestion& q,
                                        const std::string& answer, bool* parsed_array) {
  *parsed_array = false;
  // For a multi-select question, the answer ["A","B"] gives the labels A and B and sets
  // parsed_array. A plain A is not a JSON array, so it comes back as the single label A with
  // parsed_array false. A single-select answer is never decoded, so a label that looks like JSON
  // keeps its literal meaning.
  if (q.MultiSelect) {
    std::vector<std::string> labels;
    // Unmarshal yields a true value on failure, so the negation is the success case. On failure
    // the local list is dropped and the whole answer is used below.
    if (!json::Unmarshal(answer, &labels)) {
      *parsed_array = true;
      return labels;
    }
  }
  return {answer};
}

// The comparison is exact, without trimming or case folding, so free-form text that equals no
// option label selects no option.
bool contains(const std::vector<std::string>& labels, const std::string& label) {
  for (const auto& l : labels) {
    if (l == label) return true;
  }
  return false;
}

// A function-local static is created on first use, so a reader may be set from another file's
// static initialization without depending on the order of it.
std::mutex& imageReaderMu() {
  static std::mutex mu;
  return mu;
}

// Hold imageReaderMu while using the returned reference; SetRemoteImageReader and
// CurrentRemoteImageReader both do.
RemoteImageReader& imageReaderSlot() {
  static RemoteImageReader reader = readRemoteImageResult;
  return reader;
}

TypedResult askUserHandler(const Context& ctx, const ToolArguments& arguments,
                           const std::shared_ptr<const Registry>& registry) {
  askUserArgs args;
  // Decoding comes first, so malformed arguments are an error even in an unattended run.
  if (Error err = arguments.Decode(&args)) return {{}, Errorf("parse args: %w", err)};
  // Tested before the callback is looked up, so an unattended run asks nobody even when a front
  // end is installed, and planning mode does not change the reply.
  if (IsAskUserUnattended(ctx)) return {Result{.Text = std::string(kUnattendedText)}, {}};

  const bool planning = IsPlanning(ctx);
  if (planning) {
    if (Error err = validatePlanningQuestions(args.Questions)) return {{}, err};
  }
  // A registry that is already gone is treated like one without a callback: ask stays empty and
  // the call ends in a no-user text, unless an earlier check fails.
  AskUserFunc ask = registry ? registry->AskUserFn() : AskUserFunc();
  // Runs before validation because a question with option_source may come with no options, while
  // validateAskUserQuestion demands at least two. The last argument tells whether there is a
  // callback to ask.
  if (Error err = resolveAskUserCatalogs(ctx, args.Questions, static_cast<bool>(ask))) {
    return {{}, err};
  }
  // Without a callback the general validation is skipped, so outside planning even an empty
  // question list gets the no-user text rather than an error about its form.
  if (!ask) {
    return {Result{.Text = std::string(planning ? kNoUserPlanningText : kNoUserText)}, {}};
  }
  if (Error err = validateAskUserQuestions(args.Questions)) return {{}, err};
  quelt::Result<AskUserAnswers> answers = ask(ctx, args.Questions);
  if (answers.ok()) return AskUserAnswerResult(ctx, args.Questions, answers.value());
  // Cancellation is looked at before the other failures, so a stopped run ends with the context's
  // error and is not reported to the model as a user who did not answer.
  if (Error err = ctx.Err()) return {{}, err};
  // While planning, a missing answer must not turn into an assumption, so it is an error here;
  // otherwise the model gets a normal result telling it to proceed.
  if (planning) return {{}, Errorf("planning question remains unanswered: %w", answers.err())};
  return {Result{.Text = Sprintf("The user did not answer (%v). Proceed using your best judgment "
                                 "and briefly state the assumption you made.",
                                 answers.err())},
          {}};
}

}  // namespace

Context WithAskUserUnattended(const Context& ctx) {
  return WithValue(ctx, &kAskUserUnattendedKey, true);
}

// A context without the key gives a null pointer, which counts as attended.
bool IsAskUserUnattended(const Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&kAskUserUnattendedKey);
  return v && *v;
}

// Built once on the first call; the returned reference stays valid because the object is static.
const json::RawMessage& askUserSchema() {
  static const json::RawMessage schema = buildAskUserSchema();
  return schema;
}

// The registry must already be owned by a shared_ptr. Otherwise weak_from_this gives an empty
// reference, lock() returns null on each call, and the tool behaves as if no user were there.
void RegisterAskUser(Registry& registry) {
  // The handler reads the callback at call time, so a front end installed later is seen; a weak
  // reference keeps the table from owning its registry.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  registry.Module(CoreModule)
      .RegisterReadOnly("ask_user", std::string(kAskUserDescription), askUserSchema(),
                        AdaptTypedTool([weak](const Context& ctx, const ToolArguments& arguments) {
                          return askUserHandler(ctx, arguments, weak.lock());
                        }));
}

// One option with an image is enough; validateAskUserQuestion uses this to pick the gallery limit
// when display is empty.
bool askUserHasImages(const protocol::AskUserQuestion& question) {
  for (const auto& opt : question.Options) {
    if (!opt.ImageURL.empty()) return true;
  }
  return false;
}

// The number is 1-based and serves only the error messages. Checks stop at the first failure, so
// the model is told of one problem at a time.
Error validateAskUserQuestion(size_t number, const protocol::AskUserQuestion& q) {
  if (!q.Display.empty() && q.Display != "list" && q.Display != "gallery") {
    return Errorf("question %d display must be list or gallery", number);
  }
  if (TrimSpace(q.Question).empty()) return Errorf("question %d has empty text", number);
  // An explicit display wins over the images. With 25 options, an empty display and no image, the
  // question is a list and fails the limit of 20; one image_url makes it a gallery and the count
  // passes. With display "list" the same 25 options fail even with images.
  const bool gallery = q.Display == "gallery" || (q.Display.empty() && askUserHasImages(q));
  const size_t limit = gallery ? kMaxGalleryOptions : kMaxListOptions;
  if (q.Options.size() < 2 || q.Options.size() > limit) {
    return Errorf("question %d must have %d-%d options, got %d", number, 2, limit,
                  q.Options.size());
  }
  for (size_t j = 0; j < q.Options.size(); ++j) {
    const protocol::AskUserOption& opt = q.Options[j];
    if (TrimSpace(opt.Label).empty()) {
      return Errorf("question %d option %d has an empty label", number, j + 1);
    }
    if (!opt.ThumbnailURL.empty() && opt.ImageURL.empty()) {
      return Errorf("question %d option %d thumbnail_url requires image_url", number, j + 1);
    }
    // Both URLs go through the same check, and the key is carried along so that the error names
    // the right field. Empty values pass because both fields are optional.
    for (auto [key, value] :
         {std::pair<std::string_view, const std::string*>{"image_url", &opt.ImageURL},
          {"thumbnail_url", &opt.ThumbnailURL}}) {
      if (!value->empty() && !validImageURL(*value)) {
        return Errorf("question %d option %d %s must be an HTTP(S) image URL without credentials",
                      number, j + 1, key);
      }
    }
  }
  return {};
}

// Needs the question list as it will be shown, so the handler calls it after the catalogs are
// resolved and right before asking.
Error validateAskUserQuestions(const std::vector<protocol::AskUserQuestion>& questions) {
  if (questions.empty()) return NewError("ask_user requires at least one question");
  if (questions.size() > kMaxQuestions) {
    return Errorf("ask_user allows at most %d questions, got %d", kMaxQuestions, questions.size());
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    if (Error err = validateAskUserQuestion(i + 1, questions[i])) return err;
  }
  return {};
}

std::string FormatAskUserAnswers(const std::vector<protocol::AskUserQuestion>& questions,
                                 const AskUserAnswers& answers) {
  std::string out = "The user answered your question(s):\n";
  for (const protocol::AskUserQuestion& q : questions) {
    // The lookup uses the exact question text, so a question whose text was changed after asking
    // would be shown as unanswered.
    auto it = answers.find(q.Question);
    const std::string raw = it == answers.end() ? std::string() : it->second;
    std::string shown = TrimSpace(raw).empty() ? std::string("(no answer)") : raw;
    bool parsed_array = false;
    std::vector<std::string> labels = selectedLabels(q, raw, &parsed_array);
    // An empty selection arrives as the text [], which is not blank and would otherwise be printed
    // as it stands. A filled array is shown in its raw JSON form.
    if (parsed_array && labels.empty()) shown = "(no answer)";
    out += Sprintf("- %q → %s\n", q.Question, shown);
    for (const protocol::AskUserOption& opt : q.Options) {
      // Only options with a TemplateID add a line, so the model gets the id and image URL that the
      // label alone does not tell it. In a multi-select answer each chosen template gets its own
      // line.
      if (opt.TemplateID.empty() || !contains(labels, opt.Label)) continue;
      quelt::Result<std::string> line =
          json::Marshal(selectedTemplate{.ImageURL = opt.ImageURL, .TemplateID = opt.TemplateID});
      // If the line cannot be serialized it is left out; the answer itself is already in the
      // output.
      if (line.ok()) out += Sprintf("Selected PPT template: %s\n", line.value());
    }
  }
  out += "Continue with these answers in mind.";
  return out;
}

TypedResult AskUserAnswerResult(const Context& ctx,
                                const std::vector<protocol::AskUserQuestion>& questions,
                                const AskUserAnswers& answers) {
  Result result;
  result.Text = FormatAskUserAnswers(questions, answers);
  // The text is repeated as the first content part, and later notices are added to both places, so
  // Text and the text parts keep saying the same.
  result.ContentParts.push_back({.Type = "text", .Text = result.Text});

  // Taken once as a copy, so all images of this result go through the same reader even if another
  // one is set meanwhile.
  RemoteImageReader read = CurrentRemoteImageReader();
  std::set<std::string, std::less<>> fetched;
  for (const protocol::AskUserQuestion& q : questions) {
    auto it = answers.find(q.Question);
    const std::string raw = it == answers.end() ? std::string() : it->second;
    bool parsed_array = false;
    const std::vector<std::string> labels = selectedLabels(q, raw, &parsed_array);
    for (const protocol::AskUserOption& opt : q.Options) {
      if (opt.ImageURL.empty() || !contains(labels, opt.Label)) continue;
      // The URL is recorded before the read, so an image shared by several chosen options is
      // fetched once, and a failed one is neither retried nor reported twice.
      if (!fetched.insert(opt.ImageURL).second) continue;
      // Checked before each read so that a cancelled run starts no further fetch; the parts
      // gathered so far are returned along with the error.
      if (Error err = ctx.Err()) return {std::move(result), err};
      quelt::Result<Result> image = read(ctx, opt.ImageURL);
      // Checked again because a cancellation during the read may look like a failed image, which
      // would otherwise become a notice and let the loop go on.
      if (Error err = ctx.Err()) return {std::move(result), err};
      // A failed image does not fail the call: the user's choice still counts, and the notice
      // tells the model that it has not seen the picture.
      if (!image.ok()) {
        std::string notice = Sprintf(
            "\nSelected image %q could not be attached: %v. The selection is saved, but its "
            "pixels have not been viewed; use read_file on its image URL before writing image "
            "prompts.",
            opt.Label, image.err());
        // Text copies the notice before the next statement moves it away, so these two must keep
        // their order.
        result.Text += notice;
        result.ContentParts.push_back({.Type = "text", .Text = std::move(notice)});
        continue;
      }
      // Only the content parts are taken over; any Text in the reader's result is not passed on.
      for (auto& part : image.value().ContentParts) result.ContentParts.push_back(part);
    }
  }
  return {std::move(result), {}};
}

// The default reader. It returns a result with one content part and empty Text, and hands a read
// error to the caller, which turns it into a notice.
quelt::Result<Result> readRemoteImageResult(const Context& ctx, std::string_view image_url) {
  QUELT_ASSIGN_OR_RETURN(RemoteImage image, readRemoteImage(ctx, image_url));
  Result out;
  out.ContentParts.push_back(std::move(image.Part));
  return out;
}

// An empty reader restores the default, so the slot always holds something callable. The previous
// reader is returned so that a caller can put it back later.
RemoteImageReader SetRemoteImageReader(RemoteImageReader reader) {
  if (!reader) reader = readRemoteImageResult;
  std::lock_guard lock(imageReaderMu());
  return std::exchange(imageReaderSlot(), std::move(reader));
}

// Returns a copy, so the lock is released before the reader runs and a slow fetch does not block
// SetRemoteImageReader.
RemoteImageReader CurrentRemoteImageReader() {
  std::lock_guard lock(imageReaderMu());
  return imageReaderSlot();
}

}  // namespace quelt::tools
