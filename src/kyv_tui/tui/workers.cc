#include "kyv_tui/tui/workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/names.h"

namespace kyv_tui::tui::workers {

using kyv_core::error::Error;

namespace {

std::atomic<int> g_live{0};
constexpr auto kTick = std::chrono::milliseconds(50);

template <class F>
void detach(F body) {
  ++g_live;
  try {
    std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A worker's failure is reported by its message; nothing else may
        // end the process.
      }
      --g_live;
    }).detach();
  } catch (const std::system_error& e) {
    --g_live;
    throw Error::invalid(
        ::fmt::format("failed to spawn thread: {}", kyv_core::error::IoError::from_errno(e.code().value()).text));
  }
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Channel::Channel() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw kyv_core::error::Error::last_os_error();
}

bool Channel::send(Msg m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

std::vector<Msg> Channel::drain() {
  // Reset before taking the queue: a send after this wakes the next wait.
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::lock_guard lock(mu_);
  std::vector<Msg> out;
  out.reserve(queue_.size());
  for (auto& m : queue_) out.push_back(std::move(m));
  queue_.clear();
  return out;
}

std::optional<Msg> Channel::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  Msg m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void Channel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

int live() { return g_live.load(); }

void poll_loop(Channel& tx, const kyv_core::client::Client& client, const source::Source& src,
               std::chrono::milliseconds period, Flags& flags) {
  while (!flags.stop.load()) {
    // While a shell holds the terminal nothing is drained: make no pass.
    while (flags.paused.load()) {
      if (flags.stop.load()) return;
      std::this_thread::sleep_for(kTick);
    }
    Msg m = msg::Error{};
    try {
      m = msg::Overview{src.overview(client)};
    } catch (const Error& e) {
      m = msg::Error{e.message()};
    }
    if (!tx.send(std::move(m))) return;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() - start >= period || flags.wake.exchange(false)) break;
      if (flags.stop.load()) return;
      std::this_thread::sleep_for(kTick);
    }
  }
}

void follow_events(Channel& tx, const source::Source& src, Flags& flags, std::chrono::seconds wait,
                   std::chrono::milliseconds pause) {
  std::uint64_t since = 0;
  auto sleep = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until && !flags.stop.load()) std::this_thread::sleep_for(kTick);
  };
  while (!flags.stop.load()) {
    if (flags.paused.load()) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    try {
      auto [seq, events] = src.events(since, wait);
      since = std::max(since, seq);
      if (!events.empty() && !tx.send(msg::Events{std::move(events)})) return;
    } catch (const Error&) {
      sleep(pause);
    }
  }
}

void do_action(const kyv_core::client::Client& client, const source::Source& src, const app::Action& action) {
  using kyv_core::sandbox::Sandbox;
  std::visit(Overloaded{
                 [&](const app::action::Scale& a) { src.scale(a.stack, a.service, a.replicas); },
                 [&](const app::action::Redeploy& a) { src.redeploy(a.stack, a.service); },
                 [&](const app::action::Rollback& a) {
                   src.call("stack_rollback", source::named(a.stack), std::chrono::seconds(30));
                 },
                 [&](const app::action::RemoveStack& a) { src.remove_stack(a.stack); },
                 [&](const app::action::Deploy& a) { src.deploy(a.spec, true); },
                 [&](const app::action::Start& a) {
                   auto [c, name] = source::sandbox_client(client, a.name);
                   Sandbox::get(c, name).start();
                 },
                 [&](const app::action::Stop& a) {
                   auto [c, name] = source::sandbox_client(client, a.name);
                   Sandbox::get(c, name).stop(false, std::chrono::seconds(30));
                 },
                 [&](const app::action::Remove& a) {
                   auto [c, name] = source::sandbox_client(client, a.name);
                   Sandbox::remove(c, name, true);
                 },
             },
             action.v);
}

msg::Plan make_plan(const source::Source& src, const std::optional<std::string>& file,
                    const std::optional<std::string>& name) {
  kyv_core::compose::LoadOptions o;
  if (file) o.files.emplace_back(*file);
  auto first = kyv_core::compose::load(o);
  std::string stack = name.value_or(first.name);
  kyv_core::compose::LoadOptions again;
  again.files = first.files;
  again.project_name = stack;
  auto project = kyv_core::compose::load(again);
  auto args = kyv_core::stack::local_deploy_args(project, stack, false, std::nullopt);
  auto changes = src.deploy(args, false);
  return msg::Plan{stack, std::move(args), std::move(changes)};
}

void spawn_poller(ChannelPtr tx, kyv_core::client::Client client, source::Source src, std::chrono::milliseconds period,
                  FlagsPtr flags) {
  detach([tx, client = std::move(client), src = std::move(src), period, flags] {
    poll_loop(*tx, client, src, period, *flags);
  });
}

void spawn_events(ChannelPtr tx, source::Source src, FlagsPtr flags) {
  detach([tx, src = std::move(src), flags] { follow_events(*tx, src, *flags); });
}

void fetch_logs(ChannelPtr tx, const std::vector<model::Stack>& stacks, logs::LogTarget target,
                kyv_core::client::Client client, std::filesystem::path socket, FirstScreen first) {
  std::map<std::string, std::uint32_t> slots;
  for (const auto& st : stacks) {
    for (const auto& sv : st.services) {
      for (const auto& r : sv.instances) slots[r.name] = r.slot;
    }
  }
  detach([tx, slots = std::move(slots), target = std::move(target), client = std::move(client),
          socket = std::move(socket), first] {
    msg::Logs m{target, std::string(), false, nullptr};
    try {
      if (const auto* s = std::get_if<logs::SandboxTarget>(&target)) {
        m.result = source::sandbox_logs(client, s->name, s->oci);
      } else {
        const auto& t = std::get<logs::ServiceTarget>(target);
        auto pairs = source::Source::daemon(socket).stack_logs(t.stack, t.service, 400);
        auto slot_of = [&](const std::string& n) {
          auto it = slots.find(n);
          return it == slots.end() ? 0u : it->second;
        };
        if (first.count > 0) {
          auto drawn = std::make_shared<Drawn>();
          auto written = drawn->waiter();
          tx->send(msg::Logs{target, logs::newest_logs(pairs, slot_of, first.count, first.replica), true,
                             std::move(drawn)});
          written.wait();
        }
        m.result = logs::merge_logs(pairs, slot_of);
      }
    } catch (const Error& e) {
      m.result = e.message();
    }
    tx->send(std::move(m));
  });
}

void run_action(ChannelPtr tx, kyv_core::client::Client client, std::filesystem::path socket, std::string label,
                app::Action action) {
  detach([tx, client = std::move(client), socket = std::move(socket), label = std::move(label),
          action = std::move(action)] {
    msg::ActionDone m{label, std::nullopt};
    try {
      do_action(client, source::Source::daemon(socket), action);
    } catch (const Error& e) {
      m.error = e.message();
    }
    tx->send(std::move(m));
  });
}

void plan(ChannelPtr tx, std::filesystem::path socket, std::optional<std::string> file,
          std::optional<std::string> name) {
  detach([tx, socket = std::move(socket), file = std::move(file), name = std::move(name)] {
    msg::Planned m{std::string()};
    try {
      m.result = make_plan(source::Source::daemon(socket), file, name);
    } catch (const Error& e) {
      m.result = e.message();
    }
    tx->send(std::move(m));
  });
}

}  // namespace kyv_tui::tui::workers
