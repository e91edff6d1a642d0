#include "kyv_tui/tui.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_tui/tui/mouse.h"
#include "kyv_tui/tui/source.h"
#include "kyv_tui/tui/ui.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui {

using kyv_core::error::Error;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void shell(terminal::Terminal& term, const kyv_core::client::Client& client, const std::string& name,
           workers::Flags& flags) {
  // Nothing drains the channel while the shell runs: the workers pause.
  flags.pause(true);
  term.suspend();
  terminal::write_dim_line(::fmt::format("── shell in {} · exit to return to kyv ──", widgets::clean(name)).c_str());
  try {
    auto [c, instance] = source::sandbox_client(client, name);
    auto sb = kyv_core::sandbox::Sandbox::get(c, instance);
    kyv_core::exec::ExecOptions o;
    o.user = "root";
    o.tty = true;
    o.stdin = kyv_core::exec::ExecStdin::inherit();
    sb.attach(std::vector<std::string>{"sh", "-c",
                                       "if command -v bash >/dev/null 2>&1; then exec bash -l; else exec sh -l; fi"},
              o);
  } catch (const Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  term.resume();
  flags.pause(false);
  flags.wake();
}

}  // namespace

void apply(app::App& app, Msg m, workers::Flags& flags) {
  std::visit(Overloaded{
                 [&](workers::msg::Overview& o) { app.set_overview(std::move(o.overview)); },
                 [&](workers::msg::Error& e) { app.error = std::move(e.text); },
                 [&](workers::msg::Events& e) { app.add_events(std::move(e.events)); },
                 [&](workers::msg::Logs& l) { app.logs_loaded(l.target, std::move(l.result), l.partial); },
                 [&](workers::msg::ActionDone& d) {
                   app.busy.reset();
                   if (d.error) {
                     app.toast("error", ::fmt::format("{}: {}", d.label, *d.error));
                   } else {
                     app.toast("ok", ::fmt::format("✓ {}", d.label));
                   }
                   flags.wake();
                 },
                 [&](workers::msg::Planned& p) {
                   app.busy.reset();
                   if (auto* err = std::get_if<std::string>(&p.result)) {
                     app.toast("error", ::fmt::format("deploy: {}", *err));
                   } else {
                     auto& plan = std::get<workers::msg::Plan>(p.result);
                     app.plan_ready(std::move(plan.name), std::move(plan.spec), plan.changes);
                   }
                 },
             },
             m);
}

