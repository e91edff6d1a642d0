#include "kyv_tui/tui/app.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::app {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool running(std::string_view status) {
  std::string s(status);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s == "running";
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

void push_char(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void pop_char(std::string& s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

std::string Action::describe() const {
  return std::visit(
      Overloaded{
          [](const action::Scale& a) { return ::fmt::format("scale {}/{} to {}", a.stack, a.service, a.replicas); },
          [](const action::Redeploy& a) { return ::fmt::format("redeploy {}/{}", a.stack, a.service); },
          [](const action::Rollback& a) { return ::fmt::format("roll back {}", a.stack); },
          [](const action::RemoveStack& a) { return ::fmt::format("remove stack {}", a.stack); },
          [](const action::Deploy& a) { return ::fmt::format("deploy {}", a.name); },
          [](const action::Start& a) { return ::fmt::format("start {}", a.name); },
          [](const action::Stop& a) { return ::fmt::format("stop {}", a.name); },
          [](const action::Remove& a) { return ::fmt::format("remove {}", a.name); },
      },
      v);
}

const std::vector<std::pair<std::string, std::string>>& commands() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"deploy [FILE] [NAME]", "plan and deploy a compose file as a stack"},
      {"stacks", "jump to the first stack"},
      {"sandboxes", "jump to the first sandbox"},
      {"filter TEXT", "show only matching stacks and sandboxes"},
      {"refresh", "reload now"},
      {"help", "keys"},
      {"quit", "leave"},
  };
  return table;
}

App::App(theme::Theme t, bool d, kyv_core::clock::Clock& clock) : theme(t), daemon(d), clock_(&clock) {
  overview.kyv = kVersion;
}

bool App::matches(std::string_view f, std::string_view name) {
  if (f.empty()) return true;
  return widgets::lower(name).find(widgets::lower(f)) != std::string::npos;
}

std::vector<Item> App::items() const {
  std::vector<Item> out;
  for (std::size_t i = 0; i < overview.stacks.size(); ++i) {
    if (matches(filter, overview.stacks[i].qualified())) out.push_back(Item{Item::Stack, i});
  }
  for (std::size_t i = 0; i < overview.sandboxes.size(); ++i) {
    if (matches(filter, overview.sandboxes[i].qualified())) out.push_back(Item{Item::Sandbox, i});
  }
  return out;
}

std::optional<Item> App::selected_item() const {
  auto list = items();
  if (selected < list.size()) return list[selected];
  return std::nullopt;
}

std::string App::item_name(const Item& item) const {
  if (item.kind == Item::Stack) return "s:" + overview.stacks.at(item.index).qualified();
  return "b:" + overview.sandboxes.at(item.index).qualified();
}

const model::Stack* App::selected_stack() const {
  auto it = selected_item();
  return it && it->kind == Item::Stack ? &overview.stacks[it->index] : nullptr;
}

const model::Sandbox* App::selected_sandbox() const {
  auto it = selected_item();
  return it && it->kind == Item::Sandbox ? &overview.sandboxes[it->index] : nullptr;
}

const model::Service* App::selected_service() const {
  const auto* st = selected_stack();
  return st && service_index < st->services.size() ? &st->services[service_index] : nullptr;
}

void App::step(std::int64_t d) {
  auto move = [d](std::size_t current, std::size_t count) {
    auto n = static_cast<std::int64_t>(current) + d;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(count) - 1));
  };
  if (focus == 0) {
    std::size_t count = items().size();
    if (count == 0) return;
    std::size_t next = move(selected, count);
    if (next != selected) {
      selected = next;
      service_index = replica_index = 0;
    }
  } else if (focus == 1) {
    const auto* st = selected_stack();
    if (!st || st->services.empty()) return;
    std::size_t next = move(service_index, st->services.size());
    if (next != service_index) {
      service_index = next;
      replica_index = 0;
    }
  } else {
    const auto* sv = selected_service();
    if (!sv || sv->instances.empty()) return;
    replica_index = move(replica_index, sv->instances.size());
  }
}

void App::clamp() {
  std::size_t count = items().size();
  selected = std::min(selected, count == 0 ? 0 : count - 1);
  const auto* st = selected_stack();
  std::size_t services = st ? st->services.size() : 0;
  service_index = std::min(service_index, services == 0 ? 0 : services - 1);
  const auto* sv = selected_service();
  std::size_t replicas = sv ? sv->instances.size() : 0;
  replica_index = std::min(replica_index, replicas == 0 ? 0 : replicas - 1);
  if (!st && focus != 0) focus = 0;
}

