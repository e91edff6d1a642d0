#include "kyv_egress/manager.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/egress/plumb.h"

namespace kyv_egress {

namespace plumb = kyv_core::egress::plumb;
using kyv_core::client::Json;

namespace {

std::string config_text(const Json& network, const char* key) {
  auto c = network.find("config");
  if (c == network.end() || !c->is_object()) return {};
  auto v = c->find(key);
  if (v == c->end() || !v->is_string()) return {};
  return v->get<std::string>();
}

// A network's name; incusd's answers are outside input, so a name that is
// not a string reads as empty rather than ending the thread.
std::string name_of(const Json& network) {
  auto it = network.find("name");
  return it != network.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::pair<std::string, std::string> split_owner(const std::string& owner) {
  auto slash = owner.find('/');
  if (slash == std::string::npos) return {"default", owner};
  return {owner.substr(0, slash), owner.substr(slash + 1)};
}

std::optional<std::uint32_t> dotted(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::expected<Policy, std::string> parse_policy(std::string_view text) {
  try {
    return Policy::from_json(text);
  } catch (const kyv_core::error::Error& e) {
    return std::unexpected(fmt::format("bad stored policy: {}", e.message()));
  }
}

std::unique_ptr<kyv_core::threads::OwnedThread> Manager::spawn(std::shared_ptr<Manager> manager,
                                                                std::shared_ptr<std::atomic<bool>> stop) {
  return std::make_unique<kyv_core::threads::OwnedThread>(
      "egress-manager", [manager = std::move(manager), stop = std::move(stop)] { manager->run(*stop); });
}

void Manager::kick() {
  {
    std::lock_guard lock(kicked_mu_);
    kicked_ = true;
  }
  kicked_cv_.notify_all();
}

void Manager::run(const std::atomic<bool>& stop) {
  using Steady = std::chrono::steady_clock;
  auto last_reconcile = Steady::now() - kReconcileEvery;
  auto last_sweep = Steady::now() - kSweepEvery;
  auto stamp = kyv_core::egress::ca::kicked_at();
  while (!stop.load()) {
    auto now_stamp = kyv_core::egress::ca::kicked_at();
    bool was_kicked = false;
    {
      std::lock_guard lock(kicked_mu_);
      was_kicked = std::exchange(kicked_, false);
    }
    auto now = Steady::now();
    if (was_kicked || now_stamp != stamp || now - last_reconcile >= kReconcileEvery) {
      last_reconcile = now;
      try {
        reconcile();
      } catch (const kyv_core::error::Error& e) {
        log(fmt::format("egress: cannot read incus: {}", e.message()));
      }
      if (now - last_sweep >= kSweepEvery) {
        last_sweep = now;
        sweep();
      }
    }
    stamp = now_stamp;
    std::unique_lock lock(kicked_mu_);
    if (!kicked_) kicked_cv_.wait_for(lock, kWake);
  }
  stop_all();
}

void Manager::reconcile() {
  std::uint64_t pass = 0;
  {
    std::lock_guard lock(running_mu_);
    pass = ++begun_;
  }
  auto networks = plumb::list(client_);
  std::unique_lock lock(running_mu_);
  std::map<std::string, std::string> outcomes;
  struct Finish {
    Manager& m;
    std::unique_lock<std::mutex>& lock;
    std::map<std::string, std::string>& outcomes;
    std::uint64_t pass;
    ~Finish() {
      if (pass > m.finished_) {
        m.finished_ = pass;
        m.outcomes_ = std::move(outcomes);
      }
      lock.unlock();
      m.passed_cv_.notify_all();
    }
  } finish{*this, lock, outcomes, pass};
  std::set<std::string> names;
  for (const auto& n : networks) names.insert(name_of(n));
  std::erase_if(running_, [&](const auto& kv) { return !names.contains(kv.first); });
  for (const auto& n : networks) {
    std::string name = name_of(n);
    std::string text = config_text(n, "user.kyv.egress");
    auto address = plumb::bridge_ip(n);
    std::optional<std::uint32_t> ip = address ? dotted(*address) : std::nullopt;
    // No address: a policy with no host to reach needs no proxy.
    if (!ip) {
      outcomes[name] = "";
      continue;
    }
    auto ca = Ca::load(name);
    std::optional<std::string> fp = ca ? std::optional(ca->fingerprint()) : std::nullopt;
    auto it = running_.find(name);
    if (it != running_.end() && it->second.status.address == *address) {
      if (it->second.policy_text != text || it->second.ca_fingerprint != fp) {
        auto policy = parse_policy(text);
        if (!policy) {
          log(fmt::format("egress {}: {}", name, policy.error()));
          outcomes[name] = fmt::format("egress {}: {}", name, policy.error());
        } else {
          auto again = Ca::load(name);
          it->second.proxy->set_policy(std::move(*policy),
                                       again ? std::make_shared<const Ca>(std::move(*again)) : nullptr);
          it->second.policy_text = text;
          it->second.ca_fingerprint = again ? std::optional(again->fingerprint()) : std::nullopt;
        }
      }
    } else {
      if (it != running_.end()) running_.erase(it);
      auto policy = parse_policy(text);
      if (!policy) {
        log(fmt::format("egress {}: {}", name, policy.error()));
        outcomes[name] = fmt::format("egress {}: {}", name, policy.error());
        continue;
      }
      auto [project, instance] = split_owner(config_text(n, "user.kyv.egress-for"));
      if (!policy->secrets.empty() && !ca) {
        log(fmt::format("egress {}/{}: no CA on this host: connections to secret hosts are refused", project,
                        instance));
      }
      proxy::ProxyConfig cfg;
      cfg.project = project;
      cfg.instance = instance;
      cfg.network = name;
      cfg.policy = *policy;
      cfg.address = *ip;
      cfg.prefix = plumb::bridge_prefix(n).value_or(32);
      auto p = std::make_unique<proxy::Proxy>(env_, std::move(cfg));
      p->set_policy(std::move(*policy), ca ? std::make_shared<const Ca>(*ca) : nullptr);
      running_[name] = Running{text, Status{name, project, instance, *address}, fp, std::move(p)};
    }
    auto& r = running_.at(name);
    auto messages = r.proxy->sync_ports();
    std::string problem;
    if (!messages.empty()) {
      problem = fmt::format("egress {}/{}: {}", r.status.project, r.status.instance, join(messages, "; "));
      log(problem);
    }
    if (outcomes.find(name) == outcomes.end()) outcomes[name] = problem;
  }
}

std::optional<std::string> Manager::wait_listening(const std::string& network, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(running_mu_);
  // Only a pass that begins after this call has seen the network as it is
  // now.
  const std::uint64_t after = begun_;
  lock.unlock();
  kick();
  lock.lock();
  while (true) {
    if (finished_ > after) {
      auto it = outcomes_.find(network);
      if (it != outcomes_.end()) {
        if (it->second.empty()) return std::nullopt;
        return it->second;
      }
    }
    if (passed_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (finished_ > after) {
        auto it = outcomes_.find(network);
        if (it != outcomes_.end()) return it->second.empty() ? std::nullopt : std::optional(it->second);
      }
      return fmt::format("egress network {}: its proxy did not start within {}", network,
                         kyv_core::error::format_duration(limit));
    }
    // A pass that did not list the network yet: ask for another.
    if (finished_ > after && !outcomes_.contains(network)) {
      lock.unlock();
      kick();
      lock.lock();
    }
  }
}

void Manager::sweep() {
  std::vector<Json> networks;
  try {
    networks = plumb::list(client_);
  } catch (const kyv_core::error::Error&) {
    return;
  }
  long long now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (env_->clock) now = env_->clock->unix_seconds();
  for (const auto& n : networks) {
    std::string created = config_text(n, "user.kyv.egress-created");
    std::string_view digits = created;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned long long stamp = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
    bool read = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size();
    if (read) {
      long long age = now - static_cast<long long>(stamp);
      if (age < 0) age = 0;
      if (age < kSweepAge) continue;
    }
    std::string owner = config_text(n, "user.kyv.egress-for");
    auto slash = owner.find('/');
    if (slash == std::string::npos) continue;
    std::string project = owner.substr(0, slash);
    std::string instance = owner.substr(slash + 1);
    auto bound = client_.in_project(project);
    try {
      (void)bound.get(fmt::format("/1.0/instances/{}", kyv_core::client::encode_query(instance)));
    } catch (const kyv_core::error::Error& e) {
      if (!e.is_not_found()) continue;
      log(fmt::format("egress: removing the network of vanished sandbox {}", owner));
      try {
        plumb::teardown(bound, instance);
      } catch (const kyv_core::error::Error&) {
      }
    }
  }
}

void Manager::stop_all() {
  {
    std::lock_guard lock(running_mu_);
    for (auto& [name, r] : running_) r.proxy->stop();
  }
  std::map<std::string, Running> gone;
  {
    std::lock_guard lock(running_mu_);
    gone.swap(running_);
  }
}

std::map<std::string, Manager::Status> Manager::status() const {
  std::lock_guard lock(running_mu_);
  std::map<std::string, Status> out;
  for (const auto& [name, r] : running_) out[name] = r.status;
  return out;
}

}  // namespace kyv_egress
