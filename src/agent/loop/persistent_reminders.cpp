/*
 * Works out which standing reminders a model call must carry and writes them into the history.
 * pendingReminders builds the current set, reads the last record of each kind back from message
 * metadata, and returns the difference as closing notes, full statements or skill pointers.
 * recordReminders then appends that result; until it has run, the same reminders come out as
 * pending again. The kind string joins the two sides, so renaming a kind closes the old record and
 * states the reminder anew.
 */
#include "agent/loop/persistent_reminders.h"

#include <set>

#include "agent/agentctx/token_estimate.h"
#include "agent/loop/current_user_turn.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/task_scope.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/turn_reminder_sources.h"
#include "base/format.h"
#include "base/json.h"
#include "base/regexp.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "localization/localization.h"
#include "session/session.h"

namespace quelt::agent {
namespace {

// Matches the kinds persistentReminders forms for skill capabilities: the heading "[ACTIVE SKILL:
// pdf]" gives "capability:ACTIVE SKILL: pdf".
constexpr std::string_view kActiveSkillKindPrefix = "capability:ACTIVE SKILL: ";
constexpr std::string_view kClosingFormat =
    "[%s] The earlier reminder with this label no longer applies. Do not act on it unless the "
    "current request calls for it.";
// Refers the model back to the full text, so it is useful only while that statement is still in
// the history.
constexpr std::string_view kSkillPointerFormat =
    "[ACTIVE SKILL: %s] Still active. Its full instructions are in the earlier reminder with this "
    "label; keep following them, including explicit prohibitions and required ordering. If a "
    "recommended tool or step fails, re-read that reminder before substituting an alternative.";
constexpr std::string_view kTimeFormat =
    "<system-reminder>\n[CURRENT TIME] It is %s. This is ambient metadata for your reference "
    "only. Do not acknowledge, repeat, or mention it in your reply unless the user explicitly "
    "asks what time it is.\n</system-reminder>";

const Regexp& SkillEnvelope() {
  // The (?s) flag lets the dot cross line breaks, so a body of several lines still matches. Group
  // 1 is the skill name. The expression is compiled once and kept for the life of the process.
  static const Regexp* re = new Regexp(
      Regexp::MustCompile(R"re((?s)<skill\s+name="([^"]+)"([^>]*)>\n?(.*?)\n?</skill>)re"));
  return *re;
}

// The label of a closing note for a kind.
std::string ClosedKindLabel(std::string_view kind) {
  // These kinds cannot be turned into their headings by cutting a prefix. The labels must match
  // the bracketed headings of the reminders, or a closing note would refer to a heading the model
  // has not seen. "time" needs no entry because pendingReminders does not close it.
  static const std::map<std::string_view, std::string_view> fixed = {
      {"goal", "ACTIVE GOAL"},
      {"language", "REPLY LANGUAGE DECISION"},
      {"plan_mode", "PLAN MODE"},
      {"active_task", "CURRENT USER REQUEST"},
      {"task_progress", "VISIBLE TASK PROGRESS"},
      {"goal_budget_limit", "GOAL BUDGET LIMIT"},
      {"requirements_checklist", "REQUIREMENTS CHECKLIST"},
  };
  if (auto it = fixed.find(kind); it != fixed.end()) return std::string(it->second);
  if (kind.starts_with("capability:")) kind.remove_prefix(std::string_view("capability:").size());
  if (kind.starts_with("nudge:")) kind.remove_prefix(std::string_view("nudge:").size());
  return std::string(kind);
}

// msg with its metadata replaced by the marks of a record sent at `at`.
provider::Message Recorded(provider::Message msg, std::string_view kind, int64_t at) {
  // Clearing first means a closed or pointer mark has to be set after this call; callers add them
  // to the returned message.
  msg.Metadata.clear();
  msg.Metadata[std::string(kLoopSyntheticReminderKey)] = json::RawMessage("true");
  // Marshalling quotes and escapes the kind, since a nudge label may hold arbitrary text.
  msg.Metadata[std::string(kReminderKindKey)] =
      json::RawMessage(json::Marshal(std::string(kind)).value_or("\"\""));
  msg.Metadata[std::string(kReminderAtKey)] = json::RawMessage(std::to_string(at));
  return msg;
}

// The estimated tokens of the messages from index to the end.
int64_t TailTokens(const std::vector<provider::Message>& messages, size_t index) {
  // The message at index is counted too, and an index past the end gives 0.
  int64_t total = 0;
  for (size_t i = index; i < messages.size(); ++i) {
    total += agentctx::estimateOneMessageTokens(messages[i]);
  }
  return total;
}

void Add(std::vector<keyedReminder>& out, std::string kind, std::string label,
         provider::Message message, bool refresh) {
  out.push_back(keyedReminder{.kind = std::move(kind),
                              .label = std::move(label),
                              .message = std::move(message),
                              .refresh = refresh});
}

}  // namespace

std::string reminderLabel(std::string_view content) {
  std::string_view text = TrimSpace(content);
  if (text.starts_with(kSystemReminderOpen)) {
    text = TrimSpace(text.substr(kSystemReminderOpen.size()));
  }
  if (text.starts_with("[")) {
    // The bracket sits at position 0, so close - 1 is the label's length: "[PLAN MODE] x" has its
    // "]" at 10 and yields 9 characters. Without a closing bracket the first line is used instead.
    if (size_t close = text.find(']'); close != std::string_view::npos) {
      return std::string(text.substr(1, close - 1));
    }
  }
  return std::string(text.substr(0, text.find('\n')));
}

std::vector<keyedReminder> nudgeReminders(const LoopConfig& cfg) {
  std::vector<keyedReminder> out;
  for (const std::string* text : {&cfg.figureReviewReminder, &cfg.finalizeReason}) {
    if (TrimSpace(*text).empty()) continue;
    provider::Message m = systemReminderMessage(*text);
    // The label is copied out before the message is moved. Because it forms the kind, text after
    // the bracket may change, say from 4 batches to 5, and the nudge is restated under the same
    // kind rather than closed and reopened.
    std::string label = reminderLabel(m.Content);
    Add(out, "nudge:" + label, label, std::move(m), true);
  }
  return out;
}

std::optional<provider::Message> buildTimeReminder(const LoopConfig* cfg, Time now) {
  if (cfg == nullptr || !cfg->TimeReminder.Enabled) return std::nullopt;
  std::string stamp;
  // A configured location fixes the zone; otherwise the host's local zone is used and its
  // abbreviation is shown in the parentheses.
  if (cfg->TimeReminder.location.has_value()) {
    Time t = now.In(*cfg->TimeReminder.location);
    stamp = t.Format(kRFC3339) + " (" + cfg->TimeReminder.location->String() + ")";
  } else {
    Time t = now.Local();
    stamp = t.Format(kRFC3339) + " (" + t.Zone().first + ")";
  }
  // The format already contains the system-reminder tags, so the message is built directly instead
  // of being wrapped a second time.
  return provider::Message{.Role = "user", .Content = Sprintf(kTimeFormat, stamp)};
}

std::vector<keyedReminder> persistentReminders(const LoopConfig& cfg,
                                               const std::vector<provider::Message>& messages,
                                               Time now) {
  std::vector<keyedReminder> out;
  for (provider::Message& m : buildTurnCapabilityReminders(cfg.TurnCapabilities.get(), messages)) {
    std::string label = reminderLabel(m.Content);
    Add(out, "capability:" + label, label, std::move(m), true);
  }
  // Plan mode drops the task, goal and nudge reminders from the set, which makes pendingReminders
  // close the ones already recorded.
  if (cfg.PlanMode) {
    Add(out, "plan_mode", "PLAN MODE", systemReminderMessage(kPlanModeReminderText), false);
  } else {
    // A task list that is not marked current is left out while a request is bound, so old steps do
    // not compete with the new request.
    if (cfg.taskProgressCurrent || cfg.activeTaskRequest.empty()) {
      if (auto m = taskProgressReminder(cfg.taskProgress)) {
        Add(out, "task_progress", "VISIBLE TASK PROGRESS", std::move(*m), false);
      }
    }
    if (auto m = activeTaskReminder(cfg)) {
      Add(out, "active_task", "CURRENT USER REQUEST", std::move(*m), true);
    }
    if (cfg.Session != nullptr) {
      std::optional<session::GoalMetadata> goal = cfg.Session->Metadata().Goal;
      if (std::string text = goalReminder(goal); !TrimSpace(text).empty()) {
        Add(out, "goal", "ACTIVE GOAL", systemReminderMessage(text), true);
      }
      if (std::string text = goalBudgetLimitReminder(goal); !TrimSpace(text).empty()) {
        Add(out, "goal_budget_limit", "GOAL BUDGET LIMIT", systemReminderMessage(text), false);
      }
    }
  }
  // The empty label is harmless because time is never closed, and refresh is off because
  // pendingReminders repeats it by its own interval.
  if (auto m = buildTimeReminder(&cfg, now)) Add(out, "time", "", std::move(*m), false);
  // A code that normalizes to nothing leaves the language out, so an earlier language reminder
  // gets closed.
  if (std::string code = localization::Normalize(cfg.ResponseLanguage); !code.empty()) {
    Add(out, "language", "", systemReminderMessage(localization::ResponseReminder(code)), false);
  }
  if (!cfg.PlanMode) {
    for (keyedReminder& r : nudgeReminders(cfg)) out.push_back(std::move(r));
  }
  return out;
}

Time reminderTime(const json::RawMessage& value) {
  std::string_view raw = TrimSpace(value.bytes);
  std::string text(raw);
  // Only quoted values are decoded; a bare number keeps its raw text. Both forms then go through
  // the same parsing.
  if (raw.starts_with("\"") && json::Unmarshal(raw, &text)) return Time{};
  double seconds = 0;
  // Integers are tried first so that they do not pass through a double and lose precision.
  if (Result<int64_t> i = ParseInt(TrimSpace(text)); i.ok()) {
    if (*i <= 0) return Time{};
    return Time::Unix(*i, 0);
  }
  Result<double> f = ParseFloat(TrimSpace(text));
  if (!f.ok()) return Time{};
  seconds = *f;
  // The negated comparison also rejects NaN, and the upper bound keeps the cast within int64_t.
  // 1.7e9 gives 1700000000, and 1700000000.9 is cut to the same second.
  if (!(seconds >= 1) || seconds > 9.2e18) return Time{};
  return Time::Unix(static_cast<int64_t>(seconds), 0);
}

std::map<std::string, recordedReminder> latestRecordedReminders(
    const std::vector<provider::Message>& messages) {
  std::map<std::string, recordedReminder> latest;
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (m.Role != "user") continue;
    std::string kind = m.MetadataString(kReminderKindKey);
    if (kind.empty()) continue;
    recordedReminder rec{.index = i, .closed = metadataFlag(m, kReminderClosedKey)};
    if (auto at = m.Metadata.find(std::string(kReminderAtKey)); at != m.Metadata.end()) {
      rec.at = reminderTime(at->second);
    }
    auto earlier = latest.find(kind);
    if (metadataFlag(m, kReminderPointerKey)) {
      // A pointer inherits the text and position of the full statement before it. With a statement
      // at 1 and a pointer at 3, index is 3 but fullIndex stays 1. If the pointer's own text were
      // kept, pendingReminders would see a changed reminder on the next call. After a closing note
      // there is nothing to inherit, so the full text is due again.
      if (!rec.closed && earlier != latest.end() && earlier->second.full) {
        rec.content = earlier->second.content;
        rec.full = true;
        rec.fullIndex = earlier->second.fullIndex;
      } else {
        rec.content = m.Content;
      }
    } else {
      rec.content = m.Content;
      rec.full = !rec.closed;
      rec.fullIndex = rec.closed ? 0 : i;
    }
    // Messages are walked oldest first, so a later record replaces the earlier one, which has to
    // be read before this point.
    latest[kind] = std::move(rec);
  }
  return latest;
}

bool reminderDrifted(const std::vector<provider::Message>& messages, size_t index) {
  // The bounds check protects the unsigned subtraction, and the cheap count spares the token
  // estimate for near messages. For index 3, 43 messages leave 40 and do not count as drifted; 44
  // leave 41 and may.
  if (index >= messages.size() || messages.size() - index <= kReminderDriftMessages) return false;
  return TailTokens(messages, index) >= kReminderDriftTokens;
}

std::optional<provider::Message> skillReminderPointer(std::string_view kind) {
  if (!kind.starts_with(kActiveSkillKindPrefix)) return std::nullopt;
  std::string_view name = kind.substr(kActiveSkillKindPrefix.size());
  if (name.empty()) return std::nullopt;
  return systemReminderMessage(Sprintf(kSkillPointerFormat, name));
}

bool loadedSkillStillNear(const std::vector<provider::Message>& messages, size_t turn_start,
                          std::string_view kind) {
  if (!kind.starts_with(kActiveSkillKindPrefix)) return false;
  std::string_view name = kind.substr(kActiveSkillKindPrefix.size());
  // Walking back from the end, the newest matching load decides. Counting i down to turn_start and
  // reading i - 1 avoids wrapping below zero.
  for (size_t i = messages.size(); i > turn_start; --i) {
    const provider::Message& m = messages[i - 1];
    if (m.Role != "tool" || m.Name != "load_skill" || toolMessageFailed(m)) continue;
    auto match = SkillEnvelope().FindStringSubmatch(m.Content);
    // The kind carries the name in HTML-escaped form, so the name from the envelope is escaped
    // before comparing: "a&b" matches "a&amp;b".
    if (match.size() < 2 || !match[1].has_value() || HTMLEscape(*match[1]) != name) continue;
    return !reminderDrifted(messages, i - 1);
  }
  return false;
}

std::vector<provider::Message> pendingReminders(const LoopConfig& cfg,
                                                const std::vector<provider::Message>& messages,
                                                Time now) {
  const std::vector<keyedReminder> current = persistentReminders(cfg, messages, now);
  const std::map<std::string, recordedReminder> latest = latestRecordedReminders(messages);
  const size_t turn_start = currentUserTurnStart(messages);
  const int64_t at = now.Unix();

  // The views point into the strings of current, which must stay unchanged while this set is in
  // use.
  std::set<std::string_view> current_kinds;
  for (const keyedReminder& r : current) current_kinds.insert(r.kind);

  std::vector<provider::Message> out;
  // Closing notes follow the map's order, alphabetical by kind. Each is recorded under the kind it
  // closes, so the next call finds a closed record and does not repeat it.
  for (const auto& [kind, rec] : latest) {
    if (current_kinds.contains(kind) || rec.closed || kind == "time") continue;
    provider::Message note =
        Recorded(loopSyntheticReminder(Sprintf(kClosingFormat, ClosedKindLabel(kind))), kind, at);
    note.Metadata[std::string(kReminderClosedKey)] = json::RawMessage("true");
    out.push_back(std::move(note));
  }

  for (const keyedReminder& r : current) {
    auto it = latest.find(r.kind);
    if (it == latest.end() || it->second.closed) {
      // A skill loaded this turn already has its instructions in the tool result. The reminder is
      // held back until that result drifts.
      if (!loadedSkillStillNear(messages, turn_start, r.kind)) {
        out.push_back(Recorded(r.message, r.kind, at));
      }
      continue;
    }
    const recordedReminder& rec = it->second;
    // Time is settled before the text comparison, because its stamp differs from one second to the
    // next. It repeats after 300 seconds, in a new user turn, or when the stored time is
    // unreadable.
    if (r.kind == "time") {
      bool recent = rec.index >= turn_start && !rec.at.IsZero() &&
                    now.Sub(rec.at) < std::chrono::nanoseconds(kTimeReminderRepeat);
      if (!recent) out.push_back(Recorded(r.message, r.kind, at));
      continue;
    }
    if (r.message.Content != rec.content) {
      out.push_back(Recorded(r.message, r.kind, at));
      continue;
    }
    if (!r.refresh || !reminderDrifted(messages, rec.index)) continue;
    // The drift test measures from the latest record, but this reach measures from the full
    // statement. Successive pointers therefore do not extend it, and the full text goes out again
    // once it lies 160,000 tokens back.
    if (auto pointer = skillReminderPointer(r.kind);
        pointer.has_value() && rec.full &&
        TailTokens(messages, rec.fullIndex) < kReminderPointerReachTokens) {
      provider::Message sent = Recorded(std::move(*pointer), r.kind, at);
      // Without this mark the next call would take the short text for a full statement and see a
      // change.
      sent.Metadata[std::string(kReminderPointerKey)] = json::RawMessage("true");
      out.push_back(std::move(sent));
      continue;
    }
    out.push_back(Recorded(r.message, r.kind, at));
  }
  return out;
}

Error recordReminders(const Context& ctx, LoopConfig& cfg, std::vector<provider::Message>& history,
                      const std::vector<provider::Message>& pending) {
  // Messages appended before a failure stay in the history, so a later pendingReminders counts
  // them as sent. pending must be a separate vector, since history grows during the walk.
  for (const provider::Message& m : pending) {
    if (Error err = loopAppend(ctx, cfg.Session.get(), history, m)) return err;
  }
  return {};
}

std::string sessionCollaborationMode(session::Session* s) {
  // A null session and modes other than "plan" both fall through to "default".
  if (s != nullptr && s->Metadata().CollaborationMode == "plan") return "plan";
  return "default";
}

}  // namespace quelt::agent
