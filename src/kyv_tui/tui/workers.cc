/*
 * Runs the dashboard's slow calls on background threads and brings their results back as messages.
 * Each starter puts what its thread needs into the body, with shared pointers to the channel and
 * to the flags or interrupt it uses, so a thread can outlive the Threads object that started it.
 * An Error becomes text in a message or, in the event follower, a pause before the next try.
 * Stopping works through all three: flags end the waits, the closed channel refuses sends, and the
 * interrupt cuts calls.
 */
#include "kyv_tui/tui/workers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/names.h"

namespace kyv_tui::tui::workers {

using kyv_core::error::Error;

namespace {

// Joins the lambdas of do_action into one visitor. There is no catch-all, so a new kind of action
// does not compile until it has its own lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Non-blocking, so that drain's read returns at once when no message has come.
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
  // Each write adds one to the eventfd's counter and one read takes it back to zero, so several
  // sends before a drain need only one.
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

std::vector<Msg> Channel::drain() {
  // Reset before taking the queue: a send after this wakes the next wait.
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  // A send that slips in between the read and this lock has its message taken now and leaves the
  // fd readable, so the next drain may come back empty. In the other order its wake would be wiped
  // and the message left waiting.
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
  // Destroying a partial log answer here lets go of its Drawn, which frees the fetch_logs worker
  // waiting for it.
  queue_.clear();
}

void Flags::set(std::atomic<bool>& flag, bool on) {
  {
    // Under the lock, so that a wait between its look and its sleep cannot
    // miss the change.
    std::lock_guard lock(mu_);
    flag.store(on);
  }
  cv_.notify_all();
}

// done runs with mu_ held, so it must not call stop, wake or pause, which take the same lock;
// stopped, paused and take_wake touch only atomics.
bool Flags::wait_for(std::chrono::nanoseconds limit, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, done);
}

void Flags::wait(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, done);
}

Threads::Threads(ChannelPtr channel, FlagsPtr flags) : channel_(std::move(channel)), flags_(std::move(flags)) {}

Threads::~Threads() {
  // A worker still running at the bound is let go with its OwnedThread
  // (detached): a call that nothing here can cut, such as a command's
  // output streams inside a sandbox, keeps it until its own time limit.
  // It holds only shares of what it uses, never this.
  if (!stopped_) stop();
}

void Threads::start(std::string name, std::function<void()> body) {
  try {
    threads_.start(std::move(name), [body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A worker's failure is reported by its message; nothing else may
        // end the process.
      }
    });
  } catch (const std::system_error& e) {
    throw Error::invalid(
        ::fmt::format("failed to spawn thread: {}", kyv_core::error::IoError::from_errno(e.code().value()).text));
  }
}

// The join comes last: until the flags, the channel and the interrupt have done their part, a
// worker may be sleeping out its period, waiting on an undrawn log answer or held in a call, and
// would use up the limit. stopped_ keeps the destructor from repeating this.
bool Threads::stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  threads_.close();
  flags_->stop();
  channel_->close();
  cut_->raise();
  return threads_.join_for(limit);
}

std::size_t Threads::running() {
  // A zero wait joins those that have returned.
  threads_.join_for(std::chrono::milliseconds::zero());
  return threads_.size();
}

void poll_loop(Channel& tx, const kyv_core::client::Client& client, const source::Source& src,
               std::chrono::milliseconds period, Flags& flags) {
  while (!flags.stopped()) {
    // While a shell holds the terminal nothing is drained: make no pass.
    flags.wait([&] { return !flags.paused() || flags.stopped(); });
    if (flags.stopped()) return;
    Msg m = msg::Error{};
    try {
      m = msg::Overview{src.overview(client)};
    } catch (const Error& e) {
      m = msg::Error{e.message()};
    }
    if (!tx.send(std::move(m))) return;
    // take_wake clears the flag as it reads it, so one wake brings one early pass. A wake set
    // during the pass is found at the first look, and the next pass follows without a wait.
    flags.wait_for(period, [&] { return flags.stopped() || flags.take_wake(); });
  }
}

