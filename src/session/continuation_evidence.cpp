/*
 * Walks a transcript one JSON value at a time, looks for the assistant message that made the
 * batch's calls, then gathers the tool results behind it until another assistant message appears.
 * Each value is decoded into small structs holding only the members the scan reads, and
 * MatchesBatch decides whether an assistant message is the batch's own.
 */
#include "session/continuation_evidence.h"

#include <map>

#include "base/strings.h"

namespace quelt::session {
namespace {

// The part of a transcript message the scan needs; everything else in a line is ignored.
struct evidenceFunction {
  std::string Name;
  std::string Arguments;
};
QUELT_JSON_RECORD(evidenceFunction, (Name, "name"), (Arguments, "arguments"));

struct evidenceToolCall {
  std::string ID;
  evidenceFunction Function;
};
QUELT_JSON_RECORD(evidenceToolCall, (ID, "id"), (Function, "function"));

struct evidenceMessage {
  std::string Role;
  std::string ToolCallID;
  std::vector<evidenceToolCall> ToolCalls;
  // Kept raw so that entries of any type decode; only the batch ID is parsed, in MatchesBatch.
  std::map<std::string, json::RawMessage> Metadata;
};
QUELT_JSON_RECORD(evidenceMessage, (Role, "role"), (ToolCallID, "tool_call_id"),
                  (ToolCalls, "tool_calls"), (Metadata, "metadata"));

// Calls must agree in number and order. Arguments are compared as text with only outer space
// trimmed, so {"a":1} and {"a": 1} differ.
bool MatchesBatch(const evidenceMessage& msg, std::string_view batch_id,
                  const std::vector<ContinuationCall>& calls) {
  if (calls.empty() || msg.ToolCalls.size() != calls.size()) return false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const evidenceToolCall& tc = msg.ToolCalls[i];
    if (tc.ID != calls[i].ToolCallID || tc.Function.Name != calls[i].ToolName ||
        TrimSpace(tc.Function.Arguments) != TrimSpace(calls[i].Args)) {
      return false;
    }
  }
  if (batch_id.empty()) return true;
  auto it = msg.Metadata.find("approval_batch_id");
  if (it == msg.Metadata.end()) return false;
  std::string stored;
  // A stored ID that is not a JSON string counts as no match, not as an error.
  if (json::Unmarshal(it->second.bytes, &stored)) return false;
  return stored == batch_id;
}

}  // namespace

std::pair<ContinuationEvidence, Error> ReadContinuationEvidence(
    std::string_view transcript, std::string_view batch_id,
    const std::vector<ContinuationCall>& calls) {
  std::set<std::string> wanted;
  bool results_only = batch_id.empty() && !calls.empty();
  for (const ContinuationCall& call : calls) {
    wanted.insert(call.ToolCallID);
    if (!call.ToolName.empty()) results_only = false;
  }
  ContinuationEvidence evidence;
  bool target_seen = false;
  size_t pos = 0;
  while (true) {
    while (pos < transcript.size() && IsSpace(static_cast<unsigned char>(transcript[pos]))) ++pos;
    if (pos >= transcript.size()) return {std::move(evidence), Error()};
    size_t end = json::ValueEnd(transcript, pos);
    // An unfinished last value is passed on whole, so the decoder reports the error.
    if (end == std::string_view::npos) end = transcript.size();
    evidenceMessage msg;
    if (Error err = json::Unmarshal(transcript.substr(pos, end - pos), &msg)) {
      return {std::move(evidence), err};
    }
    pos = end;
    if (msg.Role == "tool" && wanted.contains(msg.ToolCallID)) {
      if (results_only || target_seen) evidence.ToolResults.insert(msg.ToolCallID);
      // Both sides are sets, so repeated results or call IDs count once.
      if (results_only && evidence.ToolResults.size() == wanted.size()) {
        return {std::move(evidence), Error()};
      }
    } else if (msg.Role == "assistant") {
      if (target_seen) {
        evidence.AssistantAfter = true;
        return {std::move(evidence), Error()};
      }
      target_seen = MatchesBatch(msg, batch_id, calls);
      // Only results after the latest matching assistant message count.
      if (target_seen) evidence.ToolResults.clear();
    }
  }
}

}  // namespace quelt::session
