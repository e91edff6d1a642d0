#include "kyv_tui/tui/terminal.h"

#include <curses.h>
#include <poll.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_tui::tui::terminal {

using kyv_core::error::Error;

namespace {

// What the fatal path writes and puts back; filled once per init and read
// by signal handlers, so plain static storage.
char g_restore[512];
std::size_t g_restore_len = 0;
struct termios g_saved;
bool g_have_saved = false;
std::terminate_handler g_prev_terminate = nullptr;
constexpr int kFatal[] = {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT};

void give_back() {
  if (g_restore_len > 0) {
    std::size_t off = 0;
    while (off < g_restore_len) {
      ssize_t n = ::write(STDOUT_FILENO, g_restore + off, g_restore_len - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  if (g_have_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

void on_fatal(int sig) {
  give_back();
  // The handler was reset on entry: the signal, raised again, takes its
  // default action once this handler returns.
  ::raise(sig);
}

void on_terminate() {
  give_back();
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

void install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatal) ::sigaction(s, &sa, nullptr);
  g_prev_terminate = std::set_terminate(on_terminate);
}

void uninstall() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatal) ::sigaction(s, &sa, nullptr);
  std::set_terminate(g_prev_terminate);
}

// A string capability of the terminal, "" when it has none.
std::string cap(const char* name) {
  char* s = ::tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return "";
  return s;
}

void compute_restore() {
  std::string bytes;
  // Mouse reports off: the library's own mouse string with the off parameter.
  if (std::string xm = cap("XM"); !xm.empty()) {
    if (const char* off = ::tiparm(xm.c_str(), 0)) bytes += off;
  }
  bytes += cap("rmkx");
  bytes += cap("sgr0");
  bytes += cap("rmcup");
  bytes += cap("cnorm");
  g_restore_len = std::min(bytes.size(), sizeof g_restore);
  std::memcpy(g_restore, bytes.data(), g_restore_len);
}

short pair_of(widgets::Color c) {
  switch (c) {
    case widgets::Color::Red: return 1;
    case widgets::Color::Green: return 2;
    case widgets::Color::Yellow: return 3;
    case widgets::Color::Blue: return 4;
    case widgets::Color::Magenta: return 5;
    case widgets::Color::DarkGray: return 6;
    case widgets::Color::Reset: break;
  }
  return 0;
}

// UTF-8 of one cell to the library's wide characters.
void to_wide(const std::string& s, wchar_t* out, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && n + 1 < cap;) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    out[n++] = static_cast<wchar_t>(cp);
  }
  if (n == 0) out[n++] = L' ';
  out[n] = L'\0';
}

app::Key char_key(wint_t ch) {
  switch (ch) {
    case 3: return app::Key::chr(U'c', true);
    case 27: return app::Key::of(app::Key::Esc);
    case 13:
    case 10: return app::Key::of(app::Key::Enter);
    case 9: return app::Key::of(app::Key::Tab);
    case 127:
    case 8: return app::Key::of(app::Key::Backspace);
    default: break;
  }
  if (ch < 32) return app::Key::chr(static_cast<char32_t>(ch + 96), true);
  return app::Key::chr(static_cast<char32_t>(ch));
}

std::optional<app::Key> function_key(wint_t k) {
  switch (k) {
    case KEY_UP: return app::Key::of(app::Key::Up);
    case KEY_DOWN: return app::Key::of(app::Key::Down);
    case KEY_LEFT: return app::Key::of(app::Key::Left);
    case KEY_RIGHT: return app::Key::of(app::Key::Right);
    case KEY_HOME: return app::Key::of(app::Key::Home);
    case KEY_END: return app::Key::of(app::Key::End);
    case KEY_PPAGE: return app::Key::of(app::Key::PageUp);
    case KEY_NPAGE: return app::Key::of(app::Key::PageDown);
    case KEY_DC: return app::Key::of(app::Key::Delete);
    case KEY_IC: return app::Key::of(app::Key::Insert);
    case KEY_BTAB: return app::Key::of(app::Key::BackTab);
    case KEY_BACKSPACE: return app::Key::of(app::Key::Backspace);
    case KEY_ENTER: return app::Key::of(app::Key::Enter);
    default: break;
  }
  if (k >= static_cast<wint_t>(KEY_F0) && k <= static_cast<wint_t>(KEY_F(63))) return app::Key::of(app::Key::Function);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Terminal> Terminal::init(bool colors) {
  widgets::use_utf8_ctype();
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    throw Error::invalid(::fmt::format("failed to initialize terminal: {}",
                                       kyv_core::error::IoError::from_errno(ENOTTY).text));
  }
  g_have_saved = ::tcgetattr(STDIN_FILENO, &g_saved) == 0;
  ::set_escdelay(25);
  if (::newterm(nullptr, stdout, stdin) == nullptr) {
    throw Error::invalid("failed to initialize terminal: the terminal type is unknown to terminfo");
  }
  std::unique_ptr<Terminal> t(new Terminal());
  ::raw();
  ::noecho();
  ::nonl();
  ::keypad(stdscr, TRUE);
  ::curs_set(0);
  ::leaveok(stdscr, TRUE);
  // No check for typed keys in the middle of an update: the loop takes
  // every key before it draws, and the check flushed the output line by
  // line, each line a write of its own to the terminal.
  ::typeahead(-1);
  // Until its first endwin the library takes itself for a plain terminfo
  // program and flushes after every cursor move: a frame reached the
  // terminal as a write per line or less. One endwin and update before
  // anything is drawn leave it as it is after a shell, where a frame is
  // one write (two past the library's buffer). Before colours and mouse
  // reports, so that the round trip resets neither (no palette reset
  // string, no mouse reports off and on again).
  ::endwin();
  ::doupdate();
  if (colors && ::has_colors()) {
    ::start_color();
    short bg = ::use_default_colors() == OK ? -1 : COLOR_BLACK;
    t->colors_ = true;
    t->dark_gray_ = COLORS >= 16;
    ::init_pair(1, COLOR_RED, bg);
    ::init_pair(2, COLOR_GREEN, bg);
    ::init_pair(3, COLOR_YELLOW, bg);
    ::init_pair(4, COLOR_BLUE, bg);
    ::init_pair(5, COLOR_MAGENTA, bg);
    ::init_pair(6, t->dark_gray_ ? 8 : -1, bg);
  }
  ::mouseinterval(0);
  ::mousemask(BUTTON1_PRESSED | BUTTON4_PRESSED | BUTTON5_PRESSED, nullptr);
  compute_restore();
  install();
  return t;
}

Terminal::~Terminal() {
  if (!suspended_) {
    ::endwin();
    uninstall();
  }
  // The library keeps its screen; the process ends soon after.
}

void Terminal::suspend() {
  if (suspended_) return;
  ::endwin();
  uninstall();
  std::fflush(stdout);
  suspended_ = true;
}

void Terminal::resume() {
  if (!suspended_) return;
  install();
  ::clearok(curscr, TRUE);
  ::refresh();
  suspended_ = false;
}

widgets::Rect Terminal::size() const {
  return widgets::Rect{0, 0, static_cast<std::uint16_t>(std::max(0, getmaxx(stdscr))),
                       static_cast<std::uint16_t>(std::max(0, getmaxy(stdscr)))};
}

void Terminal::draw(const widgets::Buffer& buf, bool fresh) {
  const auto& a = buf.area();
  int rows = getmaxy(stdscr), cols = getmaxx(stdscr);
  wchar_t wide[16];
  auto style_of = [this](const widgets::Style& s, attr_t& attrs, short& pair) {
    attrs = A_NORMAL;
    if (s.mods & widgets::kBold) attrs |= A_BOLD;
    if (s.mods & widgets::kFaint) attrs |= A_DIM;
    if (s.mods & widgets::kReversed) attrs |= A_REVERSE;
    pair = 0;
    if (colors_ && s.fg) {
      pair = pair_of(*s.fg);
      if (*s.fg == widgets::Color::DarkGray && !dark_gray_) attrs |= A_DIM;
    }
  };
  // A blank shows none of its colour, boldness or faintness: a short gap
  // of blanks between two pieces of a row takes the attributes of the cell
  // before it, which spares the terminal a change of attributes into the
  // gap and one out of it. Long gaps and a row's blank tail keep their
  // own, which the library skips with a cursor move.
  constexpr std::uint32_t kShortGap = 4;
  auto plain_blank = [](const widgets::Cell& c) {
    return !c.cont && c.sym == " " && (c.style.mods & widgets::kReversed) == 0;
  };
  const std::uint32_t right = std::min<std::uint32_t>(a.right(), static_cast<std::uint32_t>(std::max(cols, 0)));
  // Another view: clearing the screen and writing what is not blank takes
  // fewer bytes than overwriting the old view cell by cell. The clear is a
  // blank frame of its own, not the library's clearok, whose redraw leaves
  // its line hashes stale, so that the next frame's scroll went unseen and
  // every row was written again.
  if (fresh) {
    ::werase(stdscr);
    ::wnoutrefresh(stdscr);
    ::doupdate();
  }
  for (std::uint32_t y = a.y; y < a.bottom() && static_cast<int>(y) < rows; ++y) {
    auto at = [&](std::uint32_t x) -> const widgets::Cell& {
      return buf.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    };
    attr_t attrs = A_NORMAL, prev_attrs = A_NORMAL;
    short pair = 0, prev_pair = 0;
    bool have_prev = false;
    std::uint32_t gap_end = 0;  // the end of the gap taking the previous attributes
    for (std::uint32_t x = a.x; x < right; ++x) {
      const auto& c = at(x);
      if (c.cont) continue;
      if (x < gap_end) {
        attrs = prev_attrs;
        pair = prev_pair;
      } else {
        style_of(c.style, attrs, pair);
        if (have_prev && plain_blank(c) && (prev_attrs & A_REVERSE) == 0) {
          std::uint32_t end = x;
          while (end < right && plain_blank(at(end))) ++end;
          if (end < right && end - x <= kShortGap) {
            gap_end = end;
            attrs = prev_attrs;
            pair = prev_pair;
          }
        }
      }
      to_wide(c.sym, wide, std::size(wide));
      cchar_t cc;
      setcchar(&cc, wide, attrs, pair, nullptr);
      mvwadd_wch(stdscr, static_cast<int>(y), static_cast<int>(x), &cc);
      prev_attrs = attrs;
      prev_pair = pair;
      have_prev = true;
    }
  }
  ::wnoutrefresh(stdscr);
  ::doupdate();
}

std::optional<Event> Terminal::poll(int timeout_ms, int wake_fd) {
  if (timeout_ms != 0 && wake_fd >= 0) {
    // What the library holds already (the rest of a sequence it read
    // ahead) comes first; then the terminal and the wake descriptor are
    // waited on together.
    if (auto e = poll(0)) return e;
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n == 0) return std::nullopt;
    if (n > 0 && p[0].revents == 0) return std::nullopt;
    // Input or a hang-up: the library reads it as before, a sequence in
    // its time limit; a signal (a resize) it reports at once.
    if (n < 0) timeout_ms = 0;
  }
  ::wtimeout(stdscr, timeout_ms);
  wint_t ch = 0;
  int r = wget_wch(stdscr, &ch);
  Event e;
  if (r == ERR) {
    // A closed terminal makes every read fail at once, and without this
    // check the loop would spin at full speed with nothing to draw on.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      e.kind = Event::Hangup;
      return e;
    }
    return std::nullopt;
  }
  if (r == KEY_CODE_YES) {
    if (ch == KEY_RESIZE) {
      e.kind = Event::Resize;
    } else if (ch == KEY_MOUSE) {
      MEVENT m;
      if (getmouse(&m) == OK) {
        if (m.bstate & BUTTON1_PRESSED) {
          e.kind = Event::Click;
          e.x = static_cast<std::uint16_t>(std::max(0, m.x));
          e.y = static_cast<std::uint16_t>(std::max(0, m.y));
        } else if (m.bstate & BUTTON4_PRESSED) {
          e.kind = Event::WheelUp;
        } else if (m.bstate & BUTTON5_PRESSED) {
          e.kind = Event::WheelDown;
        }
      }
    } else if (auto k = function_key(ch)) {
      e.kind = Event::Key;
      e.key = *k;
    }
    return e;
  }
  e.kind = Event::Key;
  e.key = char_key(ch);
  return e;
}

void write_dim_line(const char* text) {
  std::string dim = cap("dim"), reset = cap("sgr0");
  std::fputs(dim.c_str(), stdout);
  std::fputs(text, stdout);
  std::fputs(reset.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace kyv_tui::tui::terminal