void App::set_overview(model::Overview o) {
  std::optional<std::string> name;
  if (auto it = selected_item()) name = item_name(*it);
  overview = std::move(o);
  error.reset();
  refreshed = clock_->now();
  if (name) {
    auto list = items();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (item_name(list[i]) == *name) {
        selected = i;
        break;
      }
    }
  }
  clamp();
}

void App::toast(std::string level, std::string text) {
  last_toast = Toast{std::move(level), std::move(text), clock_->now()};
}

void App::add_events(std::vector<model::Event> batch) {
  for (auto& e : batch) events.push_back(std::move(e));
  if (events.size() > 300) events.erase(events.begin(), events.end() - 300);
}

std::vector<std::pair<std::string, std::string>> App::hints() const {
  std::vector<std::pair<std::string, std::string>> h;
  if (std::holds_alternative<mode::Help>(mode)) return {{"any key", "close"}};
  if (const auto* v = std::get_if<logs::LogView>(&mode)) {
    h.emplace_back("/", "search");
    if (!v->query.empty()) h.emplace_back("n N", "older/newer match");
    h.insert(h.end(), {{"f", "follow"}, {"w", "wrap"}, {"1-9", "replica"}, {"a", "all"}, {"↑↓", "scroll"}});
    h.emplace_back("esc", v->query.empty() ? "back" : "clear search");
    return h;
  }
  if (const auto* c = std::get_if<Confirm>(&mode)) {
    if (!c->need) return {{"y", "yes"}, {"n", "no"}};
    return {{"type the name", ""}, {"⏎", "confirm"}, {"esc", "cancel"}};
  }
  if (std::holds_alternative<Prompt>(mode)) return {{"↑↓", "adjust"}, {"⏎", "apply"}, {"esc", "cancel"}};
  h.emplace_back("↑↓", "move");
  auto it = selected_item();
  if (it && it->kind == Item::Stack) {
    h.insert(h.end(), {{"⏎", "open"}, {"l", "logs"}, {"e", "shell"}, {"s", "scale"}, {"r", "redeploy"},
                       {"b", "rollback"}, {"x", "remove"}});
  } else if (it) {
    h.insert(h.end(), {{"l", "logs"}, {"e", "shell"}, {"t", "start/stop"}, {"x", "remove"}});
  }
  if (daemon) h.emplace_back("d", "deploy");
  h.insert(h.end(), {{":", "command"}, {"/", "filter"}, {"?", "help"}});
  return h;
}

bool App::refuse_busy() {
  if (!busy) return false;
  toast("warn", ::fmt::format("{} is still running", *busy));
  return true;
}

void App::focus_in() {
  if (focus == 0) {
    if (selected_stack()) focus = 1;
  } else if (focus == 1) {
    if (selected_stack()) focus = 2;
  }
}

void App::focus_out() {
  if (focus > 0) --focus;
}

KeyOutcome App::key(const Key& k) {
  if (k.code == Key::Char && k.ctrl && (k.ch == U'c' || k.ch == U'C')) return outcome::Quit{};
  Mode m = std::exchange(mode, mode::Normal{});
  KeyOutcome out = std::visit(Overloaded{
                        [&](mode::Normal&) { return normal_key(k); },
                        [&](mode::Help&) -> KeyOutcome { return outcome::Nothing{}; },
                        [&](mode::Command& c) { return command_key(std::move(c), k); },
                        [&](mode::Filter& f) { return filter_key(std::move(f), k); },
                        [&](logs::LogView& v) { return logs_key(std::move(v), k); },
                        [&](Confirm& c) { return confirm_key(std::move(c), k); },
                        [&](Prompt& p) { return prompt_key(std::move(p), k); },
                    },
                    m);
  if (pending_plan && std::holds_alternative<mode::Normal>(mode)) {
    mode = std::move(*pending_plan);
    pending_plan.reset();
  }
  return out;
}

