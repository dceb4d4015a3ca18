/*
 * Separates real user requests from the other messages that carry the user role. userTaskText
 * first reduces a message to its request text; isTaskRequest then rules out empty text and the
 * synthetic kinds, and taskHistoryStart applies that test from the newest message back.
 */
#include "agent/loop/task_request.h"

#include "agent/agentctx/summary_content.h"
#include "agent/loop/system_reminder.h"
#include "agent/turn/attachment_display_tag.h"
#include "base/regexp.h"
#include "base/strings.h"

namespace quelt::agent {
namespace {

const Regexp& TaskAttachmentEnvelope() {
  // Built once and never freed. The (?s) flag lets an element span lines, and the lazy .*? ends
  // each match at the nearest closing tag.
  static const Regexp* re = new Regexp(Regexp::MustCompile(
      R"((?s)<attachment-ref\b[^>]*>.*?</attachment-ref>|<quelt-attachment-references>.*?</quelt-attachment-references>)"));
  return *re;
}

}  // namespace

std::string userTaskText(const provider::Message& m) {
  std::string text;
  if (!m.ContentParts.empty()) {
    bool first = true;
    for (const provider::ContentPart& part : m.ContentParts) {
      if (part.Type != "text") continue;
      // The pattern above needs a closing tag, so a part left unclosed must be dropped here.
      std::string_view trimmed = TrimSpace(part.Text);
      if (trimmed.starts_with("<attachment-ref ") &&
          trimmed.find("</attachment-ref>") == std::string_view::npos) {
        continue;
      }
      if (parseAttachmentDisplayTag(part.Text).ok) continue;
      if (!first) text.push_back('\n');
      text.append(part.Text);
      first = false;
    }
  } else {
    text = m.Content;
  }
  std::string stripped = TaskAttachmentEnvelope().ReplaceAllString(text, "");
  return std::string(TrimSpace(stripped));
}

bool isSyntheticContinuationText(std::string_view text) {
  return text.starts_with("[后台任务完成") ||
         text.starts_with("[目标自动继续 · 系统自动触发，非用户消息]");
}

bool isTaskRequest(const provider::Message& m) {
  if (m.Role != "user") return false;
  std::string text = userTaskText(m);
  if (text.empty()) return false;
  // Takes the whole message, since the mark is in its metadata and not in the text.
  if (isLoopSyntheticReminder(m)) return false;
  if (text.starts_with(agentctx::kConversationSummaryMarker)) return false;
  if (isSyntheticContinuationText(text)) return false;
  return !isSyntheticSkillReminder(text);
}

size_t taskHistoryStart(const std::vector<provider::Message>& history) {
  for (size_t i = history.size(); i > 0; --i) {
    if (isTaskRequest(history[i - 1])) return i;
  }
  return 0;
}

}  // namespace quelt::agent