void event_loop(terminal::Terminal& term, app::App& app, workers::Threads& threads,
                const kyv_core::client::Client& client, const std::filesystem::path& socket) {
  const auto& channel = threads.channel();
  const auto& flags = threads.flags();
  // A log view opened with nothing in it yet waits this long for its
  // answer before its empty frame is drawn, so that a quick answer is the
  // view's first frame: the box and its lines in one update.
  constexpr auto kFirstLogsWait = std::chrono::milliseconds(60);
  std::chrono::steady_clock::time_point hold{};  // no frame before; in the past when none
  // The partial log answers applied since the last frame: let go once it
  // is written, which starts their merges.
  std::vector<std::shared_ptr<workers::Drawn>> drawn;
  // Whether the last frame was the log view, which shares nothing with
  // the dashboard's frames.
  bool drawn_logs = false;
  for (;;) {
    const auto* lv = std::get_if<logs::LogView>(&app.mode);
    if (!lv || !lv->loading || !lv->lines.empty() || lv->error) hold = {};
    int wait = 100;
    if (auto now = std::chrono::steady_clock::now(); now < hold) {
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(hold - now).count());
    } else {
      hold = {};
      widgets::Buffer buf(term.size());
      ui::draw(buf, app);
      const bool in_logs = std::holds_alternative<logs::LogView>(app.mode);
      term.draw(buf, in_logs != drawn_logs);
      drawn_logs = in_logs;
      drawn.clear();
    }
    // Every key already typed is taken before the next frame, so a pasted
    // or held sequence costs one frame, not one per key. A worker's message
    // ends the wait at once: a log answer is drawn as it arrives.
    int budget = 64;
    for (auto ev = term.poll(wait, channel->wake_fd()); ev; ev = --budget > 0 ? term.poll(0) : std::nullopt) {
      switch (ev->kind) {
        case terminal::Event::Key: {
          auto out = app.key(ev->key);
          bool quit = false;
          std::visit(Overloaded{
                         [&](app::outcome::Nothing&) {},
                         [&](app::outcome::Quit&) { quit = true; },
                         [&](app::outcome::Refresh&) { flags->wake(); },
                         [&](app::outcome::Run& r) {
                           std::string label = r.action.describe();
                           app.busy = label;
                           workers::run_action(threads, client, socket, label, std::move(r.action));
                         },
                         [&](app::outcome::Logs& l) {
                           workers::FirstScreen first;
                           if (const auto* v = std::get_if<logs::LogView>(&app.mode); v && v->lines.empty()) {
                             hold = std::chrono::steady_clock::now() + kFirstLogsWait;
                             // A row a line at most: the view's rows are fewer.
                             first = {term.size().h, v->replica};
                           }
                           workers::fetch_logs(threads, app.overview.stacks, std::move(l.target), client, socket,
                                               first);
                         },
                         [&](app::outcome::Shell& s) { shell(term, client, s.name, *flags); },
                         [&](app::outcome::Plan& p) { workers::plan(threads, socket, p.file, p.name); },
                     },
                     out);
          if (quit) return;
          break;
        }
        case terminal::Event::WheelDown:
        case terminal::Event::WheelUp:
          if (std::holds_alternative<app::mode::Normal>(app.mode)) {
            app.step(ev->kind == terminal::Event::WheelDown ? 1 : -1);
            app.clamp();
          }
          break;
        case terminal::Event::Hangup:
          throw Error::invalid("the terminal hung up");
        case terminal::Event::Click:
          if (auto hit = mouse::sidebar_hit(app, term.size(), ev->x, ev->y)) app.select(*hit);
          break;
        default:
          break;
      }
    }
    for (auto& m : channel->drain()) {
      if (auto* l = std::get_if<workers::msg::Logs>(&m); l && l->drawn) drawn.push_back(std::move(l->drawn));
      apply(app, std::move(m), *flags);
    }
    if (auto* v = std::get_if<logs::LogView>(&app.mode); v && v->follow && !v->loading) {
      auto now = app.clock().now();
      if (!v->loaded_at || (now >= *v->loaded_at && now - *v->loaded_at >= std::chrono::seconds(2))) {
        v->loading = true;
        workers::fetch_logs(threads, app.overview.stacks, v->target, client, socket);
      }
    }
  }
}

void run(kyv_core::client::Client client, std::filesystem::path socket) {
  // Nothing is probed and nothing written before the terminal is known to
  // be one: a pipe or a file gets no escape sequence.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    throw Error::invalid(::fmt::format("failed to initialize terminal: {}",
                                       kyv_core::error::IoError::from_errno(ENOTTY).text));
  }
  widgets::use_utf8_ctype();
  // Every worker's call carries the interrupt of `threads`, which their
  // stop raises, so the end waits for none of them to time out.
  workers::Threads threads(std::make_shared<workers::Channel>(), std::make_shared<workers::Flags>());
  auto src = source::Source::connect(socket, threads.interrupt());
  bool daemon = src.is_daemon();
  app::App app(theme::Theme::detect(), daemon);
  std::optional<Error> failure;
  {
    try {
      workers::spawn_poller(threads, client, std::move(src),
                            daemon ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(2000));
      if (daemon) workers::spawn_events(threads, source::Source::daemon(socket, threads.interrupt()));
      auto term = terminal::Terminal::init(app.theme.color);
      event_loop(*term, app, threads, client, socket);
    } catch (const Error& e) {
      failure = e;
    }
  }
  // The terminal is given back before this wait. A worker still running
  // at its bound is left to the process's end, which comes at once.
  threads.stop();
  if (failure) throw *failure;
}

}  // namespace kyv_tui::tui
