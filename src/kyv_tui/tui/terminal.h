// The terminal, through ncursesw: raw mode, the alternate screen, mouse
// reports, keys with a time limit and resizes; the cell buffer is copied to
// the library's screen each frame and doupdate writes what changed. Every
// way out gives the terminal back, a fatal signal and std::terminate
// included: their handlers write the library's own restoring strings and
// put the saved terminal mode back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::terminal {

struct Event {
  // Hangup: the terminal is gone (its other end closed) though no SIGHUP
  // came, as when it is not the controlling terminal.
  enum Kind : std::uint8_t { Key, Click, WheelUp, WheelDown, Resize, Hangup, Ignored } kind = Ignored;
  app::Key key;
  std::uint16_t x = 0, y = 0;  // of a click
};

class Terminal {
 public:
  // Takes the terminal (Invalid "failed to initialize terminal: ..." when
  // it cannot); colours only when asked for and the terminal has them.
  static std::unique_ptr<Terminal> init(bool colors);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Gives the terminal back (normal screen, cooked mode, no mouse reports)
  // until resume; the fatal handlers are off meanwhile.
  void suspend();
  // Takes it again and clears the screen.
  void resume();

  widgets::Rect size() const;
  // `fresh`: the frame shares little with the one on the screen (another
  // view), and is drawn on a cleared screen.
  void draw(const widgets::Buffer& buf, bool fresh = false);
  // Waits at most timeout_ms for one input event; nothing as soon as
  // `wake_fd` (when given) is readable.
  std::optional<Event> poll(int timeout_ms, int wake_fd = -1);

 private:
  Terminal() = default;
  bool colors_ = false;
  bool dark_gray_ = false;  // colour 8 exists
  bool suspended_ = false;
};

// Prints one line in the terminal's dim attribute (its own strings).
void write_dim_line(const char* text);

}  // namespace kyv_tui::tui::terminal
