/*
 * Builds reminder messages by wrapping trimmed text in the reminder tags, and recognises them
 * later by the metadata mark first and the wrapper second.
 */
#include "agent/loop/system_reminder.h"

#include <string>

#include "base/strings.h"

namespace quelt::agent {

provider::Message systemReminderMessage(std::string_view text) {
  std::string content;
  std::string_view body = TrimSpace(text);
  // The extra 2 bytes are the line feeds after the opening tag and before the closing one.
  content.reserve(body.size() + kSystemReminderOpen.size() + kSystemReminderClose.size() + 2);
  content.append(kSystemReminderOpen)
      .append("\n")
      .append(body)
      .append("\n")
      .append(kSystemReminderClose);
  return provider::Message{.Role = "user", .Content = std::move(content)};
}

provider::Message loopSyntheticReminder(std::string_view text) {
  provider::Message m = systemReminderMessage(text);
  m.Metadata[std::string(kLoopSyntheticReminderKey)] = json::RawMessage("true");
  return m;
}

bool metadataFlag(const provider::Message& m, std::string_view key) {
  auto it = m.Metadata.find(std::string(key));
  // The raw JSON bytes are compared, so the string "true" with its quotes does not count as set.
  return it != m.Metadata.end() && TrimSpace(it->second.bytes) == "true";
}

bool isLoopSyntheticReminder(const provider::Message& m) {
  if (metadataFlag(m, kLoopSyntheticReminderKey)) return true;
  // Kept in a local because trimmed is only a view into it.
  std::string text = m.TextContent();
  std::string_view trimmed = TrimSpace(text);
  return trimmed.starts_with(kSystemReminderOpen) && trimmed.ends_with(kSystemReminderClose);
}

bool isSyntheticSkillReminder(std::string_view text) {
  return text.find(kSystemReminderOpen) != std::string_view::npos &&
         text.find("[ACTIVE SKILL:") != std::string_view::npos;
}

}  // namespace quelt::agent
