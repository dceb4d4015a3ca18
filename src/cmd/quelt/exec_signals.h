// Termination of a one-shot run by signal: on the first SIGTERM, SIGINT or SIGHUP the exec
// command writes its diagnostics and status, then the process ends by that same signal, so its
// parent sees the conventional signal termination.
//
// The handler is process-wide: one may be active at a time. A signal the process ignored when
// the handler was installed (SIGHUP under nohup) stays ignored.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

namespace quelt::cmdquelt {

// The signals that end a one-shot run, in the order they are considered.
inline constexpr std::array<int, 3> execTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// How long the diagnostics callback may take before the process ends without it.
inline constexpr std::chrono::seconds execTerminationExportWait{20};

// Installs the handler. On the first handled signal, callback runs once with it on a task of its
// own; the process then ends through execEndBySignal with that signal once the callback returned,
// a second signal arrived ("quelt exec: second <name>, exiting without waiting for diagnostics"
// on standard error) or execTerminationExportWait passed ("quelt exec: diagnostics export timed
// out"). Right before that end, on each of the three ways, the tools' running command groups are
// killed (tools::KillRunningCommandGroups) and then end_work, when given, runs: what the run
// started must not outlive the process, and the run itself is not cancelled, only cut off.
// Returns the stop function, which at most once restores the signals' previous handling and ends
// the handler's task; once a signal was handled it waits for the handler to end the process
// instead, so the run ends by the signal whatever the main flow does meanwhile.
std::function<void()> handleExecTermination(std::function<void(int sig)> callback,
                                            std::function<void()> end_work = {});
// The same with another limit for the callback.
std::function<void()> handleExecTerminationWithin(std::function<void(int sig)> callback,
                                                  std::chrono::nanoseconds export_wait,
                                                  std::function<void()> end_work = {});

// 128 plus the signal number: the status a process reports when it could not end by the signal.
int execSignalExitCode(int sig);

// Ends the process by sig: restores its default disposition, sends it to the own process and,
// if that does not end it within 1 second, exits with execSignalExitCode. Anything that is not
// a signal number exits with status 1.
[[noreturn]] void endBySignal(int sig);

// What the handler calls to end the process; endBySignal unless a test replaced it (such a
// replacement may return, which ends the handler's task).
extern void (*execEndBySignal)(int sig);

// The signal's name as the system's texts print it ("terminated", "interrupt", "hangup").
std::string execSignalName(int sig);

}  // namespace quelt::cmdquelt