KeyOutcome App::normal_key(const Key& k) {
  KeyOutcome out = outcome::Nothing{};
  bool clamp_after = true;
  switch (k.code) {
    case Key::Enter:
    case Key::Right:
    case Key::Tab:
      focus_in();
      break;
    case Key::Left:
    case Key::BackTab:
      focus_out();
      break;
    case Key::Esc:
      if (focus == 0 && !filter.empty()) {
        filter.clear();
      } else {
        focus_out();
      }
      break;
    case Key::Up: step(-1); break;
    case Key::Down: step(1); break;
    case Key::PageUp: step(-10); break;
    case Key::PageDown: step(10); break;
    case Key::Home: step(-10000); break;
    case Key::End: step(10000); break;
    case Key::Char:
      switch (k.ch) {
        case U'q': return outcome::Quit{};
        case U'R': return outcome::Refresh{};
        case U'k': step(-1); break;
        case U'j': step(1); break;
        case U'g': step(-10000); break;
        case U'G': step(10000); break;
        case U'/': mode = mode::Filter{filter}; break;
        case U':': mode = mode::Command{""}; break;
        case U'd': mode = mode::Command{"deploy "}; break;
        case U'?': mode = mode::Help{}; break;
        case U'b': ask_rollback(); break;
        case U'r': ask_redeploy(); break;
        case U's': ask_scale(); break;
        case U'x': ask_remove(); break;
        case U'e': clamp_after = false; out = shell(); break;
        case U'l': clamp_after = false; out = open_logs(); break;
        case U't': clamp_after = false; out = toggle_sandbox(); break;
        default: break;
      }
      break;
    default:
      break;
  }
  if (clamp_after) clamp();
  return out;
}

KeyOutcome App::command_key(mode::Command m, const Key& k) {
  switch (k.code) {
    case Key::Char:
      push_char(m.input, k.ch);
      break;
    case Key::Backspace:
      pop_char(m.input);
      break;
    case Key::Tab: {
      std::string_view t = kyv_core::text::trim(m.input);
      for (const auto& [command, _] : commands()) {
        if (std::string_view(command).starts_with(t)) {
          m.input = command.substr(0, command.find(' ')) + " ";
          break;
        }
      }
      break;
    }
    case Key::Enter:
      return run_command(m.input);
    case Key::Esc:
      return outcome::Nothing{};
    default:
      break;
  }
  mode = std::move(m);
  return outcome::Nothing{};
}

KeyOutcome App::run_command(const std::string& input) {
  auto w = words(input);
  if (w.empty()) return outcome::Nothing{};
  const std::string& first = w[0];
  if (first == "q" || first == "quit") return outcome::Quit{};
  if (first == "help") {
    mode = mode::Help{};
    return outcome::Nothing{};
  }
  if (first == "stacks") {
    focus = 0;
    selected = 0;
    return outcome::Nothing{};
  }
  if (first == "sandboxes") {
    focus = 0;
    auto list = items();
    auto it = std::find_if(list.begin(), list.end(), [](const Item& i) { return i.kind == Item::Sandbox; });
    selected = it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin());
    return outcome::Nothing{};
  }
  if (first == "filter") {
    std::string f;
    for (std::size_t i = 1; i < w.size(); ++i) f += (i > 1 ? " " : "") + w[i];
    filter = f;
    selected = 0;
    clamp();
    return outcome::Nothing{};
  }
  if (first == "refresh") return outcome::Refresh{};
  if (first == "deploy") {
    if (!daemon) {
      toast("warn", kNeedsDaemon);
      return outcome::Nothing{};
    }
    if (refuse_busy()) return outcome::Nothing{};
    outcome::Plan plan;
    if (w.size() > 1) plan.file = w[1];
    if (w.size() > 2) plan.name = w[2];
    busy = "planning the deploy";
    return plan;
  }
  toast("warn", ::fmt::format("unknown command {} (try :help)", kyv_core::text::quote(first)));
  return outcome::Nothing{};
}

KeyOutcome App::filter_key(mode::Filter m, const Key& k) {
  switch (k.code) {
    case Key::Enter:
      return outcome::Nothing{};
    case Key::Esc:
      filter.clear();
      clamp();
      return outcome::Nothing{};
    case Key::Char:
      push_char(m.input, k.ch);
      break;
    case Key::Backspace:
      pop_char(m.input);
      break;
    default:
      break;
  }
  filter = m.input;
  selected = 0;
  clamp();
  mode = std::move(m);
  return outcome::Nothing{};
}

