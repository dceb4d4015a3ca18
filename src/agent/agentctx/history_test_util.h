// Message builders and a generated conversation for the compaction tests: user requests,
// assistant turns with tool-call batches, long tool results, images, and earlier summaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "provider/message.h"

namespace quelt::agentctx::testing {

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

inline provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{.ID = std::move(id),
                            .Type = "function",
                            .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
}

inline provider::Message Assistant(std::vector<provider::ToolCall> calls,
                                   std::string content = "") {
  provider::Message m = Msg("assistant", std::move(content));
  m.ToolCalls = std::move(calls);
  return m;
}

inline provider::Message ToolResult(std::string id, std::string name, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

inline provider::Message ImageUser(std::string text) {
  provider::Message m = Msg("user", text);
  m.ContentParts = {provider::ContentPart{.Type = "text", .Text = std::move(text)},
                    provider::ContentPart{.Type = "image_url",
                                          .ImageURL = provider::ImageURL{
                                              .URL = "data:image/png;base64,iVBORw0KGgo="}}};
  return m;
}

// A conversation as a coding run leaves it: a system prompt, then rounds of a user request (every
// fourth with an image), an assistant batch of read_file / exec / edit_file calls with results of
// result_bytes each, and a short assistant answer. Round n reads /w/in<n>.txt and edits
// /w/f<n>.txt.
inline std::vector<provider::Message> GeneratedHistory(int rounds, size_t result_bytes) {
  std::vector<provider::Message> h;
  h.push_back(Msg("system", "You are an AI agent running on the Quelt runtime."));
  for (int r = 0; r < rounds; ++r) {
    std::string n = std::to_string(r);
    std::string text = "request " + n + ": update /w/f" + n + ".txt";
    h.push_back(r % 4 == 3 ? ImageUser(text) : Msg("user", text));
    std::string path = "/w/f" + n + ".txt";
    h.push_back(Assistant({Call("r" + n, "read_file", "{\"path\":\"/w/in" + n + ".txt\"}"),
                           Call("x" + n, "exec", "{\"command\":\"grep -n todo " + path + "\"}"),
                           Call("e" + n, "edit_file",
                                "{\"path\":\"" + path + "\",\"old\":\"a\",\"new\":\"" +
                                    std::string(120, 'b') + "\"}")},
                          "Looking at " + path));
    h.push_back(ToolResult("r" + n, "read_file", std::string(result_bytes, 'r')));
    h.push_back(ToolResult("x" + n, "exec", std::string(result_bytes, 'x') + "\nline2"));
    h.push_back(ToolResult("e" + n, "edit_file", "edited " + path));
    h.push_back(Msg("assistant", "Round " + n + " done."));
  }
  return h;
}

// Rounds of a user request (every third with a screenshot), an assistant read_file call and its
// long result; after a short system prompt when system is set. Round n reads f<n>.txt.
inline std::vector<provider::Message> RequestRounds(int rounds, size_t result_bytes, bool system) {
  std::vector<provider::Message> out;
  if (system) out.push_back(Msg("system", "You are the agent."));
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    provider::Message user = Msg("user", "request " + n);
    if (i % 3 == 0) {
      user.ContentParts = {provider::ContentPart{.Type = "text", .Text = "request " + n},
                           provider::ContentPart{.Type = "image_url",
                                                 .ImageURL = provider::ImageURL{
                                                     .URL = "data:image/png;base64,AAAA"}}};
    }
    out.push_back(std::move(user));
    out.push_back(Assistant({Call("c" + n, "read_file", "{\"path\":\"f" + n + ".txt\"}")}));
    out.push_back(ToolResult("c" + n, "read_file",
                             "contents of f" + n + ": " + std::string(result_bytes, 'x')));
  }
  return out;
}

}  // namespace quelt::agentctx::testing
