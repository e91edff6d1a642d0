// The dashboard's workers: the snapshot poller and the event follower,
// which live as long as the dashboard, and one-shot threads for a log
// fetch, an action and a deploy plan. They report over one unbounded
// channel and share only three flags with the loop; one `Threads` owns
// them and joins them at the dashboard's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/fd.h"
#include "kyv_core/threads.h"
#include "kyv_tui/tui/app.h"
#include "kyv_tui/tui/logs.h"
#include "kyv_tui/tui/model.h"
#include "kyv_tui/tui/source.h"

namespace kyv_tui::tui::workers {

// Held by a partial log answer until the screen it fills has been written
// out. The worker holding the rest of the answer starts its merge once the
// last holder lets go (the frame drawn, the message dropped or the
// dashboard gone), so that the merge does not compete with the first
// screen for the CPU.
class Drawn {
 public:
  Drawn() = default;
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn&) = delete;
  ~Drawn() { done_.set_value(); }
  std::future<void> waiter() { return done_.get_future(); }

 private:
  std::promise<void> done_;
};

namespace msg {
struct Overview { model::Overview overview; };
struct Error { std::string text; };
struct Events { std::vector<model::Event> events; };
// `partial`: only the newest lines, the whole answer still to come once
// `drawn` is let go.
struct Logs {
  logs::LogTarget target;
  std::variant<std::vector<logs::LogLine>, std::string> result;
  bool partial = false;
  std::shared_ptr<Drawn> drawn;
};
struct ActionDone { std::string label; std::optional<std::string> error; };
struct Plan { std::string name; nlohmann::json spec; std::vector<model::Change> changes; };
struct Planned { std::variant<Plan, std::string> result; };
}  // namespace msg
using Msg = std::variant<msg::Overview, msg::Error, msg::Events, msg::Logs, msg::ActionDone, msg::Planned>;

// Multi-producer, one consumer, unbounded; a send after the receiver is
// gone fails. A send also makes `wake_fd` readable until the next drain,
// so the loop can wait on the terminal and the channel at once.
class Channel {
 public:
  Channel();
  bool send(Msg m);
  // Every message waiting now, in arrival order.
  std::vector<Msg> drain();
  int wake_fd() const { return wake_.get(); }
  // Waits up to the limit for one message (tests).
  std::optional<Msg> receive(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  bool closed_ = false;
  kyv_core::fd::UniqueFd wake_;
};

// The flags the loop sets: stop (once, at the end), wake (an immediate
// poll) and paused (a shell holds the terminal: no pass is made). Each
// change ends the workers' waits at once, so none runs out its period.
class Flags {
 public:
  void stop() { set(stop_, true); }
  void wake() { set(wake_, true); }
  void pause(bool on) { set(paused_, on); }
  bool stopped() const { return stop_.load(); }
  bool paused() const { return paused_.load(); }
  // Whether a wake was asked for since the last take.
  bool take_wake() { return wake_.exchange(false); }
  // Waits up to `limit` for `done` to hold, looking again after each
  // change; whether it holds.
  bool wait_for(std::chrono::nanoseconds limit, const std::function<bool()>& done);
  // The same without a limit.
  void wait(const std::function<bool()>& done);

 private:
  void set(std::atomic<bool>& flag, bool on);

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false}, wake_{false}, paused_{false};
};

using ChannelPtr = std::shared_ptr<Channel>;
using FlagsPtr = std::shared_ptr<Flags>;

// How long the dashboard's end waits for its workers, all together.
inline constexpr std::chrono::milliseconds kStopLimit{2000};

// The dashboard's worker threads, owned by its run: a finished one is
// joined when the next starts, and `stop` ends and joins them all.
class Threads {
 public:
  Threads(ChannelPtr channel, FlagsPtr flags);
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  // Stops them when `stop` was not called.
  ~Threads();

  const ChannelPtr& channel() const { return channel_; }
  const FlagsPtr& flags() const { return flags_; }
  // Carried by every call the workers make (incusd and the daemon); `stop`
  // raises it.
  const std::shared_ptr<kyv_core::client::socket::Interrupt>& interrupt() const { return cut_; }

  // Runs `body` on a thread carrying `name`; nothing once stopped. An
  // exception escaping it ends the thread alone (a worker reports its
  // failures in its message). Invalid when no thread can start.
  void start(std::string name, std::function<void()> body);
  // Sets stop, closes the channel (the messages in it go, and with them
  // the holds of partial log answers not yet drawn), cuts the calls in
  // flight, then waits up to `limit` for every worker. False when one is
  // still running: it is left to the process's end.
  bool stop(std::chrono::milliseconds limit = kStopLimit);
  // Workers started and not yet ended.
  std::size_t running();

 private:
  ChannelPtr channel_;
  FlagsPtr flags_;
  std::shared_ptr<kyv_core::client::socket::Interrupt> cut_ =
      std::make_shared<kyv_core::client::socket::Interrupt>();
  kyv_core::threads::OwnedThreads threads_;
  bool stopped_ = false;
};

// Every worker reports to the channel and reads the flags of `threads`;
// each of their calls carries its interrupt (the sources given here should
// too: `Source::daemon(socket, threads.interrupt())`).
void spawn_poller(Threads& threads, kyv_core::client::Client client, source::Source src,
                  std::chrono::milliseconds period);
void spawn_events(Threads& threads, source::Source src);
// The lines a view opened empty shows first: its newest `count` (of one
// replica when given).
struct FirstScreen {
  std::size_t count = 0;
  std::optional<std::uint32_t> replica;
};
// The replica slot map is built here, from the snapshot's stacks. With a
// first screen, a service's newest lines go ahead of the merge of them
// all, as a partial answer: sorting every replica's lines takes longer
// than a screen needs. The merge waits for the partial answer's `drawn`.
void fetch_logs(Threads& threads, const std::vector<model::Stack>& stacks, logs::LogTarget target,
                kyv_core::client::Client client, std::filesystem::path socket, FirstScreen first = {});
void run_action(Threads& threads, kyv_core::client::Client client, std::filesystem::path socket, std::string label,
                app::Action action);
void plan(Threads& threads, std::filesystem::path socket, std::optional<std::string> file,
          std::optional<std::string> name);

// The bodies, run on the calling thread.
void poll_loop(Channel& tx, const kyv_core::client::Client& client, const source::Source& src,
               std::chrono::milliseconds period, Flags& flags);
void follow_events(Channel& tx, const source::Source& src, Flags& flags,
                   std::chrono::seconds wait = std::chrono::seconds(3),
                   std::chrono::milliseconds pause = std::chrono::seconds(2));
void do_action(const kyv_core::client::Client& client, const source::Source& src, const app::Action& action);
msg::Plan make_plan(const source::Source& src, const std::optional<std::string>& file,
                    const std::optional<std::string>& name);

}  // namespace kyv_tui::tui::workers
