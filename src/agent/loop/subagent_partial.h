// A sub-agent's partial findings: what its loop has seen and said so far, kept in a bounded
// buffer of the most recent 8,159 bytes, so that a sub-agent that stops early (its iteration
// limit, its deadline, a failed call) still hands its parent what it found. The buffer belongs to
// one loop and has no lock of its own: the loop feeds it from its task and its tool-result
// callback, one result at a time. Every operation on a null buffer does nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agent {

inline constexpr size_t kSubAgentPartialLimit = 8159;

class subAgentPartial {
 public:
  // Adds a paragraph (a blank text changes nothing): "\n\n" first when the buffer is not empty.
  void add(std::string_view text);
  // Appends raw text, dropping the oldest bytes beyond the limit at a character start.
  void write(std::string_view text);
  // The trimmed findings, after the truncation marker of language (zh-CN when empty) once older
  // text was dropped; "" when blank.
  std::string content(std::string_view language = "") const;
  // Records a tool's outcome: its text, or for a failure that says more than its error a header
  // line and the text. Cancellations, time-outs, denials and nested sub-agent failures without
  // findings are left out.
  void addTool(std::string_view name, std::string_view text, const Error& err);

  bool truncated() const { return truncated_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool truncated_ = false;
};

// The localized frame of partial findings for a language tag (Chinese for any other tag).
struct SubAgentPartialTexts {
  std::string noFindings;
  std::string truncationMarker;
  std::string incompleteTitle;
  std::string findingsLabel;
};
SubAgentPartialTexts subAgentPartialText(std::string_view language);

// The visible text of a sub-agent's model response for its findings: tool-call markup filtered
// out, with a note when there was some.
std::string subAgentResponseContent(std::string_view content);

// The "# Response Language" section of a sub-agent's prompts for a language preference
// (resolved; zh-CN when empty).
std::string subAgentResponseLanguageSection(std::string_view language);

// At a sub-agent's iteration limit: one request without tools that asks the model to summarize
// the findings so far; a usable answer is added to them. The response is returned even after a
// failed request, for the usage it carries; none when ctx has ended or there is no provider.
std::optional<provider::Response> summarizeSubAgentPartial(
    const Context& ctx, provider::Provider* provider, const std::string& model, int64_t max_tokens,
    double temperature, std::string_view language, subAgentPartial* partial);

// The separator after a title in the language: "：" for zh-CN, else ": ".
std::string_view subAgentTitleSeparator(std::string_view language);

}  // namespace quelt::agent
