/*
 * Turns stored session folders into LLaMA-Factory training samples, one JSON line each, handed to
 * the caller's writer. For each session the messages are read, reduced to the longest prefix that
 * alternates properly, and joined with the training contexts those messages name. The contexts
 * supply tool definitions and fill in a missing system prompt or model; tools without a definition
 * get a schema guessed from a call. Both export functions share buildLLaMAFactorySample and
 * writeSample, and differ in how they treat a session that yields no sample.
 */
#include "session/training_export.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "provider/message.h"
#include "session/ids.h"
#include "session/listing.h"
#include "session/message_search.h"
#include "session/session.h"
#include "session/training.h"

namespace quelt::session {

// The sample's records, in the key order of the format.
struct llamaFactoryMessage {
  std::string Role;
  std::string Content;
  std::vector<provider::ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
};
// Role and content are written even when empty; the other keys are left out then.
QUELT_JSON_RECORD(llamaFactoryMessage, (Role, "role"), (Content, "content"),
                  (ToolCalls, "tool_calls", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (Name, "name", kOmitEmpty));

struct llamaFactoryFunction {
  std::string Name;
  std::string Description;
  // Raw JSON, so a captured schema is passed on as recorded instead of being rebuilt from fields.
  json::RawMessage Parameters;
};
QUELT_JSON_RECORD(llamaFactoryFunction, (Name, "name"), (Description, "description"),
                  (Parameters, "parameters"));

struct llamaFactoryTool {
  std::string Type;
  llamaFactoryFunction Function;
};
QUELT_JSON_RECORD(llamaFactoryTool, (Type, "type"), (Function, "function"));

struct llamaFactorySource {
  std::string SessionID;
  std::string Title;
  std::string Model;
  std::string ReasoningEffort;
  bool ContextCaptured = false;
};
// context_captured is written even when false, so each sample tells whether a context was found
// for it.
QUELT_JSON_RECORD(llamaFactorySource, (SessionID, "session_id"), (Title, "title", kOmitEmpty),
                  (Model, "model", kOmitEmpty), (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (ContextCaptured, "context_captured"));

struct llamaFactorySample {
  std::vector<llamaFactoryMessage> Messages;
  std::string System;
  std::vector<llamaFactoryTool> Tools;
  llamaFactorySource Quelt;
};
QUELT_JSON_RECORD(llamaFactorySample, (Messages, "messages"), (System, "system", kOmitEmpty),
                  (Tools, "tools", kOmitEmpty), (Quelt, "quelt"));

namespace {

// Stands as the description of each guessed tool, so that users of the data can tell it from a
// recorded definition.
constexpr std::string_view kInferredDescription =
    "Schema inferred from a legacy Quelt session; verify before production training.";

// Carries the sample with the figures that writeSample adds to the report once the line is
// written.
struct builtSample {
  llamaFactorySample sample;
  int64_t inferred = 0;
  bool captured = false;
};

// Messages serialised with "messages" always a list, even when empty.
Result<std::string> encodeSample(const llamaFactorySample& sample) {
  json::EncodeOptions options;
  // Keeps "<" and ">" readable in the output, which matters for the think tags that exportMessages
  // adds.
  options.escape_html = false;
  Result<std::string> line = json::Marshal(sample, options);
  if (!line.ok()) return line.err();
  // Line breaks inside strings are escaped by JSON, so this one marks the end of the record.
  line->push_back('\n');
  return line;
}

struct trainingPrefix {
  std::vector<provider::Message> messages;
  std::string system;
};

// Reduces the messages to turns and requires prompt and reply to alternate, starting with a prompt
// and ending with a reply. A run of tool messages is one observation: user, assistant with calls,
// tool, tool, assistant becomes user, function, observation, assistant, four turns and valid.
bool validOpenAITrajectory(const std::vector<provider::Message>& messages) {
  std::vector<std::string_view> turns;
  bool in_tools = false;
  for (const provider::Message& m : messages) {
    if (m.Role == "tool") {
      in_tools = true;
      continue;
    }
    // The first message after a run of tool results closes the run; a run at the very end is
    // closed after the loop.
    if (in_tools) turns.push_back("observation");
    in_tools = false;
    if (m.Role == "user") {
      turns.push_back("user");
    } else if (m.Role == "assistant") {
      turns.push_back(m.ToolCalls.empty() ? "assistant" : "function");
    } else {
      return false;
    }
  }
  if (in_tools) turns.push_back("observation");
  // An odd count means that the last prompt has no reply, as in user, function, observation.
  if (turns.empty() || turns.size() % 2 != 0) return false;
  for (size_t i = 0; i < turns.size(); ++i) {
    const bool prompt = turns[i] == "user" || turns[i] == "observation";
    const bool reply = turns[i] == "assistant" || turns[i] == "function";
    // Even positions must hold a prompt and odd ones a reply, so two user messages in a row fail.
    if (i % 2 == 0 ? !prompt : !reply) return false;
  }
  return true;
}

// A reminder the agent's loop adds to a user turn for the model (the current time, the reply
// language, a quote of the request). Every real turn records some right after the user's own
// message; kept, they would make two user turns in a row and no real conversation would export.
bool runtimeReminder(const provider::Message& m) {
  if (m.Role != "user") return false;
  auto mark = m.Metadata.find("loop_synthetic_reminder");
  // The metadata value is raw JSON, so it is compared as text. A message without a true mark can
  // still be recognised by its wording below.
  if (mark != m.Metadata.end() && TrimSpace(mark->second.bytes) == "true") return true;
  return IsSystemReminderText(m.TextContent());
}

std::optional<trainingPrefix> longestValidTrainingPrefix(
    const std::vector<provider::Message>& all) {
  trainingPrefix out;
  std::vector<provider::Message> kept;
  for (const provider::Message& m : all) {
    if (m.Role == "system") {
      // The first system message with text wins; later ones are dropped, since the sample has room
      // for one system prompt.
      if (out.system.empty()) out.system = m.TextContent();
      continue;
    }
    if (m.Role != "user" && m.Role != "assistant" && m.Role != "tool") continue;
    if (runtimeReminder(m)) continue;
    // Drops everything before the first user message, because a valid trajectory has to start with
    // a prompt.
    if (kept.empty() && m.Role != "user") continue;
    kept.push_back(m);
  }
  // Tries the longest prefix first and shortens it until one is valid. For user, assistant, user,
  // user, assistant the full five turns fail, the prefixes ending in a user message are passed
  // over, and the first two messages are returned.
  for (size_t n = kept.size(); n >= 1; --n) {
    if (kept[n - 1].Role != "assistant") continue;
    std::vector<provider::Message> prefix(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(n));
    if (validOpenAITrajectory(prefix)) {
      out.messages = std::move(prefix);
      return out;
    }
  }
  return std::nullopt;
}

// Loads each named context once, in the order of first mention. The callers rely on that order:
// the first usable prompt or model is taken, while the last definition of a tool wins.
Result<std::vector<TrainingContext>> loadReferencedTrainingContexts(
    std::string_view dir, const std::vector<provider::Message>& messages) {
  std::vector<TrainingContext> out;
  std::set<std::string> seen;
  for (const provider::Message& m : messages) {
    if (m.TrainingContextID.empty() || !seen.insert(m.TrainingContextID).second) continue;
    // Checked before the id becomes part of a path; a malformed one fails the load instead of
    // being passed over.
    if (!validTrainingContextID(m.TrainingContextID)) {
      return Errorf("invalid training context id %q", m.TrainingContextID);
    }
    Result<std::string> data =
        ReadFile(filepath::Join(dir, "training-contexts", m.TrainingContextID + ".json"));
    if (!data.ok()) {
      // A context file that is gone is tolerated and the sample is built without it; any other
      // read failure is returned.
      if (fileops::FileMissing(data.err())) continue;
      return data.err();
    }
    TrainingContext context;
    if (Error err = json::Unmarshal(*data, &context)) return err;
    out.push_back(std::move(context));
  }
  return out;
}

// Builds a schema from one example value, going down into arrays and objects. The value {"n": [1]}
// gives an object whose property n is an array with number items.
json::Value inferredJSONSchema(const json::Value& v) {
  if (v.is_string()) return {{"type", "string"}};
  if (v.is_boolean()) return {{"type", "boolean"}};
  if (v.is_number()) return {{"type", "number"}};
  if (v.is_array()) {
    json::Value out = {{"type", "array"}};
    // The first element speaks for the whole list; an empty list gets no items entry.
    if (!v.empty()) out["items"] = inferredJSONSchema(v.front());
    return out;
  }
  if (v.is_object()) {
    json::Value properties = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      properties[it.key()] = inferredJSONSchema(it.value());
    }
    return {{"type", "object"}, {"properties", properties}, {"additionalProperties", true}};
  }
  // A null says nothing about the type, so it gets the empty schema, which accepts any value.
  return json::Value::object();
}

llamaFactoryTool inferredTool(const provider::ToolCall& call) {
  json::Value properties = json::Value::object();
  json::Value args;
  // Unmarshal returns an error, so the negation means success. Arguments that do not parse, or are
  // not an object, leave the properties empty and the tool is still exported.
  if (!json::Unmarshal(call.Function.Arguments, &args) && args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      properties[it.key()] = inferredJSONSchema(it.value());
    }
  }
  // One call may not show every argument, so additional properties are allowed and none is marked
  // as required.
  json::Value parameters = {
      {"type", "object"}, {"properties", properties}, {"additionalProperties", true}};
  Result<std::string> encoded = json::Marshal(parameters);
  return {.Type = "function",
          .Function = {.Name = call.Function.Name,
                       .Description = std::string(kInferredDescription),
                       .Parameters = json::RawMessage(encoded.ok() ? *encoded : "{}")}};
}

std::pair<std::vector<llamaFactoryTool>, int64_t> exportTools(
    const std::vector<TrainingContext>& contexts, const std::vector<provider::Message>& messages) {
  // Keyed by name, which removes duplicates and makes the output order alphabetical and
  // repeatable.
  std::map<std::string, llamaFactoryTool> table;
  for (const TrainingContext& context : contexts) {
    for (const provider::Tool& tool : context.Tools) {
      if (tool.Function.Name.empty()) continue;
      // A later context overwrites an earlier one, so a tool whose definition changed is exported
      // in its newest recorded form.
      table[tool.Function.Name] = {.Type = tool.Type,
                                   .Function = {.Name = tool.Function.Name,
                                                .Description = tool.Function.Description,
                                                .Parameters = tool.Function.Parameters}};
    }
  }
  int64_t inferred = 0;
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      std::string name(TrimSpace(call.Function.Name));
      // Recorded definitions take precedence over guesses. A guessed tool enters the table as
      // well, so three calls to one unknown tool count as one inferred tool, shaped by the first
      // call.
      if (name.empty() || table.contains(name)) continue;
      table[name] = inferredTool(call);
      ++inferred;
    }
  }
  std::vector<llamaFactoryTool> out;
  for (auto& [name, tool] : table) out.push_back(std::move(tool));
  return {std::move(out), inferred};
}

