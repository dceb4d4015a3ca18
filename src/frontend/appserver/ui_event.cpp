/*
 * Turns protocol events into named UI events with JSON data, and those into the JSON text or value
 * that is sent on. translateEvent tests the event's dynamic type, collects members in a Data
 * builder and shortens long tool texts on the way. An encoding failure does not stop the
 * translation: it travels in the event's EncodeError and comes out as the error of encodeUIEvent.
 * Callers must also expect no event at all, since reasoning events are dropped.
 */
#include "frontend/appserver/ui_event.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "protocol/run_records.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

// Both limits count characters (code points), not bytes, and leave out the note that is added
// after a cut.
constexpr int kToolTextLimit = 6000;
constexpr int kToolInputLimit = 3000;

// The data of one event, built member by member; a member that cannot be encoded spoils the
// whole event.
class Data {
 public:
  template <class T>
  Data& Set(std::string key, const T& value) {
    auto encoded = json::Marshal(value);
    if (!encoded.ok()) {
      // Only the first failure is kept. Later members are still accepted, but Into then delivers
      // the error and no data.
      if (!error_) error_ = encoded.err();
      return *this;
    }
    members_[std::move(key)] = json::RawMessage(std::move(*encoded));
    return *this;
  }
  // Takes a value that is already JSON, so it is not encoded a second time into a string.
  Data& Raw(std::string key, json::RawMessage value) {
    members_[std::move(key)] = std::move(value);
    return *this;
  }
  // Consumes what was collected into one event. A member's error goes before an error of the whole
  // map, as it names the earlier cause.
  UIEvent Into(std::string name) {
    UIEvent ev;
    ev.Event = std::move(name);
    auto encoded = json::Marshal(members_);
    if (encoded.ok() && !error_) {
      // An empty map is "{}", never the unset null.
      ev.Data = json::RawMessage(members_.empty() ? std::string("{}") : std::move(*encoded));
    } else {
      ev.EncodeError = error_ ? error_ : encoded.err();
    }
    return ev;
  }

 private:
  std::map<std::string, json::RawMessage> members_;
  Error error_;
};

// A record (or nothing) as the whole data.
template <class T>
UIEvent RecordEvent(std::string name, const T& record) {
  UIEvent ev;
  ev.Event = std::move(name);
  auto encoded = json::Marshal(record);
  if (encoded.ok()) {
    ev.Data = json::RawMessage(std::move(*encoded));
  } else {
    ev.EncodeError = encoded.err();
  }
  return ev;
}

// Leaves Data unset, which differs from Data().Into(name), whose data is the empty object "{}".
UIEvent Bare(std::string name) {
  UIEvent ev;
  ev.Event = std::move(name);
  return ev;
}

// Prefers SubagentID and falls back to ID. Blank counts as missing, but a chosen id is returned
// untrimmed, so " a " keeps its spaces.
template <class E>
std::string SubagentID(const E& e) {
  if (!TrimSpace(e.SubagentID).empty()) return e.SubagentID;
  if (!TrimSpace(e.ID).empty()) return e.ID;
  return "";
}

// Integers become doubles, as a generic JSON reader gives them.
void NumbersAsDoubles(json::Value& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read separately, because those above the int64 range would turn negative
    // as int64_t. Doubles are exact only up to 2^53: 9007199254740993 becomes 9007199254740992.
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_structured()) {
    // Walks array elements and object values alike, changing them in place through the reference.
    for (auto& e : v) NumbersAsDoubles(e);
  }
}

UIEvent TurnEnd(const protocol::EventTurnComplete& e) {
  UIEvent ev = Bare("done");
  // A time of 0 or below means there is none, and the field stays unset.
  if (e.CompletedAt > 0) ev.CompletedAt = e.CompletedAt;
  // With usage the event is named "result" and carries the usage record as its data; without it,
  // it stays a bare "done". Only the name, data and error are taken over, so CompletedAt set above
  // survives.
  if (e.Usage) {
    UIEvent usage = RecordEvent("result", *e.Usage);
    ev.Event = std::move(usage.Event);
    ev.Data = std::move(usage.Data);
    ev.EncodeError = usage.EncodeError;
  }
  // The two reasons are copied only along with an outcome, matching encodeUIEvent, which writes
  // them under the same condition.
  if (!e.Outcome.empty()) {
    ev.Outcome = e.Outcome;
    ev.ProviderStopReason = e.ProviderStopReason;
    ev.Reason = e.Reason;
  }
  return ev;
}

}  // namespace

