// Secret changes on the controller's side: new versions of bound entries
// found by the secrets thread or reported by the secret tools, rotate
// commands run in a replica, the new versions saved and handed to the
// workers, and one report per service.
#include "kyv_core/stack/controller/secrets_poll.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::controller {

namespace {

constexpr clock::Duration kRotateLimit = std::chrono::seconds(120);
constexpr std::size_t kSummaryLines = 5;

std::string trim(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return std::string(t);
}

// One pass over the raw bytes, longest match first at each position, so a
// mark put in is never matched again.
std::string redacted(std::string_view raw, std::string_view value) {
  constexpr std::string_view kMark = "[redacted]";
  std::vector<std::string> parts;
  parts.emplace_back(value);
  std::size_t start = 0;
  while (start <= value.size()) {
    auto nl = value.find('\n', start);
    auto line = value.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parts.emplace_back(line);
    parts.push_back(trim(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    bool hit = false;
    for (const auto& p : parts) {
      if (raw.compare(i, p.size(), p) == 0) {
        out += kMark;
        i += p.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += raw[i++];
  }
  return out;
}

bool is_running(std::string status) {
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return status == "running";
}

int strength(spec::secret::OnChange a) {
  switch (a) {
    case spec::secret::OnChange::None:
      return 0;
    case spec::secret::OnChange::Restart:
      return 1;
    case spec::secret::OnChange::Roll:
      return 2;
  }
  return 2;
}

}  // namespace

std::string rotate_summary(std::string_view out, std::string_view err, std::string_view value) {
  std::string text = trim(text::lossy_utf8(redacted(err, value)));
  if (text.empty()) text = trim(text::lossy_utf8(redacted(out, value)));
  if (text.empty()) return "no output";
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string joined;
  std::size_t n = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && n < kSummaryLines; ++it, ++n) {
    if (n > 0) joined += " | ";
    joined += *it;
  }
  return joined;
}

clock::Duration secrets_period(clock::Duration interval) {
  if (interval < std::chrono::seconds(1)) return std::chrono::seconds(1);
  if (interval > std::chrono::seconds(10)) return std::chrono::seconds(10);
  return interval;
}

void start_secrets_thread(const std::shared_ptr<Inner>& inner) {
  std::weak_ptr<Inner> weak = inner;
  auto bg = inner->background;
  try {
    inner->secrets_thread = std::make_unique<threads::OwnedThread>("kyv-secrets", [weak, bg] {
      for (;;) {
        clock::Duration period;
        {
          auto strong = weak.lock();
          if (!strong) return;
          period = secrets_period(strong->interval);
          try {
            Controller::attach(strong).check_due_secrets();
          } catch (const error::Error& e) {
            std::fprintf(stderr, "kyv serve: checking secrets: %s\n", e.message().c_str());
          }
        }
        std::unique_lock lock(bg->mu);
        if (bg->cv.wait_for(lock, period, [&] { return bg->stop; })) return;
      }
    });
  } catch (const std::system_error&) {
    // Start-up goes on without it.
  }
}

bool Inner::stop_background() {
  {
    std::lock_guard lock(background->mu);
    background->stop = true;
  }
  background->cv.notify_all();
  std::lock_guard joining(secrets_thread_mu);
  if (!secrets_thread) return true;
  // A rotate command may hold it for two minutes; shutdown waits as long
  // as for any other thread. One still running is left to the process's
  // end: it holds the state only weakly.
  if (!secrets_thread->join_or_report(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownBound))) {
    return false;
  }
  secrets_thread.reset();
  return true;
}

void Controller::check_due_secrets() const {
  std::vector<std::pair<std::string, std::shared_ptr<const StackDef>>> list;
  {
    std::lock_guard lock(inner_->defs_mu);
    for (const auto& [q, d] : inner_->defs) list.emplace_back(q, d);
  }
  std::vector<secrets::RefreshSchedule::Pair> due;
  {
    std::lock_guard lock(inner_->schedule_mu);
    due = inner_->schedule.due(list, clock::system().now());
  }
  poll(due);
}

void Controller::poll(const std::vector<std::pair<std::string, std::string>>& due) const {
  if (due.empty()) return;
  std::vector<secrets::PollItem> items;
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& [stack, key] : due) {
    std::shared_ptr<const StackDef> def;
    {
      std::lock_guard lock(inner_->defs_mu);
      auto it = inner_->defs.find(stack);
      if (it != inner_->defs.end()) def = it->second;
    }
    if (def) {
      auto b = def->secrets.find(key);
      if (b != def->secrets.end()) items.push_back(secrets::PollItem{def->org, b->second.driver, b->second.name});
    }
    keys[stack].push_back(key);
  }
  PollResult versions;
  if (inner_->secrets) versions = secrets::poll_versions(*inner_->secrets, items);
  for (const auto& [stack, ks] : keys) check_bindings(stack, ks, false, versions);
}

std::vector<secrets::Cycle> Controller::check_bindings(const std::string& stack, const std::vector<std::string>& keys,
                                                       bool quiet, const std::optional<PollResult>& versions) const {
  {
    // No lock is kept for a name that holds no stack.
    std::lock_guard lock(inner_->defs_mu);
    if (!inner_->defs.contains(stack)) return {};
  }
  std::shared_ptr<std::mutex> one;
  {
    std::lock_guard lock(inner_->checks_mu);
    auto& slot = inner_->checks[stack];
    if (!slot) slot = std::make_shared<std::mutex>();
    one = slot;
  }
  std::lock_guard check(*one);
  std::shared_ptr<const StackDef> def;
  {
    std::lock_guard lock(inner_->defs_mu);
    auto it = inner_->defs.find(stack);
    if (it == inner_->defs.end()) return {};
    def = it->second;
  }
  StackDef work = *def;

  struct Changed {
    std::string key;
    std::string name;
    std::string driver;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Changed> changed;
  for (const auto& key : keys) {
    auto b = work.secrets.find(key);
    if (b == work.secrets.end()) continue;
    std::optional<std::uint64_t> current;
    std::string problem;
    secrets::PollItem item{work.org, b->second.driver, b->second.name};
    auto polled = versions ? versions->find(item) : PollResult::const_iterator{};
    if (versions && polled != versions->end()) {
      if (const auto* v = std::get_if<std::uint64_t>(&polled->second)) {
        current = *v;
      } else {
        problem = std::get<std::string>(polled->second);
      }
    } else {
      try {
        if (!inner_->secrets) throw error::Error::invalid("no secrets store");
        current = inner_->secrets->driver(b->second.driver).version(work.org.str(), b->second.name);
      } catch (const error::Error& e) {
        problem = e.message();
      }
    }
    if (!current) {
      if (!quiet) note("warn", stack, fmt::format("secret {}: cannot check its version: {}", b->second.name, problem));
      continue;
    }
    if (*current == b->second.version) continue;
    changed.push_back(Changed{key, b->second.name, b->second.driver, b->second.version, *current});
    b->second.version = *current;
  }
  if (changed.empty()) return {};

  // Rotate commands run with only this stack's check lock held: one may
  // take two minutes, and deploys of every other stack go on meanwhile.
  std::map<std::string, std::string> failures;
  for (const auto& c : changed) {
    auto decl = work.file.secrets.find(c.key);
    auto& b = work.secrets.at(c.key);
    if (decl == work.file.secrets.end() || !decl->second.rotate || b.driver == kyv_core::secrets::Secrets::kLocalDriver) {
      continue;
    }
    try {
      if (!inner_->secrets) throw error::Error::invalid("no secrets store");
      auto value = b.read(*inner_->secrets, work.org);
      run_rotate(work, c.key, value);
    } catch (const error::Error& e) {
      failures[c.key] = e.message();
      b.version = c.from;
    }
  }

  std::vector<secrets::Cycle> cycles;
  for (const auto& c : changed) {
    for (const auto& service : work.services_using(c.key)) {
      secrets::Cycle cy;
      cy.stack = work.name;
      cy.service = service;
      cy.key = c.key;
      cy.secret = c.name;
      cy.from = c.from;
      cy.to = c.to;
      cy.action = work.on_change(service, c.key);
      if (auto f = failures.find(c.key); f != failures.end()) cy.error = f->second;
      cycles.push_back(std::move(cy));
    }
  }

  if (failures.size() < changed.size()) {
    // The definition may have changed while the check ran: the new
    // versions go into the one deployed now, for the bindings that are
    // still the ones checked.
    std::lock_guard deploy(inner_->deploy_mu);
    std::shared_ptr<const StackDef> now;
    {
      std::lock_guard lock(inner_->defs_mu);
      auto it = inner_->defs.find(stack);
      if (it != inner_->defs.end()) now = it->second;
    }
    if (!now) return {};
    StackDef next = *now;
    std::set<std::string> dropped;
    std::size_t kept = 0;
    for (const auto& c : changed) {
      if (failures.contains(c.key)) continue;
      auto b = next.secrets.find(c.key);
      if (b != next.secrets.end() && b->second.name == c.name && b->second.driver == c.driver &&
          b->second.version == c.from) {
        b->second.version = c.to;
        ++kept;
      } else {
        dropped.insert(c.key);
      }
    }
    std::erase_if(cycles, [&](const secrets::Cycle& cy) { return dropped.contains(cy.key); });
    if (kept > 0) {
      try {
        inner_->store.save(next);
      } catch (const error::Error& e) {
        note("error", stack, fmt::format("cannot save new secret versions: {}", e.message()));
        return {};
      }
      apply(std::make_shared<const StackDef>(std::move(next)));
    }
  }
  report_cycles(stack, cycles);
  return cycles;
}

void Controller::report_cycles(const std::string& stack, const std::vector<secrets::Cycle>& cycles) const {
  std::map<std::string, std::vector<const secrets::Cycle*>> by_service;
  for (const auto& c : cycles) by_service[c.service].push_back(&c);
  for (const auto& [service, list] : by_service) {
    std::string items;
    const secrets::Cycle* failed = nullptr;
    auto action = spec::secret::OnChange::None;
    std::uint64_t lowest = list.front()->from;
    for (const auto* c : list) {
      if (!items.empty()) items += ", ";
      items += fmt::format("{} v{} -> v{}", c->secret, c->from, c->to);
      if (c->error && !failed) failed = c;
      if (strength(c->action) > strength(action)) action = c->action;
      lowest = std::min(lowest, c->from);
    }
    std::string level;
    std::string message;
    if (failed) {
      level = "error";
      message = fmt::format("new secret version ({}) not taken up: {}; the service keeps the version it has", items,
                            *failed->error);
    } else {
      std::string what;
      switch (action) {
        case spec::secret::OnChange::Roll:
          level = "info";
          what = "rolling its replicas";
          break;
        case spec::secret::OnChange::Restart:
          level = "info";
          what = "restarting its replicas in place";
          break;
        case spec::secret::OnChange::None:
          level = "warn";
          what = fmt::format(
              "not cycled (on_change: none): files have the new value, the apps keep v{} until they next start",
              lowest);
          break;
      }
      message = fmt::format("new secret version ({}): {}", items, what);
    }
    std::fprintf(stderr, "kyv serve: %s: %s\n", stack.c_str(), message.c_str());
    inner_->emit_kind("secret.rotated", level, stack, service, std::nullopt, message);
  }
}

std::vector<secrets::Applied> Controller::run_rotate(const StackDef& def, const std::string& key,
                                                     const std::string& value) const {
  auto decl = def.file.secrets.find(key);
  if (decl == def.file.secrets.end() || !decl->second.rotate) return {};
  const std::vector<std::string> argv = *decl->second.rotate;
  auto client = kyv_core::org::client(inner_->client, def.org);
  const std::string q = qualified(def.org, def.name);
  std::vector<secrets::Applied> out;
  for (const auto& service : def.services_using(key)) {
    const std::string rev = def.revision(service);
    auto listed = instances::list_instances(client, def.name, service);
    std::erase_if(listed, [](const Inst& i) { return !is_running(i.status); });
    std::stable_sort(listed.begin(), listed.end(), [&](const Inst& a, const Inst& b) {
      return std::make_pair(a.rev != rev, a.slot) < std::make_pair(b.rev != rev, b.slot);
    });
    if (listed.empty()) throw error::Error::invalid(fmt::format("rotate: no running replica of {} to run it in", service));
    const std::string& name = listed.front().name;
    auto sb = kyv_core::sandbox::Sandbox::get(client, name);
    exec::ExecOptions opts;
    opts.stdin = exec::ExecStdin::data(value);
    opts.timeout = kRotateLimit;
    auto output = sb.exec_stream(argv, opts).collect_output();
    if (output.exit_code != 0) {
      throw error::Error::invalid(fmt::format("rotate in {} exited with {}: {}", name, output.exit_code,
                                              rotate_summary(output.stdout, output.stderr, value)));
    }
    auto message = fmt::format("secret {}: the new value took effect in {} (rotate)", key, name);
    std::fprintf(stderr, "kyv serve: %s: %s\n", q.c_str(), message.c_str());
    inner_->emit_kind("secret.rotated", "info", q, service, std::nullopt, message);
    out.push_back(secrets::Applied{def.name, service, name});
  }
  return out;
}

namespace {

// The stack's binding keys whose secret has that name.
std::vector<std::string> keys_binding(const StackDef& def, const std::string& name) {
  std::vector<std::string> keys;
  for (const auto& [key, b] : def.secrets) {
    if (b.name == name) keys.push_back(key);
  }
  return keys;
}

}  // namespace

std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::vector<secrets::Cycle>> Controller::refresh_secret(
    const org::OrgId& org, const std::string& name) const {
  PollResult cache;
  std::vector<std::pair<std::string, std::uint64_t>> refreshed;
  std::vector<secrets::Cycle> cycles;
  for (const auto& def : definitions()) {
    if (def->org != org) continue;
    std::vector<std::string> keys = keys_binding(*def, name);
    if (keys.empty()) continue;
    const std::string q = def->qualified();
    for (const auto& key : keys) {
      const auto& b = def->secrets.at(key);
      secrets::PollItem item{org, b.driver, name};
      if (!cache.contains(item)) {
        if (!inner_->secrets) throw error::Error::invalid("no secrets store");
        auto v = inner_->secrets->refresh_in(b.driver, org.str(), name);
        cache.emplace(item, v);
        refreshed.emplace_back(b.driver, v);
      }
      auto interval = secrets::refresh_interval(*def, key);
      std::lock_guard lock(inner_->schedule_mu);
      inner_->schedule.reset(q, key, interval, clock::system().now());
    }
    auto got = check_bindings(q, keys, true, cache);
    cycles.insert(cycles.end(), got.begin(), got.end());
  }
  return {std::move(refreshed), std::move(cycles)};
}

std::vector<secrets::Cycle> Controller::secret_changed(const org::OrgId& org, const std::string& name) const {
  std::vector<secrets::Cycle> cycles;
  for (const auto& def : definitions()) {
    if (def->org != org) continue;
    std::vector<std::string> keys = keys_binding(*def, name);
    if (keys.empty()) continue;
    auto got = check_bindings(def->qualified(), keys, false, std::nullopt);
    cycles.insert(cycles.end(), got.begin(), got.end());
  }
  return cycles;
}

std::vector<secrets::Applied> Controller::rotate_before_set(const org::OrgId& org, const std::string& name,
                                                            const std::string& value) const {
  std::vector<secrets::Applied> out;
  for (const auto& def : definitions()) {
    if (def->org != org) continue;
    for (const auto& [key, b] : def->secrets) {
      if (b.name != name) continue;
      auto decl = def->file.secrets.find(key);
      if (decl == def->file.secrets.end() || !decl->second.rotate) continue;
      try {
        auto got = run_rotate(*def, key, value);
        out.insert(out.end(), got.begin(), got.end());
      } catch (const error::Error& e) {
        throw error::Error::invalid(
            fmt::format("secret {} not changed: stack {}: {}", name, def->name, e.message()));
      }
    }
  }
  return out;
}

}  // namespace kyv_core::stack::controller