std::vector<llamaFactoryMessage> exportMessages(const std::vector<provider::Message>& messages,
                                                const LLaMAFactoryExportOptions& options) {
  std::vector<llamaFactoryMessage> out;
  for (const provider::Message& m : messages) {
    std::string content = m.TextContent();
    // A message without text falls back to the display text in its metadata, used only if that
    // decodes as a JSON string.
    if (content.empty()) {
      auto it = m.Metadata.find("display_text");
      std::string shown;
      if (it != m.Metadata.end() && !json::Unmarshal(it->second.bytes, &shown)) {
        content = std::move(shown);
      }
    }
    // Thinking goes in front of the reply on request: thinking "a" and content "b" give "<think>",
    // "a", "</think>" and "b" on four lines.
    if (options.IncludeThinking && m.Role == "assistant" && !TrimSpace(m.Thinking).empty()) {
      content = "<think>\n" + m.Thinking + "\n</think>\n" + content;
    }
    out.push_back({.Role = m.Role,
                   .Content = std::move(content),
                   .ToolCalls = m.ToolCalls,
                   .ToolCallID = m.ToolCallID,
                   .Name = m.Name});
  }
  return out;
}

std::vector<provider::Message> readExportMessages(const Context& ctx, std::string_view dir) {
  auto [archive, ok] = readMessagesJSONL(ctx, filepath::Join(dir, "messages.jsonl"));
  // The full archive is preferred; the compact file is read only when the archive cannot be read
  // or holds no messages.
  if (ok && !archive.empty()) return std::move(archive);
  auto [current, current_ok] =
      readMessagesJSONL(ctx, filepath::Join(dir, "messages.compact.jsonl"));
  if (!current_ok) return {};
  // A structured binding is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(current);
}

