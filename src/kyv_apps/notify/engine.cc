#include "kyv_apps/notify/engine.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_apps/notify/rate.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/instances.h"

namespace kyv_apps::notify {

namespace net = kyv_core::net;
using kyv_core::clock::Duration;
using kyv_core::error::Error;

std::uint64_t wall_ms() { return kyv_core::stack::controller::now_ms(); }

namespace {

void line(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> spawn_detached(const Inner& inner, const std::string& name, std::function<void()> body) {
  if (inner.tuning.spawn) return inner.tuning.spawn(name, std::move(body));
  try {
    std::thread t([name, body = std::move(body)] {
      std::string cut = name.substr(0, 15);
      ::pthread_setname_np(::pthread_self(), cut.c_str());
      body();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::string sender_label(const OrgId& org, const std::string& channel) { return org.str() + "/" + channel; }

}  // namespace

// ----------------------------------------------------------------- router

void Notifier::start(const kyv_core::stack::controller::Controller& controller) const {
  auto c = std::make_shared<kyv_core::stack::controller::Controller>(controller);
  {
    std::lock_guard lk(inner_->table_mu);
    inner_->wake_source = [c] { c->wake_event_waiters(); };
  }
  start_source([c](std::uint64_t since, std::size_t limit, Duration wait) {
    return c->wait_events(since, limit, wait);
  });
}

void Notifier::start_source(EventSource source) const {
  auto inner = inner_;
  std::lock_guard lk(inner->table_mu);
  if (inner->router_running || inner->router || inner->stop.load()) return;
  Notifier self = *this;
  try {
    inner->router_running = true;
    inner->router = std::make_unique<kyv_core::threads::OwnedThread>("kyv-notify", [inner, self, source = std::move(source)] {
      std::uint64_t last = 0;
      while (!inner->stop.load()) {
        auto [latest, events] = source(last, 1000, std::chrono::seconds(5));
        for (const auto& e : events) {
          if (inner->stop.load()) break;
          self.route(e);
        }
        last = std::max(last, latest);
      }
      std::lock_guard done(inner->table_mu);
      inner->router_running = false;
      inner->threads_cv.notify_all();
    });
  } catch (const std::system_error&) {
    inner->router_running = false;  // the notifier stays idle
  }
}

void Notifier::route(const Event& e) const {
  if (!e.kind) return;
  auto [org, stack] = event_org(e.stack);
  std::vector<Channel> channels;
  try {
    channels = list(org);
  } catch (const Error& err) {
    // Reported once per version of the file; the event is dropped.
    std::error_code ec;
    auto mtime = std::filesystem::last_write_time(dir(inner_->root, org) / "channels.json", ec);
    std::lock_guard lk(inner_->unreadable_mu);
    auto it = inner_->unreadable.find(org.str());
    if (it == inner_->unreadable.end() || it->second != mtime) {
      inner_->unreadable[org.str()] = mtime;
      line(fmt::format("kyv serve: notify: {}: channels cannot be read: {}", org.str(), err.message()));
    }
    return;
  }
  if (channels.empty()) return;
  std::optional<std::string> project;
  if (!e.service.empty() && inner_->lookup) project = inner_->lookup(org, stack, e.service);
  std::optional<nlohmann::json> details;
  {
    std::lock_guard lk(inner_->details_mu);
    if (inner_->details) details = (*inner_->details)(org, e);
  }
  for (const auto& c : channels) {
    if (!c.enabled) continue;
    bool take = std::any_of(c.rules.begin(), c.rules.end(),
                            [&](const Rule& r) { return r.matches(*e.kind, stack, e.service, project); });
    if (!take) continue;
    Message m;
    m.id = fmt::format("{}-{}", wall_ms(), inner_->counter.fetch_add(1, std::memory_order_acq_rel));
    m.org = org.str();
    m.kind = *e.kind;
    m.level = e.level;
    m.stack = stack;
    m.service = e.service;
    m.project = project;
    m.instance = e.instance;
    m.message = e.message;
    m.details = details;
    m.at = e.at;
    m.seq = e.seq;
    enqueue(org, c.name, std::move(m));
  }
}

// ------------------------------------------------------------------ queue

void Notifier::enqueue(const OrgId& org, const std::string& channel, Message m) const {
  auto inner = inner_;
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lk(inner->table_mu);
    auto& slot = inner->queues[Key{org.str(), channel}];
    if (!slot) slot = std::make_shared<Queue>();
    q = slot;
  }
  record(org, channel, delivery(m, "queued"));
  std::optional<Job> dropped;
  bool was_running = false;
  {
    std::lock_guard lk(q->mu);
    if (q->jobs.size() >= kQueueSize) {
      dropped = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    q->jobs.push_back(Job{org, channel, std::move(m)});
    q->cv.notify_all();
    was_running = q->running;
    q->running = true;
  }
  if (dropped) {
    Delivery d = delivery(dropped->message, "dropped");
    d.error = "the channel's queue was full (100)";
    d.finished_at = wall_ms();
    record(org, channel, d);
  }
  if (was_running) return;
  const std::string label = sender_label(org, channel);
  {
    std::lock_guard lk(inner->table_mu);
    if (inner->stop.load()) {
      std::lock_guard ql(q->mu);
      q->running = false;
      return;
    }
    inner->senders.insert(label);
    ++inner->started;
  }
  Notifier self = *this;
  auto failed = spawn_detached(*inner, "kyv-notify-" + channel,
                               [inner, self, q, label] { run_sender(inner, self, q, label); });
  if (failed) {
    // The next job tries again: the flag must not claim a sender.
    {
      std::lock_guard ql(q->mu);
      q->running = false;
    }
    {
      std::lock_guard lk(inner->table_mu);
      inner->senders.erase(inner->senders.find(label));
      inner->threads_cv.notify_all();
    }
    line(fmt::format("kyv serve: notify: cannot start a sender: {}", *failed));
  }
}

// ----------------------------------------------------------------- sender

namespace {

void process(const std::shared_ptr<Inner>& inner, const Notifier& n, Job job, rate::RateLimit& window) {
  auto& clk = *inner->clock;
  auto wait = window.wait(clk.now(), inner->tuning.rate);
  if (wait > Duration::zero()) clk.sleep_unless(wait, inner->cancel);
  window.push(clk.now());

  Delivery d = n.delivery(job.message, "queued");
  {
    std::lock_guard lk(inner->log_mu);
    auto& log = inner->log_of(job.org, job.channel);
    for (const auto& x : log) {
      if (x.id == d.id) {
        d.at = x.at;
        break;
      }
    }
  }
  for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    std::optional<Channel> c;
    try {
      c = n.get(job.org, job.channel);
    } catch (const Error&) {
      c.reset();
    }
    if (!c || !c->enabled) {
      d.status = "skipped";
      d.error = "the channel was disabled or removed";
      d.finished_at = wall_ms();
      n.record(job.org, job.channel, d);
      return;
    }
    d.attempts = attempt;
    Attempt a = n.send(job.org, *c, job.message);
    if (a.ok) {
      d.status = "sent";
      d.http_status = a.http_status;
      d.error.reset();
      d.finished_at = wall_ms();
      n.record(job.org, job.channel, d);
      return;
    }
    d.error = a.error;
    d.http_status = a.http_status;
    if (attempt == kAttempts || !a.retryable || inner->stop.load()) {
      d.status = "failed";
      d.finished_at = wall_ms();
      n.record(job.org, job.channel, d);
      line(fmt::format("kyv serve: notify {}/{}: {} not delivered: {}", job.org.str(), job.channel,
                       job.message.kind, a.error));
      return;
    }
    d.status = "retrying";
    n.record(job.org, job.channel, d);
    Duration delay = inner->tuning.retry_base * (1LL << (attempt - 1));
    if (a.retry_after && *a.retry_after > delay) delay = *a.retry_after;
    delay = std::min<Duration>(delay, std::chrono::seconds(300));
    clk.sleep_unless(delay, inner->cancel);
  }
}

}  // namespace

void run_sender(const std::shared_ptr<Inner>& inner, const Notifier& n, const std::shared_ptr<Queue>& q,
                const std::string& label) {
  auto& clk = *inner->clock;
  rate::RateLimit window;
  {
    std::unique_lock lk(q->mu);
    auto idle_from = clk.now();
    while (true) {
      if (inner->stop.load()) break;
      if (!q->jobs.empty()) {
        Job job = std::move(q->jobs.front());
        q->jobs.pop_front();
        lk.unlock();
        process(inner, n, std::move(job), window);
        lk.lock();
        idle_from = clk.now();
        continue;
      }
      auto left = inner->tuning.idle - (clk.now() - idle_from);
      if (left <= Duration::zero()) break;
      // Real-time slices, so a clock of its own (tests) is noticed too.
      q->cv.wait_for(lk, std::min<Duration>(left, std::chrono::milliseconds(200)));
    }
    q->running = false;
  }
  std::lock_guard lk(inner->table_mu);
  inner->senders.erase(inner->senders.find(label));
  inner->threads_cv.notify_all();
}

// ------------------------------------------------------------------- send

Attempt Notifier::send(const OrgId& org, const Channel& c, const Message& m) const {
  const bool allow = settings();
  Attempt out;
  net::TlsConfigPtr tls = inner_->network.tls;
  if (!tls) {
    try {
      tls = net::operator_tls();
    } catch (const Error& e) {
      out.error = e.message();  // the TLS library itself is unusable
      return out;
    }
  }
  // A test message is a probe its caller waits for: short limits.
  net::Dialer dialer = inner_->network.dialer;
  if (m.test) {
    dialer.connect_timeout = std::min<std::chrono::nanoseconds>(dialer.connect_timeout, net::kProbeConnect);
    dialer.io_timeout = std::min<std::chrono::nanoseconds>(dialer.io_timeout, net::kProbeAnswer);
  }
  if (const auto* e = std::get_if<provider::Email>(&c.provider.kind)) {
    smtp::Request r;
    if (e->password_secret) {
      auto pw = secret_value(org, *e->password_secret);
      if (!pw) {
        out.error = pw.error().message;
        out.retryable = pw.error().retryable;
        return out;
      }
      r.password = *pw;
    }
    r.username = e->username;
    r.host = e->host;
    r.port = e->port ? *e->port : smtp::default_port(e->tls);
    r.tls = e->tls;
    r.from = e->from;
    r.to = e->to;
    r.subject = provider::header_line(m);
    r.body = fmt::format("{}{}\n\nlevel: {}\norg: {}\nstack: {}\n{}{}at: {}\n", m.message, provider::detail_lines(m),
                         m.level, m.org, m.stack, m.service.empty() ? "" : fmt::format("service: {}\n", m.service),
                         m.project ? fmt::format("project: {}\n", *m.project) : "",
                         smtp::rfc2822(m.at / 1000));
    r.message_id = m.id + "@kyv";
    r.date = wall_ms() / 1000;
    smtp::Options o{tls, allow, dialer, inner_->tuning.smtp_session};
    if (m.test) o.session_limit = std::min<std::chrono::nanoseconds>(o.session_limit, net::kProbeAnswer);
    auto sent = smtp::send(o, r);
    if (sent) {
      out.ok = true;
    } else {
      out.error = sent.error().message;
      out.retryable = sent.error().retryable;
    }
    return out;
  }
  auto req = provider::request(c.provider, m, [&](const std::string& name) { return secret_value(org, name); });
  if (!req) {
    out.error = req.error().message;
    out.retryable = req.error().retryable;
    return out;
  }
  net::PostOptions po;
  po.dialer = dialer;
  if (m.test) po.deadline = net::kProbeAnswer;
  auto reply = net::post(tls, allow, *req, po);
  if (!reply) {
    out.error = reply.error().message;
    out.retryable = reply.error().retryable;
    return out;
  }
  out.http_status = reply->status;
  if (reply->status >= 200 && reply->status <= 299) {
    out.ok = true;
    return out;
  }
  if (reply->retry_after) out.retry_after = std::chrono::seconds(*reply->retry_after);
  if (reply->status >= 300 && reply->status <= 399) {
    out.error = fmt::format("{} answered a redirect (not followed)", c.provider.type());
    return out;
  }
  out.retryable = reply->status == 408 || reply->status == 429 || reply->status >= 500;
  std::string start = provider::first_chars(reply->body, 200);
  out.error = fmt::format("{} answered HTTP {}{}", c.provider.type(), reply->status,
                          reply->body.empty() ? "" : ": " + start);
  return out;
}

// --------------------------------------------------------------- shutdown

bool Notifier::shutdown(std::chrono::milliseconds limit) const {
  auto inner = inner_;
  std::unique_lock lk(inner->table_mu);
  inner->stop.store(true, std::memory_order_seq_cst);
  inner->cancel.raise();
  for (auto& [key, q] : inner->queues) q->cv.notify_all();
  // The router's wait for the next event ends now rather than at its time-out.
  if (inner->wake_source) inner->wake_source();
  bool done = inner->threads_cv.wait_for(lk, limit, [&] { return !inner->router_running && inner->senders.empty(); });
  std::unique_ptr<kyv_core::threads::OwnedThread> router = std::move(inner->router);
  bool router_left = inner->router_running;
  std::vector<std::string> left(inner->senders.begin(), inner->senders.end());
  lk.unlock();
  // A router past its loop has only to return. One still running is left
  // to the process's end; the last reference to the state may be its own.
  if (router && (router_left || !router->join_for(limit))) {
    line("kyv serve: WARNING: kyv-notify did not stop in time");
    done = false;
  }
  for (const auto& s : left) line(fmt::format("kyv serve: WARNING: the notify sender of {} did not stop in time", s));
  return done;
}

}  // namespace kyv_apps::notify
