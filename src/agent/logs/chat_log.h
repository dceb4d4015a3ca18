// Plain-text diagnostic logs of a conversation: the chat log ("chat.log", a readable transcript
// of each turn), the usage log ("usage.log", token counts per model call and per run) and the
// process-wide request dump of every model request, switched on by QUELT_DUMP_LLM.
//
// This file owns the files and their entry formats; callers decide what to write. The logs are
// diagnostics, written on a best-effort basis: nothing here fails its caller. Every file is created
// readable by its owner only (the logs hold the user's conversation), and every entry is written
// by one append of the whole entry, so entries written at the same time by different tasks never
// interleave. No lock is taken.
#pragma once

#include <string_view>
#include <vector>

#include "base/file.h"
#include "provider/message.h"

namespace quelt::agent {

inline constexpr std::string_view kChatLogFile = "chat.log";
inline constexpr std::string_view kFullOutputLogFile = "full_output.log";
inline constexpr std::string_view kUsageLogFile = "usage.log";

// Appends a titled section with content (not truncated). An empty log_dir writes nothing, here
// and in every function below taking one.
void chatLog(std::string_view log_dir, std::string_view title, std::string_view content);
// Appends a tool entry: direction ("TOOL_CALL", "TOOL_RESULT", "TOOL_ERROR"), tool name and the
// content cut to 5000 bytes.
void chatLogTool(std::string_view log_dir, std::string_view direction, std::string_view tool_name,
                 std::string_view content);
// Appends a model response (thinking, content and tool calls, each cut to its limit); nothing for
// a null response.
void chatLogLLMResponse(std::string_view log_dir, const provider::Response* response);
// Appends text to "chat.log" and, when it already exists, to "full_output.log".
void appendChatLog(std::string_view log_dir, std::string_view text);
// Appends a line to "usage.log", adding a line feed unless the line ends with one.
void appendUsageLog(std::string_view log_dir, std::string_view line);

// Appends the whole request to the dump file when QUELT_DUMP_LLM is not empty: QUELT_DUMP_LLM_FILE,
// else the home's "logs/llm-dump.log" (QUELT_HOME, else "$HOME/.quelt"); nothing when no home can
// be found. A dump that cannot be written to its file goes to standard error. env is the
// environment the settings are read from.
void dumpLLMRequest(std::string_view agent_name, std::string_view model,
                    const std::vector<provider::Message>& messages,
                    const std::vector<provider::Tool>& tools, const EnvLookup& env = LookupEnv);

// The dump text of one request, time stamp ts included; exposed for tests.
std::string formatLLMRequestDump(std::string_view ts, std::string_view agent_name,
                                 std::string_view model,
                                 const std::vector<provider::Message>& messages,
                                 const std::vector<provider::Tool>& tools);
// piece cut to at most limit bytes on a character boundary, followed by marker; whole when it
// fits.
std::string truncateLogPiece(std::string_view piece, size_t limit, std::string_view marker);

}  // namespace quelt::agent
