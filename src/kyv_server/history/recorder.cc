#include "kyv_server/history/recorder.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/stack/controller/event.h"

namespace kyv_server::history {

using kyv_core::error::Error;
using Steady = std::chrono::steady_clock;

struct Recorder::Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NewRecord> queue;
  bool closed = false;          // no sender any more
  bool receiving = true;        // the writer runs
  std::optional<Steady::time_point> deadline;  // set when closed
};

namespace {

void report(const std::string& what) { std::fprintf(stderr, "kyv serve: history: %s\n", what.c_str()); }

void append(audit::AuditLog& log, const NewRecord& r) {
  try {
    log.history_append(r);
  } catch (const Error& e) {
    report(e.message());
  }
}

void run_writer(const std::shared_ptr<Recorder::Channel>& ch, const std::shared_ptr<std::atomic<std::uint64_t>>& dropped,
                const std::shared_ptr<audit::AuditLog>& log) {
  // The drain shortens the wait for another process's lock; the log gets
  // its own wait back however the writer ends.
  struct Restore {
    audit::AuditLog& log;
    bool shortened = false;
    ~Restore() {
      if (shortened) log.set_busy_timeout(std::chrono::milliseconds(5000));
    }
  } restore{*log};
  for (;;) {
    std::optional<NewRecord> got;
    bool end = false;
    std::optional<Steady::time_point> deadline;
    {
      std::unique_lock lk(ch->mu);
      ch->cv.wait_until(lk, Steady::now() + std::chrono::seconds(1),
                        [&] { return !ch->queue.empty() || ch->closed; });
      if (!ch->queue.empty()) {
        got = std::move(ch->queue.front());
        ch->queue.pop_front();
      } else if (ch->closed) {
        end = true;
      }
      deadline = ch->deadline;
      if (deadline && Steady::now() >= *deadline) {
        // Out of time: what is still queued is lost, and said so.
        const std::size_t left = ch->queue.size() + (got ? 1 : 0);
        ch->queue.clear();
        ch->receiving = false;
        lk.unlock();
        if (left > 0) {
          report(fmt::format("{} events were not recorded: the history could not be written within {}s of shutdown",
                             left, kDrainDeadline.count()));
        }
        return;
      }
    }
    if (deadline) {
      // Draining at shutdown: no wait for another process's lock may
      // outlast the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now());
      log->set_busy_timeout(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5000)));
      restore.shortened = true;
    }
    const std::uint64_t n = dropped->exchange(0);
    if (n > 0) {
      append(*log, marker("history.dropped",
                          fmt::format("{} events were not recorded: the history queue was full", n),
                          Json{{"count", n}}));
    }
    if (got) append(*log, *got);
    if (end) break;
  }
  std::lock_guard lk(ch->mu);
  ch->receiving = false;
}

}  // namespace

std::shared_ptr<Recorder> Recorder::start(std::shared_ptr<audit::AuditLog> log) {
  std::shared_ptr<Recorder> r(new Recorder());
  r->dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  r->channel_ = std::make_shared<Channel>();
  r->sender_ = r->channel_;
  try {
    r->writer_ = std::make_unique<kyv_core::threads::OwnedThread>(
        "kyv-history",
        [ch = r->channel_, dropped = r->dropped_, log = std::move(log)] { run_writer(ch, dropped, log); });
  } catch (const std::system_error& e) {
    report(fmt::format("cannot start the history writer: {}", e.what()));
    std::lock_guard lk(r->channel_->mu);
    r->channel_->receiving = false;
  }
  return r;
}

Recorder::~Recorder() { (void)shutdown(); }

void Recorder::record(NewRecord rec) {
  std::lock_guard lk(sender_mu_);
  if (!sender_) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard clk(sender_->mu);
    if (!sender_->receiving || sender_->queue.size() >= kQueueSize) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sender_->queue.push_back(std::move(rec));
  }
  sender_->cv.notify_one();
}

bool Recorder::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(sender_mu_);
    if (sender_) {
      {
        std::lock_guard clk(sender_->mu);
        sender_->closed = true;
        sender_->deadline = Steady::now() + kDrainDeadline;
      }
      sender_->cv.notify_all();
      sender_.reset();
    }
  }
  std::lock_guard lk(writer_mu_);
  if (writer_ && !writer_->join_or_report(limit)) return false;
  writer_.reset();
  return true;
}

std::size_t Recorder::queued() const {
  std::lock_guard lk(channel_->mu);
  return channel_->queue.size();
}

std::function<void(const kyv_core::stack::controller::Event&)> Recorder::controller_sink() {
  return [self = shared_from_this()](const kyv_core::stack::controller::Event& e) {
    if (auto r = from_event(e)) self->record(std::move(*r));
  };
}

}  // namespace kyv_server::history
