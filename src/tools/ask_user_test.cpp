/*
 * Runs the ask_user tool through a registry and calls its answer formatting directly, with an HTTP
 * server on the loopback behind the pictures and the template catalog. The AskUserTest fixture
 * swaps the process-wide image reader and catalog loader for ones that read from that server, so
 * its request log shows what was really fetched. AttendedRegistry plays the user: it gives
 * prepared answers and records the questions that got as far as the callback. Options, Question
 * and Args build the JSON arguments from the inside out, and most checks compare the text for the
 * model word for word.
 */
#include "tools/ask_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "net/http_client.h"
#include "testutil/http_test_server.h"
#include "tools/ask_user_catalog.h"
#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using protocol::AskUserOption;
using protocol::AskUserQuestion;
using testing::NewTestRegistry;
using testutil::ResponseScript;

// Reads an image from the loopback server: a 2xx body becomes an image part with a data URL.
quelt::Result<Result> loopbackImageReader(const Context& ctx, std::string_view image_url) {
  net::ClientOptions options;
  // Without a proxy the request goes straight to the loopback server, whatever proxy settings the
  // machine has.
  options.proxy.mode = net::ProxyOptions::Mode::kNone;
  auto client = net::NewHTTPClient(options);
  net::HTTPRequest req;
  req.url = std::string(image_url);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp.ok()) return resp.err();
  // Integer division keeps the hundreds digit: 204 gives 2 and passes, 404 gives 4 and fails. The
  // error text matters, because SelectedImagesAreAttachedOnce expects it inside the notice to the
  // model.
  if (resp.value()->status / 100 != 2) {
    return Errorf("image request returned HTTP %d", resp.value()->status);
  }
  auto body = resp.value()->ReadAll(ctx);
  if (!body.ok()) return body.err();
  Result out;
  // The media type is fixed and the body is not inspected, so a test can serve a plain word such
  // as PNG-A as its picture.
  out.ContentParts.push_back(
      {.Type = "image_url",
       .ImageURL = provider::ImageURL{.URL = "data:image/png;base64," +
                                             base64::StdEncoding.EncodeToString(body.value())}});
  return out;
}

// The catalog as the loopback server lists it at /ppt_templates.
PPTTemplateCatalogLoader loopbackCatalogLoader(std::string base) {
  // The base URL is captured by value because the loader stays installed long after this call has
  // returned.
  return [base](const Context& ctx) -> quelt::Result<std::vector<PPTTemplate>> {
    net::ClientOptions options;
    options.proxy.mode = net::ProxyOptions::Mode::kNone;
    auto client = net::NewHTTPClient(options);
    net::HTTPRequest req;
    req.url = base + "/ppt_templates";
    auto resp = client->Do(ctx, std::move(req));
    if (!resp.ok()) return resp.err();
    // CatalogFailures expects this text behind the tool's own "load PPT template gallery" prefix.
    if (resp.value()->status != 200) {
      return Errorf("template list returned HTTP %d", resp.value()->status);
    }
    auto body = resp.value()->ReadAll(ctx);
    if (!body.ok()) return body.err();
    std::vector<PPTTemplate> templates;
    if (Error err = json::Unmarshal(body.value(), &templates)) return err;
    return templates;
  };
}

// Installs the loopback image reader and catalog loader for one test and restores the defaults.
class AskUserTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without a server; TearDown still
  // runs.
  void SetUp() override {
    auto s = testutil::NewHTTPTestServer();
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    SetRemoteImageReader(loopbackImageReader);
    SetPPTTemplateCatalogLoader(loopbackCatalogLoader(server_->URL()));
  }
  // Both hooks belong to the process, not to the fixture, so they must be reset or a later test
  // would inherit a loader that points at a stopped server. The reset comes before server_ is
  // destroyed.
  void TearDown() override {
    SetRemoteImageReader({});
    SetPPTTemplateCatalogLoader({});
  }

  size_t RequestsTo(std::string_view path) const {
    size_t n = 0;
    // The comparison adds 0 or 1. The path must match in full, so /img/t1.png does not count as
    // /img.
    for (const auto& r : server_->Requests()) n += r.path == path;
    return n;
  }

  // A registry with ask_user and a callback that records the questions and gives `answers`.
  std::shared_ptr<Registry> AttendedRegistry(AskUserAnswers answers = {}, Error failure = Error()) {
    auto r = NewTestRegistry();
    RegisterAskUser(*r);
    // The callback holds a pointer to the fixture, so the registry must not be used after the test
    // ends. Answers and failure are copied in, and every call on this registry gets the same ones.
    r->SetAskUserFn(
        [this, answers, failure](
            const Context&,
            const std::vector<AskUserQuestion>& questions) -> quelt::Result<AskUserAnswers> {
          std::lock_guard lock(mu_);
          // Recorded before the failure is looked at, so a call that fails still counts as asked.
          asked_.push_back(questions);
          if (failure) return failure;
          return answers;
        });
    return r;
  }

  // Gives a copy taken under the lock; bind it to a value before keeping references to its
  // elements.
  std::vector<std::vector<AskUserQuestion>> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::unique_ptr<testutil::HTTPTestServer> server_;
  std::mutex mu_;
  std::vector<std::vector<AskUserQuestion>> asked_;
};

