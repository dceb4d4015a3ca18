/*
 * Formats chat turns, tool calls, model responses and usage lines as text entries under a folder
 * the caller names, and dumps whole model requests to a file chosen from the environment. The chat
 * functions build a complete entry in memory and pass it to appendChatLog, while usage lines and
 * dumps go straight to appendToFile. No handle or other state is kept between calls, so they need
 * no particular order. Write failures are dropped, except that a failed dump falls back to
 * standard error.
 */
#include "agent/logs/chat_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "textutil/truncate.h"

namespace quelt::agent {
namespace {

// The logs hold the user's conversation and requests: owner only.
constexpr mode_t kLogFileMode = 0600;
// These limits count the bytes kept from the source text; the marker comes on top, so a cut piece
// can end up longer than its limit.
constexpr size_t kToolContentLimit = 5000;
constexpr size_t kThinkingLimit = 3000;
constexpr size_t kResponseContentLimit = 5000;
constexpr size_t kToolArgumentsLimit = 2000;

std::string logTimestamp() { return Time::Now().Local().Format("2006-01-02 15:04:05"); }

// One open, write and close; creates the file only when create is set. Failures are passed over.
bool appendToFile(const std::string& path, std::string_view text, bool create) {
  // O_APPEND places each write at the current end of the file, even if another process has
  // extended it since the open.
  int flags = O_WRONLY | O_APPEND;
  if (create) flags |= O_CREAT;
  Result<File> file = File::Open(path, flags, kLogFileMode);
  // With create unset, a missing file ends here, which is what keeps the full output log optional.
  if (!file.ok()) return false;
  // Write returns an error that tests true on failure, hence the negation.
  const bool written = !file->Write(text);
  file->Close().IgnoreError();
  return written;
}

// An unset variable, an empty one and an empty lookup function all give "", so callers treat the
// three alike as not configured.
std::string lookup(const EnvLookup& env, std::string_view name) {
  if (!env) return "";
  return env(name).value_or("");
}

// The dump file, or "" when there is none to write.
std::string dumpFilePath(const EnvLookup& env) {
  if (std::string file = lookup(env, "QUELT_DUMP_LLM_FILE"); !file.empty()) return file;
  std::string home = lookup(env, "QUELT_HOME");
  // QUELT_HOME is used as it stands, while HOME gets ".quelt" added: HOME=/home/u gives
  // /home/u/.quelt/logs/llm-dump.log, QUELT_HOME=/srv/q gives /srv/q/logs/llm-dump.log.
  if (home.empty()) {
    const std::string user_home = lookup(env, "HOME");
    if (user_home.empty()) return "";
    home = filepath::Join(user_home, ".quelt");
  }
  return home + "/logs/llm-dump.log";
}

}  // namespace

std::string truncateLogPiece(std::string_view piece, size_t limit, std::string_view marker) {
  // A piece of exactly limit bytes stays whole and gets no marker; at limit 5000, a piece of 5001
  // one-byte characters becomes 5000 bytes plus the marker.
  if (piece.size() <= limit) return std::string(piece);
  std::string out = textutil::PrefixBytes(piece, static_cast<int64_t>(limit));
  out += marker;
  return out;
}

void appendChatLog(std::string_view log_dir, std::string_view text) {
  if (log_dir.empty()) return;
  // Both results are ignored, so a failure on the first file does not keep the text from the
  // second.
  appendToFile(filepath::Join(log_dir, kChatLogFile), text, true);
  appendToFile(filepath::Join(log_dir, kFullOutputLogFile), text, false);
}

void chatLog(std::string_view log_dir, std::string_view title, std::string_view content) {
  if (log_dir.empty()) return;
  appendChatLog(log_dir,
                Sprintf("\n[%s] ======== %s ========\n%s\n", logTimestamp(), title, content));
}

void chatLogTool(std::string_view log_dir, std::string_view direction, std::string_view tool_name,
                 std::string_view content) {
  if (log_dir.empty()) return;
  appendChatLog(
      log_dir,
      Sprintf("\n[%s] -------- %s: %s --------\n%s\n", logTimestamp(), direction, tool_name,
              truncateLogPiece(content, kToolContentLimit, "\n... [truncated]")));
}

void chatLogLLMResponse(std::string_view log_dir, const provider::Response* response) {
  if (log_dir.empty() || response == nullptr) return;
  // The sections are gathered in one string so that the entry reaches the file in a single append.
  // A response with no parts still leaves this header line.
  std::string entry = Sprintf("\n[%s] <<<<<<<< LLM RESPONSE <<<<<<<<\n", logTimestamp());
  if (!response->Thinking.empty()) {
    entry += Sprintf("[thinking]\n%s\n", truncateLogPiece(response->Thinking, kThinkingLimit,
                                                          "\n... [thinking truncated]"));
  }
  if (!response->Content.empty()) {
    entry += Sprintf("[content]\n%s\n", truncateLogPiece(response->Content, kResponseContentLimit,
                                                         "\n... [truncated]"));
  }
  if (!response->ToolCalls.empty()) {
    entry += Sprintf("[tool_calls] count=%d\n", response->ToolCalls.size());
    for (const provider::ToolCall& call : response->ToolCalls) {
      // The argument limit applies to each call separately, so the entry grows with the number of
      // calls.
      entry += Sprintf(
          "  call id=%s name=%s\n  %s\n", call.ID, call.Function.Name,
          truncateLogPiece(call.Function.Arguments, kToolArgumentsLimit, "... [truncated]"));
    }
  }
  appendChatLog(log_dir, entry);
}

void appendUsageLog(std::string_view log_dir, std::string_view line) {
  if (log_dir.empty()) return;
  std::string text(line);
  // The empty test must come first, since back() on an empty string is undefined. An empty line is
  // written as a bare line feed.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  appendToFile(filepath::Join(log_dir, kUsageLogFile), text, true);
}

std::string formatLLMRequestDump(std::string_view ts, std::string_view agent_name,
                                 std::string_view model,
                                 const std::vector<provider::Message>& messages,
                                 const std::vector<provider::Tool>& tools) {
  std::string out =
      Sprintf("\n=== LLM REQUEST  ts=%s  agent=%s  model=%s  messages=%d  tools=%d ===\n", ts,
              agent_name, model, messages.size(), tools.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    out += Sprintf("--- msg[%d] role=%s ---\n", i, m.Role);
    std::string body = m.Content;
    // The parts are read only when Content is empty, so a message with both shows Content alone.
    // Images become a placeholder, which keeps their data out of the dump.
    if (body.empty()) {
      for (const provider::ContentPart& part : m.ContentParts) {
        if (part.Type == "text") {
          body += part.Text;
        } else if (part.Type == "image_url") {
          body += "[image_url]";
        } else {
          body += Sprintf("[%s]", part.Type);
        }
        body += "\n";
      }
    }
    // Ends the body's last line so that the next marker starts on its own line; an empty body adds
    // no blank line.
    if (!body.empty() && body.back() != '\n') body.push_back('\n');
    out += body;
    for (const provider::ToolCall& call : m.ToolCalls) {
      out += Sprintf("[tool_call name=%s args=%s]\n", call.Function.Name, call.Function.Arguments);
    }
  }
  if (!tools.empty()) {
    std::string names;
    for (const provider::Tool& tool : tools) {
      if (!names.empty()) names += ", ";
      names += tool.Function.Name;
    }
    out += Sprintf("--- tools (%d) ---\n%s\n", tools.size(), names);
  }
  out += "=== END LLM REQUEST ===\n";
  return out;
}

void dumpLLMRequest(std::string_view agent_name, std::string_view model,
                    const std::vector<provider::Message>& messages,
                    const std::vector<provider::Tool>& tools, const EnvLookup& env) {
  // Any value that is not empty switches the dump on, "0" included.
  if (lookup(env, "QUELT_DUMP_LLM").empty()) return;
  const std::string path = dumpFilePath(env);
  if (path.empty()) return;
  // An error here needs no handling of its own: if the folder is really absent, the open below
  // fails and the text goes to standard error.
  MkdirAll(filepath::Dir(path), 0755).IgnoreError();
  const std::string text = formatLLMRequestDump(Time::Now().Local().Format(kRFC3339Nano),
                                                agent_name, model, messages, tools);
  if (appendToFile(path, text, true)) return;
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quelt::agent
