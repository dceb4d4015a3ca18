// The model requests of a run, written to the workspace's chat log for diagnosis.
//
// Each request repeats most of the one before it, so a request log remembers which messages it
// has written during one run of the turn loop: later requests list only what is new, with the new
// assistant and tool messages shortened to one-line stubs. The first request of every run is
// always written in full, and QUELT_CHATLOG_FULL_REQUESTS=1 writes every request in full.
//
// A request log belongs to one run of the turn loop and is used only by its task; it has no lock.
// Writing never fails the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "provider/message.h"

namespace quelt::agent {

// Appends an entry to the chat log of a workspace ("chat.log", and "full_output.log" when that
// exists). The agent core owns the files; the loop hands its appender in.
using ChatLogAppender = std::function<void(std::string_view workspace, std::string_view text)>;

class chatRequestLog {
 public:
  explicit chatRequestLog(bool full) : full(full) {}

 private:
  friend void logRequest(chatRequestLog* log, std::string_view workspace, std::string_view model,
                         double temperature, int64_t max_tokens,
                         const std::vector<provider::Message>& messages,
                         const std::vector<provider::Tool>& tools, const ChatLogAppender& append,
                         Time now);

  std::set<std::string> seen;  // keys of the messages written so far in this run
  std::string tools;           // tool names of the last logged request, joined with ", "
  bool full;                   // write every request in full
};

// A fresh log; full when QUELT_CHATLOG_FULL_REQUESTS is exactly "1".
std::unique_ptr<chatRequestLog> newChatRequestLog(const EnvLookup& env = LookupEnv);

// Appends one entry for a request about to be sent. Nothing without a workspace (a session kept
// in a tenant control store has none). A null log writes every request in full and remembers
// nothing.
void logRequest(chatRequestLog* log, std::string_view workspace, std::string_view model,
                double temperature, int64_t max_tokens,
                const std::vector<provider::Message>& messages,
                const std::vector<provider::Tool>& tools, const ChatLogAppender& append,
                Time now = Time::Now());

// The key that tells messages apart within one run: a tool result by its call id, an assistant
// message with tool calls by its first call's id, anything else by a hash of its role, name, call
// id, text and number of content parts. Kept in memory only.
std::string chatRequestLogKey(const provider::Message& message);

// Append the message at index to text, in full (long contents cut) or as a one-line stub.
void writeChatRequestMessage(std::string& text, size_t index, const provider::Message& message);
void writeChatRequestStub(std::string& text, size_t index, const provider::Message& message);

}  // namespace quelt::agent
