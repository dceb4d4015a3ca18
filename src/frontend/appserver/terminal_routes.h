// Pieces of the terminal routes (terminal_routes.cpp) that tests and other routes use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

class terminalSession;

// The first value of query parameter name as a decimal integer; fallback when it is absent,
// not a number, zero or negative. No upper bound of its own.
int queryInt(const net::Request& r, std::string_view name, int fallback);
// text in single quotes for a POSIX shell, each quote inside written as '"'"'.
std::string quoteForRemoteShell(std::string_view text);
// The command an SSH terminal runs on its host: a login shell in cwd, quoted twice.
std::string sshTerminalRemoteCommand(std::string_view cwd);
// The ssh options of an SSH terminal, before the host target.
std::vector<std::string> sshTerminalExtraArgs();

// The headers of a relayed event stream, flushed when the writer can flush.
void writeRemoteSSEHeaders(net::ResponseWriter& w);
// One event ("event:" unless event is empty, "data:" unless data is empty), flushed.
void writeTerminalSSE(net::ResponseWriter& w, std::string_view event, std::string_view data);
// An "error" event and "done" on an event stream; a plain 500 when w cannot flush.
void writeTerminalSSEError(net::ResponseWriter& w, std::string_view message);
// True with X-Quelt-Remote-Control "true" (any case); otherwise answers 403.
bool requireRemoteTerminalControl(net::ResponseWriter& w, const net::Request& r);
// Streams the session's output as events until it ends, request ends or a newer stream takes
// the session over; false for the takeover (the session then stays open).
bool streamTerminalSession(net::ResponseWriter& w, terminalSession& session, const Context& request,
                           const Clock& clock);

}  // namespace quelt::appserver