std::string truncateUIEventText(std::string_view text, int max) {
  // A limit of 0 or below means no limit. Text never has more characters than bytes, so a text
  // this short needs no counting.
  if (max <= 0 || text.size() <= static_cast<size_t>(max)) return std::string(text);
  // The bytes may exceed the limit while the characters do not: 6000 characters of three bytes
  // each are 18000 bytes and still pass whole at a limit of 6000.
  size_t total = utf8::RuneCount(text);
  if (total <= static_cast<size_t>(max)) return std::string(text);
  std::string out;
  size_t pos = 0;
  // Cannot run past the end, as the text is known to hold more than max characters.
  for (int n = 0; n < max; ++n) {
    utf8::Decoded d = utf8::DecodeRune(text, pos);
    // Size 1 marks a broken byte, which is replaced by U+FFFD. A genuine U+FFFD in the text takes
    // three bytes and is copied like any other character.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else {
      out.append(text.substr(pos, d.size));
    }
    pos += d.size;
  }
  // The note gives the full count and the kept count, and makes the result longer than max.
  out += Sprintf("\n\n[前端展示已截断：原始内容约 %d 字符，仅保留前 %d 字符。]",
                 static_cast<int64_t>(total), static_cast<int64_t>(max));
  return out;
}

// Gives the UI parsed JSON where it can, and otherwise an object with the text under "raw". An
// input of 3001 characters is cut to 3000 plus the note, which no longer parses, so it arrives as
// "raw" with "truncated" set. Empty input gives an unset value.
json::RawMessage parseUIEventToolInput(std::string_view raw) {
  if (raw.empty()) return {};
  std::string cut = truncateUIEventText(raw, kToolInputLimit);
  if (json::Valid(cut)) {
    json::Value v;
    if (!json::Unmarshal(cut, &v)) {
      // The value is encoded again after its numbers have become doubles, so the output can differ
      // in spelling from the raw input.
      NumbersAsDoubles(v);
      auto encoded = json::Marshal(v);
      if (encoded.ok()) return json::RawMessage(std::move(*encoded));
    }
  }
  json::Value m = json::Value::object();
  m["raw"] = cut;
  // Input that was merely invalid JSON is unchanged by the cut and gets no "truncated" member.
  if (cut != raw) m["truncated"] = true;
  return json::RawMessage(*json::Marshal(m));
}

