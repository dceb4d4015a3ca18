/*
 * Collects what a sub-agent found in a bounded text buffer and words it for the parent and the
 * model. Tool outcomes and model replies pass through add and write, which drop the oldest bytes
 * first; content trims the result and puts the truncation marker in front. At the iteration limit,
 * summarizeSubAgentPartial sends that content to the model and adds the answer to the same buffer.
 * The localized texts all fall back to zh-CN.
 */
#include "agent/loop/subagent_partial.h"

#include "agent/loop/tool_text_filter.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "localization/localization.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

// The position at or after pos where a character starts.
size_t charStartFrom(std::string_view s, size_t pos) {
  while (pos < s.size() && !utf8::RuneStart(static_cast<unsigned char>(s[pos]))) ++pos;
  // Returns s.size() when no character starts at or after pos.
  return pos;
}

std::string tagOf(std::string_view language) {
  std::string tag = localization::Normalize(language);
  return tag.empty() ? "zh-CN" : tag;
}

}  // namespace

void subAgentPartial::add(std::string_view text) {
  // Tested before the separator is written, so blank texts leave no stray empty lines.
  if (TrimSpace(text).empty()) return;
  if (!text_.empty()) write("\n\n");
  write(text);
}

void subAgentPartial::write(std::string_view text) {
  if (text.empty()) return;
  const size_t limit = kSubAgentPartialLimit;
  // The new text alone fills the buffer, so everything held is replaced by its tail. Moving the
  // cut forward to a character start keeps the result within the limit.
  if (text.size() >= limit) {
    const size_t cut = charStartFrom(text, text.size() - limit);
    text_.assign(text.substr(cut));
    truncated_ = true;
    return;
  }
  if (text_.size() + text.size() > limit) {
    // With 8,150 bytes held and 20 new ones the total is 11 over the limit, so 11 bytes go, or a
    // few more if the cut would split a character.
    const size_t drop = charStartFrom(text_, text_.size() + text.size() - limit);
    text_.erase(0, drop);
    truncated_ = true;
  }
  text_.append(text);
}

std::string subAgentPartial::content(std::string_view language) const {
  const std::string_view trimmed = TrimSpace(text_);
  if (trimmed.empty()) return "";
  if (!truncated_) return std::string(trimmed);
  // The marker is added on reading and never stored, so it takes no room from the findings and can
  // follow the language asked for.
  return subAgentPartialText(language.empty() ? "zh-CN" : language).truncationMarker +
         std::string(trimmed);
}

void subAgentPartial::addTool(std::string_view name, std::string_view text, const Error& err) {
  if (!err) {
    add(text);
    return;
  }
  // Without the marker and outer blanks the body can be compared with the error's own message.
  std::string_view body = text;
  if (body.starts_with("[tool_error]")) body.remove_prefix(std::string_view("[tool_error]").size());
  body = TrimSpace(body);
  const std::string msg = err.Message();
  const std::string prefix = "[tool " + std::string(name);
  // Skips failures whose text adds nothing to the findings, such as "[tool grep timed out after
  // 30s]" for the tool grep. A failed spawn_agent is kept only when its error is
  // ErrSubagentPartial.
  if (body.empty() || body == msg || body == prefix + " canceled]" ||
      (body.starts_with(prefix + " timed out after ") && body.ends_with("]")) ||
      msg.starts_with("permission denied:") || msg.starts_with("user denied:") ||
      (name == "spawn_agent" && !Is(err, tools::ErrSubagentPartial))) {
    return;
  }
  // The header marks the text as unverified, so the parent does not take it for a finished result.
  // The body follows through write, since add would put a blank line between them.
  add(Sprintf("[失败工具观察：%s；尚未完成或验证]", name));
  write("\n");
  write(body);
}

SubAgentPartialTexts subAgentPartialText(std::string_view language) {
  const std::string tag = tagOf(language);
  // The values are matched to the struct's fields by position. All four are strings, so a changed
  // order would still compile.
  return {
      localization::Translate(tag, "没有可交的部分结果。"),
      localization::Translate(tag, "[较早的部分结果已截断]\n"),
      localization::Translate(tag, "子代理任务未完成"),
      localization::Translate(tag, "部分结果（尚未完成或验证）"),
  };
}

std::string subAgentResponseContent(std::string_view content) {
  auto [text, filtered] = filterToolText(content);
  // The note tells the reader that the filtered call was not carried out.
  if (filtered) text += "\n\n【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。";
  return text;
}

std::string subAgentResponseLanguageSection(std::string_view language) {
  const std::string tag =
      language.empty() ? std::string("zh-CN") : localization::Resolve(language, "");
  return "# Response Language\n\nWrite all new user-visible progress updates, questions, "
         "summaries, and final answers in " +
         localization::Name(tag) +
         ". The language used in a user message or conversation history does not by itself "
         "change this preference; for example, reply in English to a Chinese greeting when the "
         "selected language is English. If the user's current request or personal instructions "
         "explicitly ask for another reply language, follow that choice. Keep code, commands, "
         "paths, logs, tool and API names, model names, and proper nouns in their original "
         "form. Do not translate existing conversation messages, source files, or skill "
         "instructions merely because this preference changed.";
}

std::optional<provider::Response> summarizeSubAgentPartial(
    const Context& ctx, provider::Provider* provider, const std::string& model, int64_t max_tokens,
    double temperature, std::string_view language, subAgentPartial* partial) {
  // No value means no request was made, which a caller can tell apart from the empty response of a
  // failed call.
  if (ctx.Err() || !provider) return std::nullopt;
  const std::string lang = language.empty() ? std::string("zh-CN") : std::string(language);
  std::string findings = partial ? partial->content(lang) : "";
  // The model still gets a user message when nothing was found, and the prompt tells it to say so.
  if (findings.empty()) findings = subAgentPartialText(lang).noFindings;
  provider::Message sys;
  sys.Role = "system";
  sys.Content =
      "The subtask is unfinished because it reached the iteration limit. Summarize only the "
      "findings below. Do not use tools or continue the task. Clearly identify what is "
      "incomplete, what was found, and what remains unverified. Do not claim success. If there "
      "are no findings, say so. " +
      subAgentResponseLanguageSection(lang);
  provider::Message user;
  user.Role = "user";
  user.Content = findings;
  Result<provider::Response> reply =
      provider->Chat(ctx, {sys, user}, {}, model, max_tokens, temperature);
  if (!reply.ok()) return provider::Response{};
  // An answer with tool calls is not a summary, and one that arrives after ctx ended is too late.
  // Neither is added to the findings, but the response is still returned.
  if (!ctx.Err() && reply->ToolCalls.empty() && partial) {
    partial->add(subAgentResponseContent(reply->Content));
  }
  return std::move(*reply);
}

std::string_view subAgentTitleSeparator(std::string_view language) {
  // Goes through tagOf, so a language that Normalize turns into an empty tag gets the full-width
  // colon too.
  return tagOf(language) == "zh-CN" ? "：" : ": ";
}

}  // namespace quelt::agent