KeyOutcome App::logs_key(logs::LogView v, const Key& k) {
  if (v.input) {
    switch (k.code) {
      case Key::Char:
        push_char(*v.input, k.ch);
        break;
      case Key::Backspace:
        pop_char(*v.input);
        break;
      case Key::Esc:
        v.input.reset();
        break;
      case Key::Enter:
        v.query = std::move(*v.input);
        v.input.reset();
        // A new query starts from the view as it is.
        v.waiting.clear();
        if (!v.query.empty()) seek_logs(v, logs::LogView::Seek::Enter);
        break;
      default:
        break;
    }
    mode = std::move(v);
    return outcome::Nothing{};
  }
  switch (k.code) {
    case Key::Up: v.follow = false; ++v.scroll; break;
    case Key::Down: v.scroll = v.scroll ? v.scroll - 1 : 0; break;
    case Key::PageUp: v.follow = false; v.scroll += 20; break;
    case Key::PageDown: v.scroll = v.scroll > 20 ? v.scroll - 20 : 0; break;
    case Key::End: v.scroll = 0; v.follow = true; break;
    case Key::Esc:
      if (v.query.empty()) return outcome::Nothing{};
      v.query.clear();
      v.waiting.clear();
      break;
    case Key::Char:
      switch (k.ch) {
        case U'k': v.follow = false; ++v.scroll; break;
        case U'j': v.scroll = v.scroll ? v.scroll - 1 : 0; break;
        case U'G': v.scroll = 0; v.follow = true; break;
        case U'f': v.scroll = 0; v.follow = !v.follow; break;
        case U'w': v.wrap = !v.wrap; break;
        case U'/': v.input = ""; break;
        case U'0':
        case U'a': v.replica.reset(); break;
        case U'n':
        case U'N':
          if (!v.query.empty()) seek_logs(v, k.ch == U'n' ? logs::LogView::Seek::Older : logs::LogView::Seek::Newer);
          break;
        case U'R': {
          // A held key repeats as presses: while a load of this view is
          // under way, another starts nothing.
          if (v.loading) {
            mode = std::move(v);
            return outcome::Nothing{};
          }
          v.loading = true;
          logs::LogTarget t = v.target;
          mode = std::move(v);
          return outcome::Logs{std::move(t)};
        }
        case U'q': return outcome::Nothing{};
        default:
          if (k.ch >= U'1' && k.ch <= U'9') v.replica = static_cast<std::uint32_t>(k.ch - U'0');
          break;
      }
      break;
    default:
      break;
  }
  // Partial lines are the newest of the answer: a scroll past them is
  // kept for the whole answer, which clamps it.
  if (!v.partial) v.clamp_scroll();
  mode = std::move(v);
  return outcome::Nothing{};
}

void App::seek_logs(logs::LogView& v, logs::LogView::Seek s) {
  using Seek = logs::LogView::Seek;
  // Partial lines are the newest of the answer: a match among them older
  // than the line in view is the nearest in the whole answer too, and
  // every newer line is among them; an older one they lack, or a view
  // scrolled past them, needs the whole answer. A search behind one that
  // waits waits too: it starts where that one leaves the view.
  const bool older = s != Seek::Newer, inclusive = s == Seek::Enter;
  bool found = false;
  if (v.partial) {
    if (!v.waiting.empty() || v.scroll >= v.shown().size()) {
      v.waiting.push_back(s);
      return;
    }
    found = v.seek(older, inclusive);
    if (!found && older) {
      v.waiting.push_back(s);
      return;
    }
  } else {
    found = v.seek(older, inclusive) || (s == Seek::Enter && v.seek(false, true));
  }
  if (found) return;
  if (s == Seek::Enter) {
    toast("warn", ::fmt::format("no match for {}", kyv_core::text::quote(v.query)));
  } else {
    toast("info", s == Seek::Older ? "no older match" : "no newer match");
  }
}

