/*
 * Runs the program on a thread of its own and checks it from the test thread, with TestModel
 * recording what reaches Update. Two tests run headless with the output discarded, one of them on
 * a fake clock. The third uses a pseudo-terminal, where PtyReader feeds the program's output into
 * a screen that the test polls, since frames arrive at no fixed time.
 */
#include "termui/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "terminalprocess/pty.h"
#include "termui/vterm_screen_for_test.h"

namespace quelt::termui {
namespace {

struct Done {
  Error err;
  bool cooked = false;
};
struct Ticked {
  Time at;
};

// Update runs on the program's thread. The fields a test reads meanwhile are atomic; keys is a
// plain vector and is read after the join.
class TestModel : public Model {
 public:
  const Clock* clock = nullptr;
  int term_fd = -1;
  std::atomic<int> ticks{0};
  std::atomic<bool> handed_over{false};
  std::atomic<bool> child_saw_cooked{false};
  std::vector<std::string> keys;
  std::atomic<int> width{0};  // read by the test while the program runs
  std::string shown = "ready";

  Cmd Init() override {
    if (!clock) return nullptr;
    return Tick(*clock, std::chrono::seconds(5), [](Time t) -> Msg { return Ticked{t}; });
  }
  Cmd Update(const Msg& msg) override {
    if (msg.type() == typeid(Ticked)) {
      ++ticks;
      return nullptr;
    }
    if (const auto* ws = std::any_cast<WindowSizeMsg>(&msg)) width = ws->width;
    if (const auto* d = std::any_cast<Done>(&msg)) {
      handed_over = true;
      shown = d->cooked ? "back cooked" : "back raw";
      return nullptr;
    }
    const auto* k = std::any_cast<KeyMsg>(&msg);
    if (!k) return nullptr;
    keys.push_back(k->name);
    if (k->name == "q") return termui::Quit();
    if (k->name == "x") {
      int fd = term_fd;
      // Shared by the two callbacks, which run after Update has returned: the first stores what it
      // saw, the second reads it.
      auto cooked = std::make_shared<bool>(false);
      return Exec(
          [fd, cooked]() -> Error {
            struct termios t {};
            tcgetattr(fd, &t);
            *cooked = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
            const char msg[] = "child ran\r\n";
            (void)!write(fd, msg, sizeof msg - 1);
            return Error();
          },
          [cooked](Error err) -> Msg {
            return Done{err, *cooked};
          });
    }
    shown = "key " + k->name;
    return nullptr;
  }
  std::string View() override { return shown; }
};

// Keys may be queued before Run starts, since the queue exists from construction. "q" ends the
// loop through a command, and "late" must not show up in keys.
TEST(Program, SendAfterTheEndDoesNothing) {
  TestModel m;
  ProgramOptions o;
  o.headless = true;
  o.out_fd = -1;
  auto p = Program::New(&m, o);
  std::thread t([&] { EXPECT_FALSE(p->Run()); });
  KeyMsg k;
  k.name = "a";
  p->Send(k);
  k.name = "q";
  p->Send(k);
  t.join();
  k.name = "late";
  p->Send(k);  // the program has ended: dropped, no crash, no block
  EXPECT_EQ(m.keys, (std::vector<std::string>{"a", "q"}));
}

TEST(Program, TimerFiresOnTheFakeClock) {
  FakeClock clock;
  TestModel m;
  m.clock = &clock;
  ProgramOptions o;
  o.headless = true;
  o.out_fd = -1;
  o.clock = &clock;
  auto p = Program::New(&m, o);
  std::thread t([&] { EXPECT_FALSE(p->Run()); });
  // Waits until the tick command sleeps on the clock; if the clock advanced sooner, the five
  // seconds would start after the advance and not run out.
  ASSERT_FALSE(clock.BlockUntilWaiters(1, Background()));
  EXPECT_EQ(m.ticks.load(), 0);
  clock.Advance(std::chrono::seconds(5));
  for (int i = 0; i < 2000 && m.ticks.load() == 0; ++i) usleep(1000);
  EXPECT_EQ(m.ticks.load(), 1);
  p->Quit();
  t.join();
}

// Reads what the program writes to the pseudo-terminal into a screen.
class PtyReader {
 public:
  PtyReader(int fd, int cols, int rows) : fd_(fd), screen_(cols, rows) {
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        struct pollfd p {
          fd_, POLLIN, 0
        };
        // The 20 ms limit lets the thread notice stop_ soon, so a quiet terminal does not hold up
        // the destructor's join.
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lk(mu_);
        bytes_.append(buf, static_cast<size_t>(n));
        screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      }
    });
  }
  ~PtyReader() {
    stop_ = true;
    thread_.join();
  }
  // Looks for text within one row and gives up after 5000 waits of 1 ms; the lock is released
  // during each wait so the thread can feed the screen.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& r : screen_.Rows()) {
          if (r.find(text) != std::string::npos) return true;
        }
      }
      usleep(1000);
    }
    return false;
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
  }

 private:
  int fd_;
  std::mutex mu_;
  testing::VtermScreen screen_;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Program, HandOverRestoresTheTerminalForTheChildAndTakesItBack) {
  auto pty = terminalprocess::OpenPty(40, 10);
  ASSERT_TRUE(pty.ok());
  TestModel m;
  m.term_fd = pty->Terminal();
  ProgramOptions o;
  o.alt_screen = true;
  o.in_fd = pty->Terminal();
  o.out_fd = pty->Terminal();
  auto p = Program::New(&m, o);
  PtyReader reader(pty->Controller(), 40, 10);
  std::thread t([&] { EXPECT_FALSE(p->Run()); });
  ASSERT_TRUE(reader.WaitFor("ready"));
  // The size message is handled before the first frame, so width is set by the time "ready" shows.
  EXPECT_EQ(m.width.load(), 40);
  ASSERT_EQ(write(pty->Controller(), "x", 1), 1);
  ASSERT_TRUE(reader.WaitFor("back cooked"));
  // Sought in the raw bytes, because the repaint has replaced the child's output on the screen by
  // now.
  EXPECT_NE(reader.Bytes().find("child ran"), std::string::npos);
  ASSERT_EQ(write(pty->Controller(), "\x1b[A", 3), 3);  // input is read again after it
  ASSERT_TRUE(reader.WaitFor("key up"));
  ASSERT_EQ(write(pty->Controller(), "q", 1), 1);
  t.join();
  struct termios tio {};
  ASSERT_EQ(tcgetattr(pty->Terminal(), &tio), 0);
  EXPECT_TRUE(tio.c_lflag & ICANON);
  EXPECT_TRUE(tio.c_lflag & ECHO);
  // The restore is the last thing written; wait until the reader has it.
  std::string bytes;
  for (int i = 0; i < 5000; ++i) {
    bytes = reader.Bytes();
    // The sequence is 8 bytes long, so this asks whether the output ends with it. Without the size
    // check, 7 bytes would make size() - 8 wrap to npos and match a failed search.
    if (bytes.size() >= 8 && bytes.rfind("\x1b[?1049l") == bytes.size() - 8) break;
    usleep(1000);
  }
  EXPECT_NE(bytes.rfind("\x1b[?1049l"), std::string::npos);
  EXPECT_GT(bytes.rfind("\x1b[?25h"), bytes.rfind("\x1b[?25l"));
}

}  // namespace
}  // namespace quelt::termui