void follow_events(Channel& tx, const source::Source& src, Flags& flags, std::chrono::seconds wait,
                   std::chrono::milliseconds pause) {
  std::uint64_t since = 0;
  while (!flags.stopped()) {
    if (flags.paused()) {
      flags.wait([&] { return !flags.paused() || flags.stopped(); });
      continue;
    }
    try {
      auto [seq, events] = src.events(since, wait);
      // since only moves forward, and an error leaves it alone, so following resumes from the same
      // place.
      since = std::max(since, seq);
      if (!events.empty() && !tx.send(msg::Events{std::move(events)})) return;
    } catch (const Error&) {
      // Without this pause, a call that fails at once would be retried in a tight loop. Only stop
      // ends it early.
      flags.wait_for(pause, [&] { return flags.stopped(); });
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
                   // From here on the client and name are the ones sandbox_client returns, not
                   // those passed in.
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
  // The project is loaded twice: first to find the files and the default name, then to read the
  // same files under the final name. With a project called "shop" and name "test", the stack is
  // "test" and so is the second load's project_name.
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

void spawn_poller(Threads& threads, kyv_core::client::Client client, source::Source src,
                  std::chrono::milliseconds period) {
  // client is this function's own copy, so the caller's keeps the interrupt it had.
  client.interrupt = threads.interrupt();
  threads.start("kyv-tui-poller", [tx = threads.channel(), client = std::move(client), src = std::move(src), period,
                                   flags = threads.flags()] { poll_loop(*tx, client, src, period, *flags); });
}

void spawn_events(Threads& threads, source::Source src) {
  threads.start("kyv-tui-events",
                [tx = threads.channel(), src = std::move(src), flags = threads.flags()] {
                  follow_events(*tx, src, *flags);
                });
}

void fetch_logs(Threads& threads, const std::vector<model::Stack>& stacks, logs::LogTarget target,
                kyv_core::client::Client client, std::filesystem::path socket, FirstScreen first) {
  client.interrupt = threads.interrupt();
  // Copied out on the calling thread, so that the worker holds no reference to stacks.
  std::map<std::string, std::uint32_t> slots;
  for (const auto& st : stacks) {
    for (const auto& sv : st.services) {
      for (const auto& r : sv.instances) slots[r.name] = r.slot;
    }
  }
  threads.start("kyv-tui-logs", [tx = threads.channel(), cut = threads.interrupt(), slots = std::move(slots),
                                 target = std::move(target), client = std::move(client), socket = std::move(socket),
                                 first] {
    msg::Logs m{target, std::string(), false, nullptr};
    try {
      if (const auto* s = std::get_if<logs::SandboxTarget>(&target)) {
        m.result = source::sandbox_logs(client, s->name, s->oci);
      } else {
        const auto& t = std::get<logs::ServiceTarget>(target);
        auto pairs = source::Source::daemon(socket, cut).stack_logs(t.stack, t.service, 400);
        auto slot_of = [&](const std::string& n) {
          auto it = slots.find(n);
          // An instance that the snapshot did not have counts as slot 0.
          return it == slots.end() ? 0u : it->second;
        };
        if (first.count > 0) {
          auto drawn = std::make_shared<Drawn>();
          // Taken before drawn is moved away. The worker must keep no share of it: the wait below
          // ends when the last one goes, and its own would hold it forever. If the channel is
          // closed, send drops the message and the wait ends too.
          auto written = drawn->waiter();
          tx->send(msg::Logs{target, logs::newest_logs(pairs, slot_of, first.count, first.replica), true,
                             std::move(drawn)});
          written.wait();
        }
        m.result = logs::merge_logs(pairs, slot_of);
      }
    } catch (const Error& e) {
      // An error after a partial answer still goes out below as the final one, with partial false.
      m.result = e.message();
    }
    tx->send(std::move(m));
  });
}

void run_action(Threads& threads, kyv_core::client::Client client, std::filesystem::path socket, std::string label,
                app::Action action) {
  client.interrupt = threads.interrupt();
  threads.start("kyv-tui-action", [tx = threads.channel(), cut = threads.interrupt(), client = std::move(client),
                                   socket = std::move(socket), label = std::move(label), action = std::move(action)] {
    // An empty error means do_action returned without throwing; label goes back with the answer
    // either way.
    msg::ActionDone m{label, std::nullopt};
    try {
      do_action(client, source::Source::daemon(socket, cut), action);
    } catch (const Error& e) {
      m.error = e.message();
    }
    tx->send(std::move(m));
  });
}

void plan(Threads& threads, std::filesystem::path socket, std::optional<std::string> file,
          std::optional<std::string> name) {
  threads.start("kyv-tui-plan", [tx = threads.channel(), cut = threads.interrupt(), socket = std::move(socket),
                                 file = std::move(file), name = std::move(name)] {
    // Starts as a text and ends as either the plan or the error's message.
    msg::Planned m{std::string()};
    try {
      m.result = make_plan(source::Source::daemon(socket, cut), file, name);
    } catch (const Error& e) {
      m.result = e.message();
    }
    tx->send(std::move(m));
  });
}

}  // namespace kyv_tui::tui::workers
