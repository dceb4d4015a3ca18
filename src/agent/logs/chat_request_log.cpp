/*
 * Logs model requests as text without repeating messages that earlier requests already logged.
 * logRequest derives a key for each message, skips those whose key the chatRequestLog already
 * holds, writes the others in full or as a stub, and hands the finished entry to the caller's
 * append function. The log object carries the seen keys and the last tool names from one request
 * to the next, so the requests of a run must share one object. With a null log, or one whose full
 * flag is set, no message is skipped or reduced to a stub.
 */
#include "agent/logs/chat_request_log.h"

#include "base/format.h"
#include "textutil/truncate.h"

namespace quelt::agent {
namespace {

constexpr size_t kSystemPromptLimit = 500;
constexpr size_t kContentLimit = 3000;
constexpr size_t kArgumentsLimit = 1000;

// text cut to limit bytes on a character boundary, followed by marker; whole when it fits.
std::string cut(std::string_view text, size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  return textutil::PrefixBytes(text, static_cast<int64_t>(limit)) + std::string(marker);
}

// Leaves the header line open, without its closing dashes, because the full and the stub form end
// it differently.
void writeHead(std::string& text, size_t index, const provider::Message& m) {
  text += Sprintf("--- msg[%d] role=%s", index, m.Role);
  if (!m.Name.empty()) text += Sprintf(" name=%s", m.Name);
  if (!m.ToolCallID.empty()) text += Sprintf(" tool_call_id=%s", m.ToolCallID);
}

std::string joinNames(const std::vector<provider::ToolCall>& calls) {
  std::string out;
  for (const provider::ToolCall& c : calls) {
    if (!out.empty()) out += ", ";
    out += c.Function.Name;
  }
  return out;
}

// Takes the running hash as h, so several pieces are hashed by chaining calls. The unsigned char
// keeps bytes from 0x80 up from being sign-extended into the high bits of h.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::unique_ptr<chatRequestLog> newChatRequestLog(const EnvLookup& env) {
  std::optional<std::string> value = env("QUELT_CHATLOG_FULL_REQUESTS");
  // Only the exact value "1" sets the flag; "true" or an unset variable leaves it off.
  return std::make_unique<chatRequestLog>(value && *value == "1");
}

std::string chatRequestLogKey(const provider::Message& m) {
  using namespace std::string_literals;
  // An ID alone identifies the message, whatever its content. The s suffix keeps the NUL in the
  // string as a separator; a plain literal would end at it.
  if (m.Role == "tool" && !m.ToolCallID.empty()) return "tool\0"s + m.ToolCallID;
  if (m.Role == "assistant" && !m.ToolCalls.empty() && !m.ToolCalls[0].ID.empty()) {
    return "assistant\0"s + m.ToolCalls[0].ID;
  }
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view piece :
       {std::string_view(m.Role), std::string_view(m.Name), std::string_view(m.ToolCallID)}) {
    h = fnv1a(h, piece);
  }
  h = fnv1a(h, m.TextContent());
  h = fnv1a(h, std::to_string(m.ContentParts.size()));
  return m.Role + '\0' + Sprintf("%x", h);
}

void writeChatRequestMessage(std::string& text, size_t index, const provider::Message& m) {
  std::string content = m.Content;
  // A cut system prompt, 500 bytes plus its marker, is below the general limit, so the second cut
  // leaves it alone.
  if (m.Role == "system")
    content = cut(content, kSystemPromptLimit, "\n... [system prompt truncated]");
  content = cut(content, kContentLimit, "\n... [truncated]");
  writeHead(text, index, m);
  text += Sprintf(" ---\n%s\n", content);
  for (const provider::ToolCall& call : m.ToolCalls) {
    text += Sprintf("  [tool_call id=%s name=%s]\n  %s\n", call.ID, call.Function.Name,
                    cut(call.Function.Arguments, kArgumentsLimit, "... [truncated]"));
  }
}

void writeChatRequestStub(std::string& text, size_t index, const provider::Message& m) {
  writeHead(text, index, m);
  if (!m.ToolCalls.empty()) text += Sprintf(" tool_calls=[%s]", joinNames(m.ToolCalls));
  if (m.ToolResultError) text += " error";
  text += Sprintf(" (%d chars, content not repeated) ---\n", m.TextContent().size());
}

void logRequest(chatRequestLog* log, std::string_view workspace, std::string_view model,
                double temperature, int64_t max_tokens,
                const std::vector<provider::Message>& messages,
                const std::vector<provider::Tool>& tools, const ChatLogAppender& append, Time now) {
  if (workspace.empty() || !append) return;
  std::string tool_names;
  for (const provider::Tool& t : tools) {
    if (!tool_names.empty()) tool_names += ", ";
    tool_names += t.Function.Name;
  }
  // The first request of a run is always complete.
  const bool full = log == nullptr || log->full || log->seen.empty();
  std::string body;
  int skipped = 0;
  // The full flag is settled before this loop because the loop fills log->seen; tested inside, it
  // would turn false after the first message.
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (log != nullptr) {
      std::string key = chatRequestLogKey(m);
      if (!full && log->seen.contains(key)) {
        ++skipped;
        continue;
      }
      // Keys are recorded during a complete request too, which is what lets the next one skip
      // these messages.
      log->seen.insert(std::move(key));
    }
    // The index is the position in the request, so skipped messages leave gaps: with the first two
    // of four known, only msg[2] and msg[3] appear.
    if (!full && (m.Role == "assistant" || m.Role == "tool")) {
      writeChatRequestStub(body, i, m);
    } else {
      writeChatRequestMessage(body, i, m);
    }
  }

  // The heading is built after the body because it reports the skipped count.
  std::string entry =
      Sprintf("\n[%s] >>>>>>>> LLM REQUEST >>>>>>>>\n", now.Local().Format(kDateTime));
  entry += Sprintf("model=%s  temperature=%.2f  max_tokens=%d  messages=%d", model, temperature,
                   max_tokens, messages.size());
  if (skipped > 0) entry += Sprintf("  (%d sent before, not repeated)", skipped);
  // Compares the joined names, so a new order counts as a change. This must happen before
  // log->tools is overwritten below.
  if (!full && log->tools == tool_names) {
    entry += Sprintf("  tools=unchanged(%d)\n", tools.size());
  } else {
    entry += Sprintf("  tools=[%s]\n", tool_names);
  }
  if (log != nullptr) log->tools = tool_names;
  entry += body;
  append(workspace, entry);
}

}  // namespace quelt::agent