// The first matching type decides. No value means that the event is not to be shown, which is not
// the same as an event without data.
std::optional<UIEvent> translateEvent(const protocol::Event* event) {
  using namespace protocol;  // NOLINT: the event records
  // A null event still yields an event, with an empty name and no data.
  if (event == nullptr) return Bare("");
  if (auto* e = dynamic_cast<const EventAgentMessageDelta*>(event)) {
    return Data().Set("text", e->Delta).Into("text_delta");
  }
  if (auto* e = dynamic_cast<const EventAgentMessage*>(event)) {
    return Data().Set("text", e->Text).Into("text");
  }
  if (dynamic_cast<const EventAgentReasoning*>(event) ||
      dynamic_cast<const EventAgentReasoningDelta*>(event)) {
    return std::nullopt;
  }
  if (auto* e = dynamic_cast<const EventAgentStatus*>(event)) {
    Data d;
    d.Set("message", e->Message);
    // Kind, the attempt counters and clear are sent only when set, so a plain status holds just
    // its message.
    if (!e->Kind.empty()) d.Set("kind", e->Kind);
    if (e->Attempt > 0) d.Set("attempt", e->Attempt);
    if (e->MaxAttempts > 0) d.Set("max_attempts", e->MaxAttempts);
    if (e->Clear) d.Set("clear", true);
    return d.Into("status");
  }
  if (auto* e = dynamic_cast<const EventError*>(event)) {
    Data d;
    d.Set("message", e->Message);
    if (!e->Code.empty()) d.Set("code", e->Code);
    if (e->ProviderRevision) d.Set("provider_revision", *e->ProviderRevision);
    return d.Into("error");
  }
  // The call's id is sent as "id" here and as "tool_use_id" in the output and result events below,
  // which lets the UI join them.
  if (auto* e = dynamic_cast<const EventToolCallBegin*>(event)) {
    return Data()
        .Set("id", e->CallID)
        .Set("name", e->Name)
        .Raw("input", parseUIEventToolInput(e->Input))
        .Into("tool_use");
  }
  // Deltas pass uncut, so the streamed text may be longer than the final content, which is limited
  // to 6000 characters.
  if (auto* e = dynamic_cast<const EventToolCallOutputDelta*>(event)) {
    return Data().Set("tool_use_id", e->CallID).Set("text", e->Delta).Into("tool_output_delta");
  }
  if (auto* e = dynamic_cast<const EventToolCallEnd*>(event)) {
    return Data()
        .Set("tool_use_id", e->CallID)
        .Set("content", truncateUIEventText(e->Output, kToolTextLimit))
        .Set("is_error", e->IsError)
        .Into("tool_result");
  }
  if (auto* e = dynamic_cast<const EventSubagentBegin*>(event)) {
    return Data()
        .Set("id", SubagentID(*e))
        .Set("parent_call_id", e->ParentCallID)
        .Set("agent", e->Agent)
        .Set("task", e->Task)
        .Into("subagent_start");
  }
  if (auto* e = dynamic_cast<const EventSubagentDelta*>(event)) {
    return Data()
        .Set("id", SubagentID(*e))
        .Set("agent", e->Agent)
        .Set("text", e->Delta)
        .Into("subagent_delta");
  }
  // "id" names the subagent and "call_id" the tool call within it; the matching result event
  // carries both again.
  if (auto* e = dynamic_cast<const EventSubagentToolCallBegin*>(event)) {
    return Data()
        .Set("id", SubagentID(*e))
        .Set("agent", e->Agent)
        .Set("call_id", e->CallID)
        .Set("name", e->Name)
        .Raw("input", parseUIEventToolInput(e->Input))
        .Into("subagent_tool_call");
  }
  if (auto* e = dynamic_cast<const EventSubagentToolCallEnd*>(event)) {
    return Data()
        .Set("id", SubagentID(*e))
        .Set("agent", e->Agent)
        .Set("call_id", e->CallID)
        .Set("name", e->Name)
        .Set("output", truncateUIEventText(e->Output, kToolTextLimit))
        .Set("is_error", e->IsError)
        .Into("subagent_tool_result");
  }
  if (auto* e = dynamic_cast<const EventSubagentEnd*>(event)) {
    return Data()
        .Set("id", SubagentID(*e))
        .Set("agent", e->Agent)
        .Set("result", truncateUIEventText(e->Result, kToolTextLimit))
        .Set("is_error", e->IsError)
        .Set("outcome", e->Outcome)
        .Into("subagent_end");
  }
  if (auto* e = dynamic_cast<const EventTaskSnapshot*>(event)) {
    return Data().Set("tasks", e->Tasks).Into("task_snapshot");
  }
  if (auto* e = dynamic_cast<const EventEditedFiles*>(event)) {
    return Data().Set("files", e->Files).Into("edited_files");
  }
  if (auto* e = dynamic_cast<const EventBgTaskStarted*>(event)) {
    return Data()
        .Set("task_id", e->TaskID)
        .Set("command", e->Command)
        .Set("pid", e->PID)
        .Set("cwd", e->CWD)
        .Set("log_path", e->LogPath)
        .Set("started_at", e->StartedAt)
        .Set("originating_session", e->OriginatingSession)
        .Set("owner_id", e->OwnerID)
        .Set("agent_name", e->AgentName)
        .Set("agent_type", e->AgentType)
        .Set("agent_depth", e->AgentDepth)
        .Set("owner_detached", e->OwnerDetached)
        .Into("bg_task_started");
  }
  if (auto* e = dynamic_cast<const EventBgTaskOutput*>(event)) {
    return Data().Set("task_id", e->TaskID).Set("delta", e->Delta).Into("bg_task_output");
  }
  // Every member is sent for each state change, including those that are empty in the current
  // state.
  if (auto* e = dynamic_cast<const EventBgTaskStateChange*>(event)) {
    return Data()
        .Set("task_id", e->TaskID)
        .Set("status", e->Status)
        .Set("exit_code", e->ExitCode)
        .Set("finished_at", e->FinishedAt)
        .Set("error", e->Error)
        .Set("detached", e->Detached)
        .Into("bg_task_state_change");
  }
  // Here the arguments go out as one JSON string after the cut, unlike the "input" of tool_use,
  // which is parsed.
  if (auto* e = dynamic_cast<const EventToolApprovalRequest*>(event)) {
    return Data()
        .Set("call_id", e->CallID)
        .Set("batch_id", e->BatchID)
        .Set("batch_size", e->BatchSize)
        .Set("tool_call_id", e->ToolCallID)
        .Set("tool_name", e->ToolName)
        .Set("args", truncateUIEventText(e->Args, kToolInputLimit))
        .Set("response_token", e->ResponseToken)
        .Into("tool_approval_request");
  }
  if (auto* e = dynamic_cast<const EventAskUserRequest*>(event)) {
    Data d;
    d.Set("call_id", e->CallID)
        .Set("tool_call_id", e->ToolCallID)
        .Set("questions", e->Questions)
        .Set("response_token", e->ResponseToken);
    // An expiry of 0 means none and is left out, so that it is not taken for a moment in the past.
    if (e->ExpiresAtMS != 0) d.Set("expires_at_ms", e->ExpiresAtMS);
    return d.Into("ask_user_request");
  }
  if (auto* e = dynamic_cast<const EventRunState*>(event)) {
    return Data().Set("run", e->Run).Set("disposition", e->Disposition).Into("run_state");
  }
  if (auto* e = dynamic_cast<const EventTurnComplete*>(event)) return TurnEnd(*e);
  // The usage record is the data itself, with no member around it.
  if (auto* e = dynamic_cast<const EventContextUsageUpdated*>(event)) {
    return RecordEvent("context_usage", e->Usage);
  }
  if (auto* e = dynamic_cast<const EventContextCompaction*>(event)) {
    return Data().Set("message", e->Message).Into("context_compaction");
  }
  if (auto* e = dynamic_cast<const EventSteerApplied*>(event)) {
    return Data()
        .Set("text", e->Text)
        .Set("attachments", e->Attachments)
        .Set("client_message_id", e->ClientMessageID)
        .Into("steer_applied");
  }
  if (auto* e = dynamic_cast<const EventCollaborationMode*>(event)) {
    return Data()
        .Set("session_id", e->SessionID)
        .Set("collaboration_mode", e->Mode)
        .Into("collaboration_mode");
  }
  if (auto* e = dynamic_cast<const EventAgentProfileChanged*>(event)) {
    return Data().Set("profile", e->Profile).Into("agent_profile_changed");
  }
  if (auto* e = dynamic_cast<const EventSessionForked*>(event)) {
    return Data()
        .Set("source_session_id", e->SourceSessionID)
        .Set("session", e->Session)
        .Set("messages", e->Messages)
        .Into("session_forked");
  }
  if (auto* e = dynamic_cast<const EventSessionGoalUpdate*>(event)) {
    return Data().Set("session_id", e->SessionID).Set("goal", e->Goal).Into("session_goal_update");
  }
  if (auto* e = dynamic_cast<const EventSessionWorkflow*>(event)) {
    return Data()
        .Set("session_id", e->SessionID)
        .Set("workflow", e->Workflow)
        .Into("session_workflow");
  }
  // The arguments are passed on as they are, with no length limit, since cutting them would break
  // the command.
  if (auto* e = dynamic_cast<const EventInAppBrowserCommand*>(event)) {
    return Data()
        .Set("request_id", e->RequestID)
        .Set("session_id", e->SessionID)
        .Set("tool", e->Tool)
        .Raw("args", e->Args)
        .Set("deadline_unix_ms", e->DeadlineUnixMS)
        .Into("in_app_browser_command");
  }
  if (auto* e = dynamic_cast<const EventSkillMarketInstallProgress*>(event)) {
    return Data()
        .Set("plugin_id", e->PluginID)
        .Set("plugin_name", e->PluginName)
        .Set("status", e->Status)
        .Set("current", e->Current)
        .Set("total", e->Total)
        .Set("message", e->Message)
        .Raw("plan", e->Plan)
        .Into("skill_market_install_progress");
  }
  // These signals carry nothing but their name, yet their data is "{}" and not unset.
  if (dynamic_cast<const EventSkillMarketReady*>(event)) {
    return Data().Into("skill_market_ready");
  }
  if (dynamic_cast<const EventSkillMarketCatalogChanged*>(event)) {
    return Data().Into("skill_market_catalog_changed");
  }
  if (dynamic_cast<const EventModelCatalogChanged*>(event)) {
    return Data().Into("model_catalog_changed");
  }
  // The text is not shortened here; "truncated" is passed on from the event.
  if (auto* e = dynamic_cast<const EventBioCellUpdate*>(event)) {
    return Data()
        .Set("session_id", e->SessionID)
        .Set("kind", e->Kind)
        .Set("cell", e->Cell)
        .Set("cell_id", e->CellID)
        .Set("attempt_id", e->AttemptID)
        .Set("generation_id", e->GenerationID)
        .Set("sequence", e->Sequence)
        .Set("text", e->Text)
        .Set("truncated", e->Truncated)
        .Into("bio_cell_update");
  }
  if (auto* e = dynamic_cast<const EventBioKernelUpdate*>(event)) {
    return Data().Set("kernel", e->Kernel).Into("bio_kernel_update");
  }
  if (auto* e = dynamic_cast<const EventBioVariablesSnapshot*>(event)) {
    return Data()
        .Set("session_id", e->SessionID)
        .Set("generation_id", e->GenerationID)
        .Set("runtime_owner_id", e->RuntimeOwnerID)
        .Set("language", e->Language)
        .Set("variables", e->Variables)
        .Set("truncated", e->Truncated)
        .Set("updated_at", e->UpdatedAt)
        .Into("bio_variables_snapshot");
  }
  if (auto* e = dynamic_cast<const EventBioArtifactVersionCreated*>(event)) {
    return Data()
        .Set("session_id", e->SessionID)
        .Set("artifact_id", e->ArtifactID)
        .Set("version_id", e->VersionID)
        .Set("source_kind", e->SourceKind)
        .Set("attempt_id", e->AttemptID)
        .Set("generation_id", e->GenerationID)
        .Into("bio_artifact_version_created");
  }
  if (dynamic_cast<const EventChatRunStarted*>(event)) return Bare("incoming_run");
  // A type not handled above is still sent, under its protocol name and without data, so its
  // content is lost to the UI until a case is added.
  return Bare(std::string(EventType(event)));
}

