// The dashboard's one state value: the last snapshot, the event feed, the
// filter, the selection over three focus levels, the input mode, the toast
// and the busy text; and the key map that turns a key press into a state
// change and an outcome for the loop. Only the loop's thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_tui/tui/logs.h"
#include "kyv_tui/tui/model.h"
#include "kyv_tui/tui/theme.h"

namespace kyv_tui::tui::app {

// The version the dashboard shows until a snapshot names the daemon's.
inline constexpr const char* kVersion = KYV_VERSION;
inline constexpr const char* kNeedsDaemon = "that needs the kyv serve daemon (kyv serve install)";

// One key press as the terminal delivers it.
struct Key {
  enum Code : std::uint8_t {
    Char, Enter, Esc, Backspace, Tab, BackTab, Up, Down, Left, Right,
    Home, End, PageUp, PageDown, Delete, Insert, Function, Other
  };
  Code code = Other;
  char32_t ch = 0;  // for Char
  bool ctrl = false;

  static Key chr(char32_t c, bool ctrl = false) { return Key{Char, c, ctrl}; }
  static Key of(Code c) { return Key{c, 0, false}; }
};

namespace action {
struct Scale { std::uint32_t replicas = 0; std::string stack, service; };
struct Redeploy { std::string stack, service; };
struct Rollback { std::string stack; };
struct RemoveStack { std::string stack; };
struct Deploy { nlohmann::json spec; std::string name; };
struct Start { std::string name; };
struct Stop { std::string name; };
struct Remove { std::string name; };
}  // namespace action

struct Action {
  std::variant<action::Scale, action::Redeploy, action::Rollback, action::RemoveStack, action::Deploy,
               action::Start, action::Stop, action::Remove>
      v;
  // The busy text and the result toast's label: "start dev1", "scale acme/web/api to 2".
  std::string describe() const;
};

struct Confirm {
  std::string title;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string typed;
  std::optional<std::string> need;  // the name to type; none: y/n
  Action action;
  bool danger = false;
};

struct Prompt {
  std::string title, label, input, stack, service;
};

namespace mode {
struct Normal {};
struct Help {};
struct Command { std::string input; };
struct Filter { std::string input; };
}  // namespace mode
using Mode = std::variant<mode::Normal, mode::Help, mode::Command, mode::Filter, logs::LogView, Confirm, Prompt>;

struct Item {
  enum Kind : std::uint8_t { Stack, Sandbox } kind = Stack;
  std::size_t index = 0;
  bool operator==(const Item&) const = default;
};

namespace outcome {
struct Nothing {};
struct Quit {};
struct Refresh {};
struct Run { Action action; };
struct Logs { logs::LogTarget target; };
struct Shell { std::string name; };
struct Plan { std::optional<std::string> file, name; };
}  // namespace outcome
using KeyOutcome = std::variant<outcome::Nothing, outcome::Quit, outcome::Refresh, outcome::Run, outcome::Logs,
                                outcome::Shell, outcome::Plan>;

struct Toast {
  std::string level, text;
  kyv_core::clock::TimePoint at;
};

// The palette's commands and their descriptions, in order.
const std::vector<std::pair<std::string, std::string>>& commands();

class App {
 public:
  explicit App(theme::Theme theme = theme::Theme::colors(), bool daemon = true,
               kyv_core::clock::Clock& clock = kyv_core::clock::system());

  model::Overview overview;
  std::vector<model::Event> events;
  std::string filter;
  std::optional<std::string> error;
  std::optional<Toast> last_toast;
  std::optional<std::string> busy;
  Mode mode = mode::Normal{};
  std::optional<kyv_core::clock::TimePoint> refreshed;
  std::size_t selected = 0, service_index = 0, replica_index = 0;
  theme::Theme theme;
  bool daemon = true;
  std::uint8_t focus = 0;
  std::optional<Confirm> pending_plan;

  kyv_core::clock::Clock& clock() const { return *clock_; }

  std::vector<Item> items() const;
  std::optional<Item> selected_item() const;
  std::string item_name(const Item& item) const;
  static bool matches(std::string_view filter, std::string_view name);
  void step(std::int64_t d);
  void clamp();
  void set_overview(model::Overview o);
  void toast(std::string level, std::string text);
  std::vector<std::pair<std::string, std::string>> hints() const;
  // Appends a batch to the feed, keeping the newest 300.
  void add_events(std::vector<model::Event> batch);

  KeyOutcome key(const Key& k);
  KeyOutcome shell();
  KeyOutcome open_logs();
  KeyOutcome toggle_sandbox();
  // The questions and the scale prompt; each does nothing without its
  // selection.
  void ask_remove();
  void ask_redeploy();
  void ask_rollback();
  void ask_scale();
  // A finished deploy plan becomes the deploy question. Outside the normal
  // mode it waits in `pending_plan` (a newer plan replacing it), so that a
  // late plan never takes a key typed for something else as its answer.
  void plan_ready(std::string name, nlohmann::json spec, const std::vector<model::Change>& changes);
  // A log answer for the open view (dropped when another target is open).
  // A partial one (the newest lines, the rest to come) fills only a view
  // still empty and leaves it loading.
  void logs_loaded(const logs::LogTarget& target, std::variant<std::vector<logs::LogLine>, std::string> result,
                   bool partial = false);

  // Mouse (kyv_tui/tui/mouse.cc): selects an item of the list, in the
  // normal mode only.
  void select(std::size_t index);

  // The selected stack and service, when there are.
  const model::Stack* selected_stack() const;
  const model::Sandbox* selected_sandbox() const;
  const model::Service* selected_service() const;

 private:
  KeyOutcome normal_key(const Key& k);
  KeyOutcome command_key(mode::Command m, const Key& k);
  KeyOutcome run_command(const std::string& input);
  KeyOutcome filter_key(mode::Filter m, const Key& k);
  KeyOutcome logs_key(logs::LogView v, const Key& k);
  // A search of the log view, or its wait for the whole answer when the
  // partial lines cannot settle it.
  void seek_logs(logs::LogView& v, logs::LogView::Seek s);
  KeyOutcome confirm_key(Confirm c, const Key& k);
  KeyOutcome prompt_key(Prompt p, const Key& k);
  // Toasts and answers false without the daemon.
  bool need_daemon();
  void focus_in();
  void focus_out();
  // True (with a toast) while an action or a plan runs.
  bool refuse_busy();

  kyv_core::clock::Clock* clock_;
};

// Appends a UTF-8 character; removes the last character.
void push_char(std::string& s, char32_t c);
void pop_char(std::string& s);

}  // namespace kyv_tui::tui::app