// Has three outcomes: an error, an empty optional when no valid prefix exists, or a sample.
// Callers must check both layers.
Result<std::optional<builtSample>> buildLLaMAFactorySample(
    const Context& ctx, std::string_view sessions_dir, std::string_view id,
    const LLaMAFactoryExportOptions& options) {
  const std::string dir = filepath::Join(sessions_dir, id);
  std::optional<trainingPrefix> prefix = longestValidTrainingPrefix(readExportMessages(ctx, dir));
  if (!prefix) return std::optional<builtSample>();
  SessionMetadata metadata = readSessionMetadata(ctx, dir);
  // Only the messages kept in the prefix are searched, so contexts of messages that were cut off
  // do not affect the sample.
  Result<std::vector<TrainingContext>> contexts =
      loadReferencedTrainingContexts(dir, prefix->messages);
  if (!contexts.ok()) return Errorf("load training contexts for %s: %w", id, contexts.err());
  auto [tools, inferred] = exportTools(*contexts, prefix->messages);
  std::string system = prefix->system;
  // The conversation's own system message comes first; otherwise the first context with a prompt
  // that is not blank supplies it.
  if (system.empty()) {
    for (const TrainingContext& c : *contexts) {
      if (!TrimSpace(c.SystemPrompt).empty()) {
        system = c.SystemPrompt;
        break;
      }
    }
  }
  // The session's metadata takes precedence over the model named in the contexts.
  std::string model = metadata.Model;
  if (model.empty()) {
    for (const TrainingContext& c : *contexts) {
      if (!c.Model.empty()) {
        model = c.Model;
        break;
      }
    }
  }
  builtSample out;
  out.inferred = inferred;
  // One loaded context is enough to count as captured, even if files for other messages were gone.
  out.captured = !contexts->empty();
  out.sample = {.Messages = exportMessages(prefix->messages, options),
                .System = std::move(system),
                .Tools = std::move(tools),
                .Quelt = {.SessionID = std::string(id),
                          .Title = metadata.Title,
                          .Model = std::move(model),
                          .ReasoningEffort = metadata.ReasoningEffort,
                          .ContextCaptured = out.captured}};
  return std::optional<builtSample>(std::move(out));
}