// Builds the top-level object, or returns the error kept since translation, in which case nothing
// is encoded.
Result<std::string> encodeUIEvent(const UIEvent& event, const UIEventFields& extra) {
  if (event.EncodeError) return event.EncodeError;
  std::map<std::string, json::RawMessage> top;
  // Extra fields go in first, so the event's own keys replace extras of the same name. An extra
  // "completed_at" survives only if the event has no time of its own.
  for (const auto& [key, value] : extra) top[key] = value;
  top["event"] = json::RawMessage(*json::Marshal(event.Event));
  top["data"] = event.Data;
  if (event.CompletedAt) top["completed_at"] = json::RawMessage(std::to_string(*event.CompletedAt));
  // The outcome decides for all three keys: with it, the two reasons are written even when empty;
  // without it, none of them is added.
  if (event.Outcome) {
    top["outcome"] = json::RawMessage(*json::Marshal(*event.Outcome));
    top["provider_stop_reason"] = json::RawMessage(*json::Marshal(event.ProviderStopReason));
    top["reason"] = json::RawMessage(*json::Marshal(event.Reason));
  }
  return json::Marshal(top);
}

// Goes through the encoded text and parses it back, so the value has the same keys and members as
// the JSON that encodeUIEvent gives without extra fields.
Result<json::Value> uiEventValue(const UIEvent& event) {
  auto encoded = encodeUIEvent(event);
  if (!encoded.ok()) return encoded.err();
  json::Value v;
  if (Error err = json::Unmarshal(*encoded, &v)) return err;
  return v;
}

}  // namespace quelt::appserver