KeyOutcome App::confirm_key(Confirm c, const Key& k) {
  if (!c.need) {
    if ((k.code == Key::Char && k.ch == U'y') || k.code == Key::Enter) {
      if (refuse_busy()) return outcome::Nothing{};
      return outcome::Run{std::move(c.action)};
    }
    if ((k.code == Key::Char && k.ch == U'n') || k.code == Key::Esc) return outcome::Nothing{};
  } else {
    if (k.code == Key::Esc) return outcome::Nothing{};
    if (k.code == Key::Char) push_char(c.typed, k.ch);
    if (k.code == Key::Backspace) pop_char(c.typed);
    if (k.code == Key::Enter && c.typed == *c.need) {
      if (refuse_busy()) return outcome::Nothing{};
      return outcome::Run{std::move(c.action)};
    }
  }
  mode = std::move(c);
  return outcome::Nothing{};
}

KeyOutcome App::shell() {
  if (const auto* st = selected_stack()) {
    const auto* sv = selected_service();
    if (!sv) return outcome::Nothing{};
    std::size_t r = focus == 2 ? replica_index : 0;
    if (r >= sv->instances.size()) {
      toast("warn", "no replica to open a shell in");
      return outcome::Nothing{};
    }
    std::string name = sv->instances[r].name;
    if (!st->org.empty() && st->org != "default") name = st->org + "/" + name;
    return outcome::Shell{name};
  }
  if (const auto* sb = selected_sandbox()) {
    if (running(sb->status)) return outcome::Shell{sb->qualified()};
    toast("warn", ::fmt::format("{} is not running (t starts it)", sb->name));
  }
  return outcome::Nothing{};
}

KeyOutcome App::open_logs() {
  logs::LogView v;
  if (const auto* sv = selected_service()) {
    v.target = logs::ServiceTarget{selected_stack()->qualified(), sv->service};
    if (focus == 2 && replica_index < sv->instances.size()) v.replica = sv->instances[replica_index].slot;
  } else if (const auto* sb = selected_sandbox()) {
    v.target = logs::SandboxTarget{sb->qualified(), sb->kind == "oci"};
  } else {
    return outcome::Nothing{};
  }
  logs::LogTarget t = v.target;
  mode = std::move(v);
  return outcome::Logs{std::move(t)};
}

KeyOutcome App::toggle_sandbox() {
  const auto* sb = selected_sandbox();
  if (!sb) return outcome::Nothing{};
  if (refuse_busy()) return outcome::Nothing{};
  if (running(sb->status)) return outcome::Run{Action{action::Stop{sb->qualified()}}};
  return outcome::Run{Action{action::Start{sb->qualified()}}};
}

bool App::need_daemon() {
  if (daemon) return true;
  toast("warn", kNeedsDaemon);
  return false;
}

void App::ask_remove() {
  if (const auto* st = selected_stack()) {
    if (!need_daemon()) return;
    std::uint64_t healthy = 0, wanted = 0;
    for (const auto& sv : st->services) {
      healthy += sv.healthy;
      wanted += sv.replicas;
    }
    mode = Confirm{::fmt::format("Remove stack {}?", st->name),
                   {{"services", std::to_string(st->services.size())},
                    {"replicas", ::fmt::format("{}/{} healthy", healthy, wanted)},
                    {"effect", "deletes its replicas and ports; volumes stay"}},
                   "",
                   st->name,
                   Action{action::RemoveStack{st->qualified()}},
                   true};
  } else if (const auto* sb = selected_sandbox()) {
    std::string state = sb->status;
    for (char& c : state) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    mode = Confirm{::fmt::format("Remove sandbox {}?", sb->name),
                   {{"state", std::move(state)}, {"effect", "deletes the instance and everything in it"}},
                   "",
                   sb->name,
                   Action{action::Remove{sb->qualified()}},
                   true};
  }
}

void App::ask_redeploy() {
  const auto* st = selected_stack();
  const auto* sv = selected_service();
  if (!st || !sv || !need_daemon()) return;
  mode = Confirm{::fmt::format("Redeploy {}/{}?", st->name, sv->service),
                 {{"replicas", std::to_string(sv->replicas)}, {"effect", "fresh replicas, rolling, per update_config"}},
                 "",
                 std::nullopt,
                 Action{action::Redeploy{st->qualified(), sv->service}},
                 false};
}

void App::ask_rollback() {
  const auto* st = selected_stack();
  if (!st) return;
  if (!st->has_previous) {
    toast("warn", ::fmt::format("{} has no previous deployment", st->name));
    return;
  }
  if (!need_daemon()) return;
  mode = Confirm{::fmt::format("Roll back {}?", st->name),
                 {{"effect", "the previous deployment rolls back in; b again undoes it"}},
                 "",
                 std::nullopt,
                 Action{action::Rollback{st->qualified()}},
                 false};
}

