// The program: Init, Update and View over a model in one update loop, commands run off the loop
// on tasks of their own (each yields one message), input read and parsed on a reader task, and
// frames written by the renderer with coalescing (at most one frame per 16 ms while messages keep
// coming, at once after a quiet spell or after a key, a paste or a resize).
//
// Owner: the caller of Run. Send may be called from any task at any time; after the program has
// ended it does nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "termui/msg.h"
#include "termui/renderer.h"

namespace quelt::termui {

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // Where the terminal's cursor goes in the last View (the composer's insertion point), or none
  // to keep it hidden.
  virtual std::optional<CursorPos> Cursor() { return std::nullopt; }
};

// Commands of the program itself, recognised by the loop.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct EnterAltScreenMsg {};
struct ExitAltScreenMsg {};
struct EnableMouseCellMotionMsg {};
struct DisableMouseMsg {};
struct PrintMsg {
  std::string text;
};
// Hands the terminal to run (a child process on the terminal), then takes it back; done's
// message is delivered afterwards.
struct ExecMsg {
  std::function<Error()> run;
  std::function<Msg(Error)> done;
};

Cmd Quit();
Cmd Batch(std::vector<Cmd> cmds);
Cmd Sequence(std::vector<Cmd> cmds);
Cmd EnterAltScreen();
Cmd ExitAltScreen();
Cmd EnableMouseCellMotion();
Cmd DisableMouse();
Cmd Println(std::string text);
Cmd Exec(std::function<Error()> run, std::function<Msg(Error)> done);
// A message from fn once d has passed on clock (nothing when the program ends first).
Cmd Tick(const Clock& clock, std::chrono::nanoseconds d, std::function<Msg(Time)> fn);

struct ProgramOptions {
  bool alt_screen = false;
  bool report_focus = false;
  bool mouse_cell_motion = false;
  int in_fd = 0;
  int out_fd = 1;
  const Clock* clock = nullptr;  // RealClock() when unset
  // Called with each window size before the model sees it; for tests without a terminal.
  bool headless = false;  // no terminal: no raw mode, no reader, sizes only from Send
};

class Program : public std::enable_shared_from_this<Program> {
 public:
  static std::shared_ptr<Program> New(Model* model, ProgramOptions opts);
  ~Program();

  // Runs until quit; restores the terminal on every way out. The model is the caller's and
  // holds the final state afterwards.
  Error Run();
  // Queues msg for the update loop; never blocks; does nothing once the program has ended.
  void Send(Msg msg);
  // Writes bytes to the terminal between frames (from the update loop: notifications).
  void Write(std::string_view bytes);
  // Ends the program as its quit command does.
  void Quit() { Send(QuitMsg{}); }

 private:
  Program(Model* model, ProgramOptions opts);

  void RunCmd(Cmd cmd);
  bool Handle(Msg& msg, bool& immediate);
  void Draw();
  void Flush();
  std::string ModeBytes(bool on) const;
  std::string RestoreBytes() const;
  void ReaderLoop();
  void StopReader();
  void StartReader();
  Error HandOver(const ExecMsg& exec);

  Model* model_;
  ProgramOptions opts_;
  const Clock* clock_;
  Context ctx_;
  CancelFunc cancel_;
  Renderer renderer_;
  std::string out_buf_;  // update loop only
  bool mouse_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_ QUELT_GUARDED_BY(mu_);
  bool ended_ QUELT_GUARDED_BY(mu_) = false;

  class Terminal* term_ = nullptr;
  std::unique_ptr<class Terminal> term_owned_;
  int wake_r_ = -1, wake_w_ = -1;  // wakes the reader to stop
  std::unique_ptr<TaskGroup> reader_;
  TaskGroup cmds_;
};

}  // namespace quelt::termui
