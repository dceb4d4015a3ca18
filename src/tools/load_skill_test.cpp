/*
 * Drives the load_skill handler with in-memory providers and raw JSON arguments, and compares
 * whole envelopes and error messages, so a change to their wording or layout fails here. One fake
 * answers runtime names only; the other, built on it, also reports declared names, which selects
 * between the two paths of name resolution. Context values are then layered over the registered
 * provider to check overrides and the prepare step. The last test checks what registration puts
 * into the registry.
 */
#include "tools/load_skill.h"

#include <gtest/gtest.h>

#include <map>

#include "tools/registry.h"
#include "tools/test_tools.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

// Filled by position as {content, base, declared}. An empty base still reaches the renderer as a
// present value, not as nullopt.
struct FakeSkill {
  std::string content;
  std::string base;
  std::string declared;
};

// A vector keeps the skills in the order given, which the expected "Available:" lists rely on. The
// class does not derive from skillDeclaredNameProvider, so the declared field has no effect
// through it alone.
class Names : public SkillProvider {
 public:
  explicit Names(std::vector<std::pair<std::string, FakeSkill>> skills)
      : skills_(std::move(skills)) {}
  std::optional<std::string> GetSkill(std::string_view name) const override {
    if (const FakeSkill* s = find(name)) return s->content;
    return std::nullopt;
  }
  std::optional<std::string> GetSkillBaseDir(std::string_view name) const override {
    if (const FakeSkill* s = find(name)) return s->base;
    return std::nullopt;
  }
  std::vector<std::string> OnDemandSkillNames() const override {
    std::vector<std::string> out;
    for (const auto& [name, s] : skills_) out.push_back(name);
    return out;
  }

 protected:
  // The pointer leads into skills_, which stays unchanged after construction; with duplicate names
  // the first one wins.
  const FakeSkill* find(std::string_view name) const {
    for (const auto& [n, s] : skills_) {
      if (n == name) return &s;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, FakeSkill>> skills_;
};

class Declared final : public Names, public skillDeclaredNameProvider {
 public:
  using Names::Names;
  std::optional<std::string> GetSkillDeclaredName(std::string_view name) const override {
    // An empty declared field reports the runtime name itself, so the envelope gets no
    // declared_name.
    if (const FakeSkill* s = find(name))
      return s->declared.empty() ? std::string(name) : s->declared;
    return std::nullopt;
  }
};

TextResult call(const ToolFunc& fn, std::string_view args, const Context& ctx = Background()) {
  return fn(ctx, ToolArguments(std::string(args)));
}

TEST(LoadSkillTest, EnvelopesAndNames) {
  // "shared" is the runtime name of one skill and the declared name of two others, while "other"
  // is declared once. That covers both a runtime name taking precedence and a declared name with a
  // single match.
  auto provider = std::make_shared<Declared>(std::vector<std::pair<std::string, FakeSkill>>{
      {"pdf-tools", {"Use the tools.\n", "/s/pdf", "PDF Tools"}},
      {"a", {"A", "", "shared"}},
      {"b", {"B", "/s/b", "shared"}},
      {"shared", {"S", "", "other"}},
      {"q\"uote", {"Q", "", ""}},
  });
  const ToolFunc fn = loadSkillHandler(provider);
  // The content ends in a newline and the renderer adds its own, hence the blank line before the
  // closing tag.
  const std::string pdf =
      "<skill name=\"pdf-tools\" declared_name=\"PDF Tools\" base_dir=\"/s/pdf\">\n"
      "<skill-paths>\nSKILL_DIR: /s/pdf\n"
      "Resolve files mentioned by this skill relative to SKILL_DIR. For example, read "
      "`references/foo.md` as `SKILL_DIR/references/foo.md`, and reuse `assets/` or `scripts/` "
      "from `SKILL_DIR` when present. Use absolute paths with read_file/list_dir/exec so the "
      "session workspace is not mistaken for the skill package.\n</skill-paths>\n\n"
      "Use the tools.\n\n</skill>";
  EXPECT_EQ(call(fn, R"({"name":"PDF Tools"})").text, pdf);
  EXPECT_EQ(call(fn, R"({"name":"pdf-tools"})").text, pdf);
  // A runtime name wins over the same name declared by others; no folder, no paths block.
  EXPECT_EQ(call(fn, R"({"name":"shared"})").text,
            "<skill name=\"shared\" declared_name=\"other\" base_dir=\"\">\nS\n</skill>");
  // JSON decoding yields q"uote, and %q escapes the quote again for the attribute.
  EXPECT_EQ(call(fn, R"({"name":"q\"uote"})").text,
            "<skill name=\"q\\\"uote\" base_dir=\"\">\nQ\n</skill>");

  // A name only declared by one skill loads that skill.
  EXPECT_EQ(call(fn, R"({"name":"other"})").text,
            "<skill name=\"shared\" declared_name=\"other\" base_dir=\"\">\nS\n</skill>");
  struct Fail {
    const char* args;
    const char* error;
  };
  // The list of available names follows the provider's order and is not quoted, so q"uote appears
  // there without a backslash. The array fails in decoding, before the check for an empty name.
  const Fail fails[] = {
      {R"({"name":""})", "skill name is required"},
      {R"({"name":"nope"})",
       "skill \"nope\" not found. Available: pdf-tools, a, b, shared, q\"uote"},
      {R"([1])", "parse args: tool arguments are not a JSON object"},
  };
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.args);
    const TextResult r = call(fn, f.args);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.err.Message(), f.error);
  }
}