void App::ask_scale() {
  const auto* st = selected_stack();
  const auto* sv = selected_service();
  if (!st || !sv || !need_daemon()) return;
  mode = Prompt{::fmt::format("Scale {}/{}", st->name, sv->service),
                ::fmt::format("replicas (now {})", sv->replicas), std::to_string(sv->replicas), st->qualified(),
                sv->service};
}

namespace {

// `s` as an unsigned decimal with nothing else in it.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

KeyOutcome App::prompt_key(Prompt p, const Key& k) {
  switch (k.code) {
    case Key::Esc:
      return outcome::Nothing{};
    case Key::Char:
      if (!k.ctrl && k.ch >= U'0' && k.ch <= U'9' && p.input.size() <= 2) p.input.push_back(static_cast<char>(k.ch));
      break;
    case Key::Backspace:
      pop_char(p.input);
      break;
    case Key::Up: {
      auto n = decimal(p.input);
      p.input = std::to_string(n ? std::min<std::uint64_t>(*n + 1, 100) : 1);
      break;
    }
    case Key::Down: {
      auto n = decimal(p.input);
      p.input = std::to_string(n && *n > 0 ? *n - 1 : 0);
      break;
    }
    case Key::Enter: {
      std::string_view t = kyv_core::text::trim(p.input);
      if (t.starts_with('+')) t.remove_prefix(1);
      auto n = decimal(t);
      if (n && *n <= 100) {
        if (refuse_busy()) return outcome::Nothing{};
        return outcome::Run{Action{action::Scale{static_cast<std::uint32_t>(*n), p.stack, p.service}}};
      }
      toast("warn", "replicas is a number from 0 to 100");
      break;
    }
    default:
      break;
  }
  mode = std::move(p);
  return outcome::Nothing{};
}

void App::plan_ready(std::string name, nlohmann::json spec, const std::vector<model::Change>& changes) {
  Confirm c;
  for (const auto& ch : changes) {
    std::string value;
    if (ch.change == "scale") {
      value = ::fmt::format("scale to {}", ch.replicas);
    } else if (ch.change == "create") {
      value = ::fmt::format("create ({} replicas)", ch.replicas);
    } else if (ch.change == "update") {
      value = ::fmt::format("update → rev {} ({} replicas, rolling)", ch.rev, ch.replicas);
    } else {
      value = ch.change;
    }
    if (ch.change == "remove") c.danger = true;
    c.lines.emplace_back(ch.service, std::move(value));
  }
  c.title = ::fmt::format("Deploy {}?", name);
  c.action = Action{action::Deploy{std::move(spec), std::move(name)}};
  if (std::holds_alternative<mode::Normal>(mode)) {
    mode = std::move(c);
  } else {
    pending_plan = std::move(c);
  }
}

void App::logs_loaded(const logs::LogTarget& target, std::variant<std::vector<logs::LogLine>, std::string> result,
                      bool partial) {
  auto* v = std::get_if<logs::LogView>(&mode);
  if (!v || !(v->target == target)) return;
  if (partial) {
    auto* lines = std::get_if<std::vector<logs::LogLine>>(&result);
    if (lines && v->loading && v->lines.empty() && !v->error) {
      v->lines = std::move(*lines);
      v->partial = true;
    }
    return;
  }
  v->loading = false;
  v->loaded_at = clock_->now();
  if (auto* lines = std::get_if<std::vector<logs::LogLine>>(&result)) {
    // A paused view keeps the same lines in view as new ones arrive; the
    // rest of an answer whose newest lines it holds comes before them.
    if (!v->follow && !v->partial && lines->size() >= v->lines.size()) v->scroll += lines->size() - v->lines.size();
    const bool was_partial = std::exchange(v->partial, false);
    v->lines = std::move(*lines);
    v->error.reset();
    if (was_partial) v->clamp_scroll();
    for (auto s : std::exchange(v->waiting, {})) seek_logs(*v, s);
  } else {
    v->error = std::get<std::string>(result);
    v->partial = false;
    v->waiting.clear();
  }
}

}  // namespace kyv_tui::tui::app
