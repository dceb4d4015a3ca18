// System reminders: the messages through which the loop restates context to the model.
//
// A reminder travels as a user message wrapped in "<system-reminder>" tags. Those the loop makes
// itself also carry the metadata mark loop_synthetic_reminder, so that the task-scope checks and
// the turn-start search can tell them from the user's own words even after the text is edited.
// Everything here is pure and safe on any task.
#pragma once

#include <string_view>

#include "provider/message.h"

namespace quelt::agent {

inline constexpr std::string_view kSystemReminderOpen = "<system-reminder>";
inline constexpr std::string_view kSystemReminderClose = "</system-reminder>";
// The metadata key that marks a reminder the loop made.
inline constexpr std::string_view kLoopSyntheticReminderKey = "loop_synthetic_reminder";

// A user message "<system-reminder>\n" + the trimmed text + "\n</system-reminder>"; nothing else
// is set.
provider::Message systemReminderMessage(std::string_view text);

// systemReminderMessage with the metadata loop_synthetic_reminder set to true.
provider::Message loopSyntheticReminder(std::string_view text);

// True when the metadata marks the message as loop-made, or when its trimmed text is wrapped in
// the reminder tags.
bool isLoopSyntheticReminder(const provider::Message& m);

// True when the text holds both the reminder tag and an "[ACTIVE SKILL:" heading.
bool isSyntheticSkillReminder(std::string_view text);

// Whether a metadata value is the JSON literal true.
bool metadataFlag(const provider::Message& m, std::string_view key);

}  // namespace quelt::agent