// n list options labelled o1, o2, ...
std::string Options(int n, std::string_view extra = "") {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    // The extra text is spliced in after the label inside every object, so it has to begin with a
    // comma. Options(2) gives [{"label":"o1"},{"label":"o2"}].
    out += Sprintf(R"({"label":"o%d"%s})", i, extra);
  }
  return out + "]";
}

std::string Question(std::string_view text, std::string_view rest = "") {
  // The question text is quoted here, while the rest is raw JSON that follows the options and must
  // start with its own comma, as in ,"display":"grid".
  return Sprintf(R"({"question":%q,"options":%s%s})", text, Options(2), rest);
}

std::string Args(const std::vector<std::string>& questions) {
  std::string out = R"({"questions":[)";
  // The separator precedes every question but the first. Args({}) gives an empty questions array,
  // which is how the tests send a call without questions.
  for (size_t i = 0; i < questions.size(); ++i) out += (i ? "," : "") + questions[i];
  return out + "]}";
}

// Each case is one call that must fail with exactly the given text. The checks after the loop show
// that validation comes before both the callback and the catalog request.
TEST_F(AskUserTest, RejectsInvalidQuestionsBeforeAskingAnyone) {
  const std::string q = Question("Which?");
  // The error leaves out the [tool_error] line, which the loop adds. Several cases pin down a
  // boundary: 21 options are too many for an explicit list even when they carry images, a URL with
  // a raw space or an empty host is refused, and a bad question behind good ones is still found,
  // with its place in the whole list where the message has a number.
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {Args({}), "ask_user requires at least one question"},
      {Args({q, q, q, q, q}), "ask_user allows at most 4 questions, got 5"},
      {Args({R"({"question":"Which?","options":)" + Options(21) + "}"}),
       "question 1 must have 2-20 options, got 21"},
      {Args({R"({"question":"Which?","display":"list","options":)" +
             Options(21, R"(,"image_url":"https://img.example/a.png")") + "}"}),
       "question 1 must have 2-20 options, got 21"},
      {Args({R"({"question":"Which?","options":[{"label":"only"}]})"}),
       "question 1 must have 2-20 options, got 1"},
      {Args({q, q, Question("  ")}), "question 3 has empty text"},
      {Args({Question("Which?", R"(,"display":"grid")")}),
       "question 1 display must be list or gallery"},
      {Args({R"({"question":"Which?","options":[{"label":"a"},{"label":" "}]})"}),
       "question 1 option 2 has an empty label"},
      {Args(
           {R"({"question":"Which?","options":[{"label":"a","thumbnail_url":"https://x/t.png"},{"label":"b"}]})"}),
       "question 1 option 1 thumbnail_url requires image_url"},
      {Args(
           {R"({"question":"Which?","options":[{"label":"a","image_url":"https://user:pw@x/a.png"},{"label":"b"}]})"}),
       "question 1 option 1 image_url must be an HTTP(S) image URL without credentials"},
      {Args(
           {R"({"question":"Which?","options":[{"label":"a","image_url":"https://x/a b.png"},{"label":"b"}]})"}),
       "question 1 option 1 image_url must be an HTTP(S) image URL without credentials"},
      {Args(
           {R"({"question":"Which?","options":[{"label":"a","image_url":"file:///tmp/a.png"},{"label":"b"}]})"}),
       "question 1 option 1 image_url must be an HTTP(S) image URL without credentials"},
      {Args(
           {R"({"question":"Which?","options":[{"label":"a","image_url":"https://x/a.png","thumbnail_url":"https:///t.png"},{"label":"b"}]})"}),
       "question 1 option 1 thumbnail_url must be an HTTP(S) image URL without credentials"},
      {Args({q, R"({"question":"Deck?","option_source":"slides"})"}),
       R"(unsupported option_source "slides")"},
      {Args({R"({"question":" ","option_source":"ppt_templates"})"}),
       "catalog question has empty text"},
      {Args({R"({"question":"Deck?","option_source":"ppt_templates","display":"list"})"}),
       "ppt_templates requires gallery display"},
      {Args({R"({"question":"Deck?","option_source":"ppt_templates","options":)" + Options(3) +
             "}"}),
       "ppt_templates accepts at most two text-only alternatives; omit template choices"},
      {Args(
           {R"({"question":"Deck?","option_source":"ppt_templates","options":[{"label":"a"},{"label":"a"}]})"}),
       "ppt_templates alternatives must have unique nonempty labels and no images or template "
       "IDs"},
      {Args(
           {R"({"question":"Deck?","option_source":"ppt_templates","options":[{"label":"a","template_id":"t1"}]})"}),
       "ppt_templates alternatives must have unique nonempty labels and no images or template "
       "IDs"},
      {"[1]", "parse args: " + ToolArguments::ErrNotObject.Message()},
  };
  // One registry serves all cases, so a single question that slipped through would show up in the
  // final check.
  auto r = AttendedRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TextResult got = r->Execute(Background(), "ask_user", c.args);
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.text, "[tool_error]\n" + c.error);
  }
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(RequestsTo("/ppt_templates"), 0u);
}

// Covers the wide limit from both sides: 1002 options pass and 1003 fail, where a plain list stops
// at 20. A scheme in capitals, a port in the URL and a template_id sent by the caller are accepted
// too.
TEST_F(AskUserTest, AcceptsGalleriesAndCapitalSchemes) {
  const std::vector<std::string> accepted = {
      // A gallery allows up to 1002 options; so does a question whose options carry images.
      Args({R"({"question":"Which?","display":"gallery","options":)" + Options(1002) + "}"}),
      Args({R"({"question":"Which?","options":)" +
            Options(1002, R"(,"image_url":"https://img.example/a.png")") + "}"}),
      Args(
          {R"({"question":"Which?","options":[{"label":"a","image_url":"HTTPS://img.example/a.png","thumbnail_url":"http://img.example:8080/t.png"},{"label":"b"}]})"}),
      Args({R"({"question":"Which?","options":[{"label":"a","template_id":"t9"},{"label":"b"}]})"}),
  };
  auto r = AttendedRegistry();
  for (const std::string& args : accepted) {
    // The trace is cut because 1002 options would flood a failure message.
    SCOPED_TRACE(args.substr(0, 200));
    TextResult got = r->Execute(Background(), "ask_user", args);
    EXPECT_FALSE(got.err) << got.text;
    // The callback gives no answers at all, and that is still a success: the text opens as usual
    // and the question is listed as unanswered. Only the opening is compared here.
    EXPECT_TRUE(got.text.starts_with("The user answered your question(s):\n")) << got.text;
  }
  // The success text alone would not show that someone was asked; one recorded call per argument
  // string does.
  EXPECT_EQ(Asked().size(), accepted.size());
  const std::string too_many =
      Args({R"({"question":"Which?","display":"gallery","options":)" + Options(1003) + "}"});
  EXPECT_EQ(r->Execute(Background(), "ask_user", too_many).text,
            "[tool_error]\nquestion 1 must have 2-1002 options, got 1003");
}

// A run can lack a user in two ways, and each has its own wording for the model. Both give a
// normal result instead of an error, so the model carries on.
TEST_F(AskUserTest, NobodyToAnswer) {
  const std::string catalog = Args({R"({"question":"Deck?","option_source":"ppt_templates"})"});
  {
    // Without a callback: no catalog is loaded and the model proceeds on its own.
    auto r = NewTestRegistry();
    RegisterAskUser(*r);
    TextResult got = r->Execute(Background(), "ask_user", catalog);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.text,
              "No interactive user is available in this run (for example a headless or automated "
              "session), so ask_user cannot be answered. Proceed using your best judgment and "
              "briefly state the assumption you made.");
    // In plan mode the model must not pick an answer itself, so the text tells it to leave the
    // decision open rather than use its best judgment.
    got = r->Execute(WithPlanning(Background()), "ask_user", Args({Question("Which?")}));
    EXPECT_EQ(got.text,
              "No interactive user is available. Keep this material planning decision "
              "unresolved and explain the question in your reply. Do not treat a default option "
              "as an answer or implementation approval.");
    EXPECT_EQ(RequestsTo("/ppt_templates"), 0u);
  }
  {
    // Unattended: nothing is validated and the callback is not called.
    auto r = AttendedRegistry();
    const Context ctx = WithAskUserUnattended(Background());
    // The mark lives on the derived context only; the background context it was made from stays
    // unmarked.
    EXPECT_TRUE(IsAskUserUnattended(ctx));
    EXPECT_FALSE(IsAskUserUnattended(Background()));
    // An empty question list is an error in an attended run. Getting the unattended text for it
    // shows that the mark is looked at before the arguments are checked.
    for (const std::string& args : {Args({}), catalog}) {
      TextResult got = r->Execute(ctx, "ask_user", args);
      EXPECT_FALSE(got.err);
      EXPECT_EQ(got.text,
                "This is an unattended automated run: nobody will answer ask_user. Do not ask "
                "again. Proceed with sensible defaults, briefly state the assumption you made, "
                "and continue the task to completion.");
    }
    EXPECT_TRUE(Asked().empty());
  }
}

// The same kind of callback failure has three outcomes: a normal result that lets the model go on,
// an error in plan mode, and the context's own error when the call was cancelled.
TEST_F(AskUserTest, CallbackFailures) {
  const std::string args = Args({Question("Which?")});
  auto r = AttendedRegistry({}, NewError("front end went away"));
  TextResult got = r->Execute(Background(), "ask_user", args);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.text,
            "The user did not answer (front end went away). Proceed using your best judgment and "
            "briefly state the assumption you made.");

  // In plan mode an unanswered question must not be passed over, so the failure comes back as a
  // tool error that carries the callback's message.
  got = r->Execute(WithPlanning(Background()), "ask_user", args);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.text, "[tool_error]\nplanning question remains unanswered: front end went away");

  auto [ctx, cancel] = WithCancel(Background());
  auto canceling = NewTestRegistry();
  RegisterAskUser(*canceling);
  // The init-capture makes a copy of cancel, since a structured binding cannot portably be
  // captured by plain name. The callback cancels first and fails second, so the tool faces a
  // failed answer and a cancelled context at once.
  canceling->SetAskUserFn(
      [cancel = cancel](const Context&,
                        const std::vector<AskUserQuestion>&) -> quelt::Result<AskUserAnswers> {
        cancel();
        return NewError("interrupted");
      });
  TypedResult typed = canceling->ExecuteTyped(ctx, "ask_user", args);
  // The context's error has to win over "interrupted", so that the caller sees a cancellation and
  // not a user who declined to answer.
  EXPECT_TRUE(Is(typed.err, ctx.Err())) << typed.err.Message();
}

// Plan mode puts tighter rules on top of the ordinary ones. The calls refused here stay within the
// ordinary limits of four questions and 20 options, so the plan rules alone account for the
// errors.
TEST_F(AskUserTest, PlanningRulesApplyAndAllowOther) {
  auto r = AttendedRegistry({{"Which?", "o1"}});
  const Context planning = WithPlanning(Background());
  const std::string q = Question("Which?", R"(,"allow_other":false)");
  EXPECT_EQ(r->Execute(planning, "ask_user", Args({q, q, q, q})).text,
            "[tool_error]\nPlan mode requires one to three short questions");
  EXPECT_EQ(r->Execute(planning, "ask_user",
                       Args({R"({"question":"Which?","options":)" + Options(4) + "}"}))
                .text,
            "[tool_error]\nPlan question 1 requires two or three mutually exclusive options");
  // Two options would be enough, so it is multi_select that fails, with the same message as a
  // wrong option count. The number 2 is the question's place in the call.
  EXPECT_EQ(
      r->Execute(planning, "ask_user", Args({q, Question("Multi?", R"(,"multi_select":true)")}))
          .text,
      "[tool_error]\nPlan question 2 requires two or three mutually exclusive options");
  // Fatal on purpose: the counts and indexes below assume that the refused calls recorded nothing.
  ASSERT_TRUE(Asked().empty());

  TextResult got = r->Execute(planning, "ask_user", Args({q}));
  EXPECT_FALSE(got.err) << got.text;
  ASSERT_EQ(Asked().size(), 1u);
  // The question said false, and plan mode turned it into true before the callback saw it.
  EXPECT_EQ(Asked()[0][0].AllowOther, std::optional<bool>(true));
  // Outside plan mode allow_other is taken as given.
  r->Execute(Background(), "ask_user", Args({q}));
  ASSERT_EQ(Asked().size(), 2u);
  EXPECT_EQ(Asked()[1][0].AllowOther, std::optional<bool>(false));
}

// Follows two catalog questions from the loaded list through the gallery the user sees to the
// answer and its picture.
TEST_F(AskUserTest, PPTTemplateCatalogBecomesAGallery) {
  const std::string img = server_->URL() + "/img";
  // Each entry exercises a labelling rule: " Blue " is trimmed, the second Blue collides with it
  // and gets a number, and the blank name falls back to 未命名模板. Tags and thumb_url are left out
  // where the record allows it.
  server_->Handle("GET", "/ppt_templates",
                  ResponseScript(200).Body(Sprintf(R"([
    {"template_id":"t1","name":" Blue ","owner_type":"official","tags":["商务","简约"],
     "image_url":"%s/t1.png","thumb_url":"%s/t1s.png"},
    {"template_id":"t2","name":"Blue","owner_type":"user","image_url":"%s/t2.png"},
    {"template_id":"t3","name":"  ","owner_type":"user","image_url":"%s/t3.png"}])",
                                                   img, img, img, img)));
  // Only the chosen template's picture is served. The answer below names the numbered label, so
  // the lookup has to work on the expanded options and not on the template names from the catalog.
  server_->Handle("GET", "/img/t2.png", ResponseScript(200).Body("PNG-T2"));
  auto r = AttendedRegistry({{"Deck?", "Blue（2）"}});
  TypedResult got = r->ExecuteTyped(
      Background(), "ask_user",
      Args(
          {R"({"question":"Deck?","option_source":"ppt_templates"})",
           R"({"question":"Other deck?","option_source":"ppt_templates","display":"gallery","options":[{"label":"Plain"}]})"}));
  ASSERT_FALSE(got.err) << got.result.Text;
  EXPECT_EQ(RequestsTo("/ppt_templates"), 1u);  // loaded once for both questions

  ASSERT_EQ(Asked().size(), 1u);
  // Copied, because Asked() gives a temporary that would be gone after this line.
  const std::vector<AskUserQuestion> asked = Asked()[0];
  ASSERT_EQ(asked.size(), 2u);
  // Fields not named here are empty, so the comparison also shows that t2 and t3 get no
  // description or thumbnail and that the two default alternatives carry no picture.
  const std::vector<AskUserOption> want = {
      {.TemplateID = "t1",
       .Label = "Blue",
       .Description = "商务 · 简约",
       .ImageURL = img + "/t1.png",
       .ThumbnailURL = img + "/t1s.png"},
      {.TemplateID = "t2", .Label = "Blue（2）", .ImageURL = img + "/t2.png"},
      {.TemplateID = "t3", .Label = "未命名模板", .ImageURL = img + "/t3.png"},
      {.Label = "不用模板"},
      {.Label = "使用我的参考图"},
  };
  EXPECT_EQ(asked[0].Options, want);
  EXPECT_EQ(asked[0].Display, "gallery");
  // An empty source marks the question as expanded; the callback gets a plain gallery and needs to
  // know nothing of catalogs.
  EXPECT_EQ(asked[0].OptionSource, "");
  // Three templates plus the one alternative given. Naming an alternative replaces both defaults
  // instead of adding to them.
  ASSERT_EQ(asked[1].Options.size(), 4u);
  EXPECT_EQ(asked[1].Options[3].Label, "Plain");

  // The chosen template's line sits under its answer, and its picture is attached.
  EXPECT_EQ(got.result.Text,
            "The user answered your question(s):\n"
            "- \"Deck?\" → Blue（2）\n"
            "Selected PPT template: {\"image_url\":\"" +
                img +
                "/t2.png\","
                "\"template_id\":\"t2\"}\n"
                "- \"Other deck?\" → (no answer)\n"
                "Continue with these answers in mind.");
  // One request for the chosen picture and none for t1: showing a gallery does not make the tool
  // download its images.
  EXPECT_EQ(RequestsTo("/img/t2.png"), 1u);
  EXPECT_EQ(RequestsTo("/img/t1.png"), 0u);
  // The answer text comes first and the picture second.
  ASSERT_EQ(got.result.ContentParts.size(), 2u);
  EXPECT_EQ(got.result.ContentParts[1].Type, "image_url");
}

TEST_F(AskUserTest, CatalogFailures) {
  const std::string args = Args({R"({"question":"Deck?","option_source":"ppt_templates"})"});
  auto r = AttendedRegistry();
  // An empty list loads without error but still refuses the question, because a gallery without
  // templates is no choice of template.
  server_->Handle("GET", "/ppt_templates", ResponseScript(200).Body("[]"));
  EXPECT_EQ(r->Execute(Background(), "ask_user", args).text,
            "[tool_error]\nPPT template catalog has no usable images; offer a user reference "
            "image or no template instead");
  // Handling the same path again replaces the earlier response, so the next call meets the 503.
  server_->Handle("GET", "/ppt_templates", ResponseScript(503));
  EXPECT_EQ(r->Execute(Background(), "ask_user", args).text,
            "[tool_error]\nload PPT template gallery: template list returned HTTP 503");
  // Until the program installs the research service's listing, the catalog is not available.
  SetPPTTemplateCatalogLoader({});
  EXPECT_EQ(
      r->Execute(Background(), "ask_user", args).text,
      "[tool_error]\nload PPT template gallery: " + ErrPPTTemplateCatalogNotAvailable.Message());
  // None of the three failures reached the user.
  EXPECT_TRUE(Asked().empty());
}

// Formatting needs no server or registry, so this test does without the fixture.
TEST(FormatAskUserAnswersTest, AnswerText) {
  // The questions cover text that needs quoting, multi-select answers in several shapes, and
  // template options. Option C has a template ID but no image and is not chosen.
  std::vector<AskUserQuestion> questions = {
      {.Question = "Which \"lib\"?\n", .Options = {{.Label = "a"}, {.Label = "b"}}},
      {.Question = "方向?", .MultiSelect = true, .Options = {{.Label = "x"}, {.Label = "y"}}},
      {.Question = "Others?", .MultiSelect = true, .Options = {{.Label = "x"}}},
      {.Question = "Tags?", .MultiSelect = true, .Options = {{.Label = "x"}}},
      {.Question = "Skipped?", .Options = {{.Label = "x"}}},
      {.Question = "Deck?",
       .MultiSelect = true,
       .Options = {{.TemplateID = "t&1", .Label = "A", .ImageURL = "https://i/a.png?x=1&y=<2>"},
                   {.TemplateID = "t2", .Label = "B", .ImageURL = "https://i/b.png"},
                   {.TemplateID = "t3", .Label = "C"}}},
  };
  // The keys are the raw question texts, including the trailing newline of the first. "[]" and a
  // blank string both count as no answer, while "Other text" is no JSON array and is kept as
  // written although the question allows several answers.
  const AskUserAnswers answers = {
      {"Which \"lib\"?\n", "b"},    {"方向?", "[]"},     {"Others?", "Other text"},
      {"Tags?", R"(["x","free"])"}, {"Skipped?", "   "}, {"Deck?", R"(["B","A","nope"])"},
  };
  EXPECT_EQ(FormatAskUserAnswers(questions, answers),
            "The user answered your question(s):\n"
            "- \"Which \\\"lib\\\"?\\n\" → b\n"
            "- \"方向?\" → (no answer)\n"
            "- \"Others?\" → Other text\n"
            "- \"Tags?\" → [\"x\",\"free\"]\n"
            "- \"Skipped?\" → (no answer)\n"
            "- \"Deck?\" → [\"B\",\"A\",\"nope\"]\n"
            "Selected PPT template: "
            "{\"image_url\":\"https://i/a.png?x=1\\u0026y=\\u003c2\\u003e\","
            "\"template_id\":\"t\\u00261\"}\n"
            "Selected PPT template: {\"image_url\":\"https://i/b.png\",\"template_id\":\"t2\"}\n"
            "Continue with these answers in mind.");
}

// Three things are checked together: a picture chosen in two questions is fetched and attached
// once, a picture that cannot be fetched turns into a notice, and an option nobody chose is left
// alone.
TEST_F(AskUserTest, SelectedImagesAreAttachedOnce) {
  server_->Handle("GET", "/a.png", ResponseScript(200).Body("PNG-A"));
  const std::string a = server_->URL() + "/a.png";
  const std::string missing = server_->URL() + "/missing.png";
  // Options A and Same share one URL under different labels, so the duplicate can only be
  // recognised by the URL.
  std::vector<AskUserQuestion> questions = {
      {.Question = "Style?",
       .MultiSelect = true,
       .Options = {{.Label = "A", .ImageURL = a},
                   {.Label = "Gone", .ImageURL = missing},
                   {.Label = "Unchosen", .ImageURL = server_->URL() + "/never.png"}}},
      {.Question = "Again?", .Options = {{.Label = "Same", .ImageURL = a}, {.Label = "No"}}},
  };
  const AskUserAnswers answers = {{"Style?", R"(["A","Gone"])"}, {"Again?", "Same"}};
  TypedResult got = AskUserAnswerResult(Background(), questions, answers);
  ASSERT_FALSE(got.err) << got.err.Message();

  const std::string answer_text = FormatAskUserAnswers(questions, answers);
  // The notice brings its own leading newline because it is appended directly to the answer text.
  // The HTTP 404 in it comes from loopbackImageReader.
  const std::string notice =
      "\nSelected image \"Gone\" could not be attached: image request returned HTTP 404. The "
      "selection is saved, but its pixels have not been viewed; use read_file on its image URL "
      "before writing image prompts.";
  EXPECT_EQ(got.result.Text, answer_text + notice);
  // A lost picture does not make the result an error, since the user's choice is known all the
  // same.
  EXPECT_FALSE(got.result.IsError);
  // The answer text, A's picture and the notice. A second copy of A would make it four.
  ASSERT_EQ(got.result.ContentParts.size(), 3u);
  EXPECT_EQ(got.result.ContentParts[0],
            (provider::ContentPart{.Type = "text", .Text = answer_text}));
  EXPECT_EQ(got.result.ContentParts[1].Type, "image_url");
  ASSERT_TRUE(got.result.ContentParts[1].ImageURL);
  EXPECT_EQ(got.result.ContentParts[1].ImageURL->URL,
            "data:image/png;base64," + base64::StdEncoding.EncodeToString("PNG-A"));
  // The notice also gets a content part of its own, so it is present in both forms of the result.
  EXPECT_EQ(got.result.ContentParts[2], (provider::ContentPart{.Type = "text", .Text = notice}));
  EXPECT_EQ(RequestsTo("/a.png"), 1u);
  EXPECT_EQ(RequestsTo("/missing.png"), 1u);
  EXPECT_EQ(RequestsTo("/never.png"), 0u);

  // A cancelled call stops before fetching and keeps what it has.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Same questions and answers, but the context is already cancelled. The text needs no network
  // and is therefore complete, without any notice about pictures.
  got = AskUserAnswerResult(ctx, questions, answers);
  EXPECT_TRUE(Is(got.err, ctx.Err()));
  EXPECT_EQ(got.result.Text, answer_text);
  // The count is still the one from the first call, so the cancelled call sent no request for this
  // picture.
  EXPECT_EQ(RequestsTo("/a.png"), 1u);
}

// Calls the answer formatting directly, so the question check that would refuse this URL does not
// run. The reader has to apply its own rule against credentials, and its refusal ends up in the
// notice like any other failed fetch.
TEST_F(AskUserTest, TheDefaultReaderRefusesAnImageItMayNotFetchAndTheSelectionStands) {
  SetRemoteImageReader({});
  std::vector<AskUserQuestion> questions = {
      {.Question = "Style?",
       .Options = {{.Label = "A", .ImageURL = "https://user:pw@img.example/a.png"},
                   {.Label = "B"}}}};
  TypedResult got = AskUserAnswerResult(Background(), questions, {{"Style?", "A"}});
  ASSERT_FALSE(got.err);
  // Only the end is compared; the reader's message sits between the tool's fixed words on both
  // sides.
  EXPECT_TRUE(got.result.Text.ends_with(
      "Continue with these answers in mind.\nSelected image \"A\" could not be attached: "
      "image source must be an HTTP(S) URL without embedded credentials"
      ". The selection is saved, but its pixels have not been viewed; use read_file on its "
      "image URL before writing image prompts."))
      << got.result.Text;
}

TEST_F(AskUserTest, AnsweredThroughTheTypedChain) {
  server_->Handle("GET", "/a.png", ResponseScript(200).Body("PNG-A"));
  auto r = AttendedRegistry({{"Which?", "o1"}});
  TypedResult got = r->ExecuteTyped(Background(), "ask_user", Args({Question("Which?")}));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.result.Text,
            "The user answered your question(s):\n- \"Which?\" → o1\nContinue with these answers "
            "in mind.");
  // Without a chosen picture there is still one content part, and it repeats the result's text.
  ASSERT_EQ(got.result.ContentParts.size(), 1u);
  EXPECT_EQ(got.result.ContentParts[0].Text, got.result.Text);
}

// Pins what the model is told about the tool and how the registry treats it. A change of wording
// in the description or the schema has to be made here as well.
TEST(AskUserRegistrationTest, DefinitionAndOptions) {
  auto r = NewTestRegistry();
  RegisterAskUser(*r);
  auto entry = r->toolSnapshot("ask_user");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.AutoApprove);
  EXPECT_FALSE(entry->options.Deferred);
  EXPECT_FALSE(entry->options.RequiresSandbox);
  EXPECT_EQ(entry->def.Function.Description,
            "Ask the user 1-4 multiple-choice questions to clarify ambiguity, gather a "
            "preference, choose scope, or decide between meaningful approaches before "
            "proceeding. Field descriptions say how to allow several answers, show image choices "
            "or PPT templates as a gallery, and restrict free-form answers. Do not use ask_user "
            "to ask whether a tool action is permitted or to confirm a risky command; execute the "
            "tool call and let the separate tool approval flow request authorization.");

  // The schema is parsed before it is compared, so its spacing and key order do not matter.
  json::Value schema = json::Value::parse(askUserSchema().bytes);
  EXPECT_EQ(schema["required"], json::Value::array({"questions"}));
  const json::Value& questions = schema["properties"]["questions"];
  EXPECT_EQ(questions["minItems"], 1);
  EXPECT_EQ(questions["maxItems"], 4);
  EXPECT_EQ(questions["description"], "1-4 multiple-choice questions to ask the user.");
  const json::Value& q = questions["items"];
  // The options are not required, because a question that names a catalog may leave them out.
  EXPECT_EQ(q["required"], json::Value::array({"question"}));
  EXPECT_EQ(q["properties"]["display"]["enum"], json::Value::array({"list", "gallery"}));
  EXPECT_EQ(q["properties"]["option_source"]["enum"], json::Value::array({"ppt_templates"}));
  EXPECT_EQ(q["properties"]["header"]["description"],
            "A very short label (<=12 chars) shown as a chip, e.g. \"方向\", \"库\", \"方案\".");
  const json::Value& options = q["properties"]["options"];
  // The schema carries the gallery's limit for all questions; the limit of 20 for a plain list
  // depends on other fields and is enforced by validation.
  EXPECT_EQ(options["maxItems"], 1002);
  EXPECT_EQ(options["items"]["required"], json::Value::array({"label"}));
  // The field is not offered to the model, although a call that sends it is accepted, as
  // AcceptsGalleriesAndCapitalSchemes shows.
  EXPECT_FALSE(options["items"]["properties"].contains("template_id"));
  for (const char* key : {"label", "description", "image_url", "thumbnail_url"}) {
    EXPECT_EQ(options["items"]["properties"][key]["type"], "string") << key;
  }
}

// The conditions under which ask_user can get no answer also hide it from the tool list.
// NobodyToAnswer covers calls that are made all the same.
TEST(AskUserRegistrationTest, HiddenWhenNobodyCanAnswer) {
  auto r = NewTestRegistry();
  RegisterAskUser(*r);
  ToolNameSet no_callback = r->HiddenTools(Background());
  EXPECT_TRUE(IsMember(&no_callback, "ask_user"));
  // The answers do not matter here; installing a callback is what makes the tool visible.
  r->SetAskUserFn(
      [](const Context&, const std::vector<AskUserQuestion>&) -> quelt::Result<AskUserAnswers> {
        return AskUserAnswers{};
      });
  ToolNameSet attended = r->HiddenTools(Background());
  EXPECT_FALSE(IsMember(&attended, "ask_user"));
  // The callback is still installed, so the unattended mark alone is enough to hide the tool
  // again.
  ToolNameSet unattended = r->HiddenTools(WithAskUserUnattended(Background()));
  EXPECT_TRUE(IsMember(&unattended, "ask_user"));
}

}  // namespace
}  // namespace quelt::tools