Error writeSample(const builtSample& built, std::string_view id, const LLaMAFactoryWriter& write,
                  LLaMAFactoryExportReport* report) {
  Result<std::string> line = encodeSample(built.sample);
  Error err = line.ok() ? write(*line) : line.err();
  if (err) return Errorf("encode session %s: %w", id, err);
  // Reached only after the writer accepted the line, so the report never counts a sample that was
  // not delivered.
  report->InferredTools += built.inferred;
  (built.captured ? report->ContextSamples : report->LegacySamples) += 1;
  report->Samples += 1;
  return Error();
}

}  // namespace

std::pair<LLaMAFactoryExportReport, Error> ExportLLaMAFactory(
    const Context& ctx, std::string_view sessions_dir, const LLaMAFactoryWriter& write,
    const LLaMAFactoryExportOptions& options) {
  LLaMAFactoryExportReport report;
  Result<std::vector<DirEntry>> entries = ReadDir(sessions_dir);
  if (!entries.ok()) return {report, Errorf("read sessions directory: %w", entries.err())};
  // Sorted by name, so that repeated exports of the same folders give their lines in the same
  // order.
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& entry : *entries) {
    // Plain files and hidden folders are not sessions and do not enter any count.
    if (!entry.IsDir() || entry.name.starts_with(".")) continue;
    if (Error err = ctx.Err()) return {report, err};
    // Counted before the id check, so after a complete run Sessions equals Samples plus Skipped.
    report.Sessions += 1;
    if (!ValidateSessionID(entry.name).ok()) {
      report.Skipped += 1;
      continue;
    }
    Result<std::optional<builtSample>> built =
        buildLLaMAFactorySample(ctx, sessions_dir, entry.name, options);
    // One session that cannot be built ends the whole export. The report then covers the work so
    // far, and lines already passed to the writer stay there.
    if (!built.ok()) return {report, built.err()};
    if (!*built) {
      report.Skipped += 1;
      continue;
    }
    if (Error err = writeSample(**built, entry.name, write, &report)) return {report, err};
  }
  return {report, Error()};
}

std::pair<LLaMAFactoryExportReport, Error> ExportLLaMAFactorySession(
    const Context& ctx, std::string_view sessions_dir, std::string_view session_id,
    const LLaMAFactoryWriter& write, const LLaMAFactoryExportOptions& options) {
  LLaMAFactoryExportReport report;
  Result<std::string> id = ValidateSessionID(session_id);
  // An invalid id is an error here, with Sessions still 0, whereas the folder export counts such a
  // name as skipped.
  if (!id.ok()) return {report, id.err()};
  report.Sessions = 1;
  Result<std::optional<builtSample>> built =
      buildLLaMAFactorySample(ctx, sessions_dir, *id, options);
  if (!built.ok()) return {report, built.err()};
  if (!*built) {
    report.Skipped = 1;
    // The caller asked for this very session, so having nothing to export is reported as an error
    // as well as a skip.
    return {report, ErrNoLLaMAFactorySample};
  }
  Error err = writeSample(**built, *id, write, &report);
  return {report, err};
}

// Describes an exported file to LLaMA-Factory as a dataset entry under the given name. The column
// and tag names must agree with the JSON keys registered for the sample and message records above;
// renaming a key there means changing it here too.
json::Value LLaMAFactoryDatasetInfo(std::string_view name, std::string_view file_name) {
  json::Value entry = {
      {"file_name", std::string(file_name)},
      {"formatting", "openai"},
      {"columns", {{"messages", "messages"}, {"system", "system"}, {"tools", "tools"}}},
      {"tags",
       {{"role_tag", "role"},
        {"content_tag", "content"},
        {"user_tag", "user"},
        {"assistant_tag", "assistant"},
        {"observation_tag", "tool"},
        {"function_tag", "function_call"},
        {"system_tag", "system"}}}};
  json::Value out = json::Value::object();
  out[std::string(name)] = std::move(entry);
  return out;
}

}  // namespace quelt::session