TEST(LoadSkillTest, AmbiguousDeclaredNamesAndPlainProviders) {
  // z-one comes first here, so the expected "a-two, z-one" shows that the names are sorted.
  auto declared = std::make_shared<Declared>(std::vector<std::pair<std::string, FakeSkill>>{
      {"z-one", {"1", "", "same"}}, {"a-two", {"2", "", "same"}}});
  EXPECT_EQ(call(loadSkillHandler(declared), R"({"name":"same"})").err.Message(),
            "skill name \"same\" is ambiguous; use one of these runtime names: a-two, z-one");

  auto plain = std::make_shared<Names>(
      std::vector<std::pair<std::string, FakeSkill>>{{"pdf-tools", {"C", "", "PDF Tools"}}});
  const ToolFunc fn = loadSkillHandler(plain);
  EXPECT_EQ(call(fn, R"({"name":"pdf-tools"})").text,
            "<skill name=\"pdf-tools\" base_dir=\"\">\nC\n</skill>");
  EXPECT_EQ(call(fn, R"({"name":"PDF Tools"})").err.Message(),
            "skill \"PDF Tools\" not found. Available: pdf-tools");

  auto empty = std::make_shared<Names>(std::vector<std::pair<std::string, FakeSkill>>{});
  EXPECT_EQ(call(loadSkillHandler(empty), R"({"name":"x"})").err.Message(),
            "skill \"x\" not found; no on-demand skills available");
}

TEST(LoadSkillTest, ContextOverridesAndPrepare) {
  auto registered = std::make_shared<Names>(
      std::vector<std::pair<std::string, FakeSkill>>{{"reg", {"R", "", ""}}});
  auto session = std::make_shared<Names>(
      std::vector<std::pair<std::string, FakeSkill>>{{"sess", {"S", "", ""}}});
  const ToolFunc fn = loadSkillHandler(registered);
  // Only the session provider has sess, so success proves that the override was used.
  EXPECT_EQ(call(fn, R"({"name":"sess"})", WithSkillProvider(Background(), session)).text,
            "<skill name=\"sess\" base_dir=\"\">\nS\n</skill>");
  // An empty override is no override.
  EXPECT_EQ(call(fn, R"({"name":"reg"})", WithSkillProvider(Background(), nullptr)).text,
            "<skill name=\"reg\" base_dir=\"\">\nR\n</skill>");

  std::vector<std::string> prepared;
  // The lambda holds prepared by reference, so the vector must outlive the calls made with this
  // context.
  const Context failing = WithSkillPrepare(Background(), [&](const Context&, std::string_view n) {
    prepared.emplace_back(n);
    return NewError("sandbox is down");
  });
  EXPECT_EQ(call(fn, R"({"name":"reg"})", failing).err.Message(),
            "prepare skill \"reg\": sandbox is down. Available runtime names: reg");
  EXPECT_EQ(prepared, std::vector<std::string>{"reg"});
  // Both context values apply together. The empty provider has no reg, yet the prepare error comes
  // back instead of a not-found error, since preparing runs before rendering; with no names to
  // offer, the list is dropped.
  const Context emptyFailing = WithSkillProvider(
      failing, std::make_shared<Names>(std::vector<std::pair<std::string, FakeSkill>>{}));
  EXPECT_EQ(call(fn, R"({"name":"reg"})", emptyFailing).err.Message(),
            "prepare skill \"reg\": sandbox is down");
  EXPECT_FALSE(RenderSkillEnvelope(nullptr, "x").ok());
  EXPECT_EQ(RenderSkillEnvelope(nullptr, "x").err().Message(), "skill provider is not configured");
}

TEST(LoadSkillTest, RegisteredOnlyWithAProvider) {
  auto r = testing::NewTestRegistry();
  RegisterLoadSkill(*r, nullptr);
  EXPECT_FALSE(r->toolSnapshot("load_skill"));
  // An empty provider is enough: registration tests the pointer, not the number of skills.
  RegisterLoadSkill(*r, std::make_shared<Names>(std::vector<std::pair<std::string, FakeSkill>>{}));
  auto entry = r->toolSnapshot("load_skill");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_FALSE(entry->options.Deferred);
  EXPECT_FALSE(entry->options.AutoApprove);
}

}  // namespace
}  // namespace quelt::tools
