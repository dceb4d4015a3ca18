// Persistent reminders: the standing context of a turn restated to the model before every call.
//
// The current set (active capabilities, plan mode, the visible task list, the current request,
// the session goal, the time, the reply language and the nudges) is worked out from the loop's
// configuration and history at every call. Each reminder has a kind that identifies it from call
// to call. The loop records reminders into the history with metadata, so each call adds only
// what is new, changed, drifted far back or no longer applies (a closing note); nothing is kept
// in memory between calls, the recorded state is read back from the history's metadata.
//
// Everything runs on the loop's task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "provider/message.h"

namespace quelt::agent {

// Metadata keys of recorded reminders.
inline constexpr std::string_view kReminderKindKey = "reminder_kind";
inline constexpr std::string_view kReminderAtKey = "reminder_at";
inline constexpr std::string_view kReminderClosedKey = "reminder_closed";
inline constexpr std::string_view kReminderPointerKey = "reminder_pointer";

// A recorded reminder has drifted when more than this many messages and at least this many
// estimated tokens follow it.
inline constexpr size_t kReminderDriftMessages = 40;
inline constexpr int64_t kReminderDriftTokens = 40000;
// A pointer stands in for a full statement only while the statement is nearer than this.
inline constexpr int64_t kReminderPointerReachTokens = 160000;
// The time reminder is not repeated within a user turn for this long.
inline constexpr std::chrono::seconds kTimeReminderRepeat{300};

inline constexpr std::string_view kPlanModeReminderText =
    "[PLAN MODE] Plan mode is still active. Explore or clarify unresolved decisions, then propose "
    "a complete plan for review. Do not execute implementation or scientific workflow steps.";

// One reminder of the current set.
struct keyedReminder {
  std::string kind;
  std::string label;
  provider::Message message;
  // An unchanged reminder is restated once it has drifted out of reach.
  bool refresh = false;
};

// What the history last recorded for one kind.
struct recordedReminder {
  size_t index = 0;
  // The text the model last received in full (for a pointer, that of the statement it points to).
  std::string content;
  bool closed = false;
  Time at;
  bool full = false;
  size_t fullIndex = 0;
};

// The current set for the history messages, in their fixed order.
std::vector<keyedReminder> persistentReminders(const LoopConfig& cfg,
                                               const std::vector<provider::Message>& messages,
                                               Time now = Time::Now());

// The figure-review and no-progress nudges.
std::vector<keyedReminder> nudgeReminders(const LoopConfig& cfg);

// A reminder's heading: the text between the leading "[" and the first "]", else its first line.
std::string reminderLabel(std::string_view content);

// The current-time reminder; none when it is switched off.
std::optional<provider::Message> buildTimeReminder(const LoopConfig* cfg, Time now = Time::Now());

// The messages to send and record with this call: closing notes first, then new or restated
// reminders.
std::vector<provider::Message> pendingReminders(const LoopConfig& cfg,
                                                const std::vector<provider::Message>& messages,
                                                Time now = Time::Now());

// The latest record of every kind in the history.
std::map<std::string, recordedReminder> latestRecordedReminders(
    const std::vector<provider::Message>& messages);

// A stored reminder_at value (integer, floating-point or decimal text seconds); the zero time
// when unreadable or not above 0.
Time reminderTime(const json::RawMessage& value);

// More than 40 messages and at least 40,000 estimated tokens from index to the end.
bool reminderDrifted(const std::vector<provider::Message>& messages, size_t index);

// The short pointer that restates an active skill reminder; none for other kinds.
std::optional<provider::Message> skillReminderPointer(std::string_view kind);

// Whether the skill of an active-skill kind was loaded in the current user turn by a successful
// load_skill call that has not drifted.
bool loadedSkillStillNear(const std::vector<provider::Message>& messages, size_t turn_start,
                          std::string_view kind);

// Appends the pending reminders to the history and the session in order; the first save error
// stops it and is returned.
Error recordReminders(const Context& ctx, LoopConfig& cfg, std::vector<provider::Message>& history,
                      const std::vector<provider::Message>& pending);

// "plan" when the session's collaboration mode is plan, else "default".
std::string sessionCollaborationMode(session::Session* s);

}  // namespace quelt::agent
