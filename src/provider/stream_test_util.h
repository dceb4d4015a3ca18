// What tests of streamed model calls share: a one-message user history, a "read" function tool,
// and a stream read to its end.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::provider::testing {

// A history of one user message.
inline std::vector<Message> UserSays(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return {m};
}

// A function tool "read" that takes any object.
inline Tool ReadTool() {
  Tool t;
  t.Type = "function";
  t.Function.Name = "read";
  t.Function.Description = "Reads a file";
  t.Function.Parameters = json::RawMessage(R"({"type":"object"})");
  return t;
}

// A stream read to its end: its chunks and its final error.
struct Drained {
  std::vector<StreamChunk> chunks;
  Error err;
  std::string Content() const {
    std::string s;
    for (const auto& c : chunks) s += c.Content;
    return s;
  }
  std::string Thinking() const {
    std::string s;
    for (const auto& c : chunks) s += c.Thinking;
    return s;
  }
};
inline Drained Drain(StreamReader& reader) {
  Drained d;
  while (std::optional<StreamChunk> c = reader.Next()) d.chunks.push_back(std::move(*c));
  d.err = reader.Err();
  return d;
}

}  // namespace quelt::provider::testing
