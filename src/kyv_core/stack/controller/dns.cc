// Service host names: each worker keeps its service's hosts file in step
// with the replicas in rotation; the controller prunes stale files at start
// and wakes an org's workers when the apps moved a stack.
#include "kyv_core/stack/controller/dns.h"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/discovery.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::controller {

namespace dns {

std::optional<std::string> scope_name(const std::optional<DnsScope>& scope, const std::string& stack,
                                      const std::string& service) {
  if (!scope || scope->name == stack || !scope->services.contains(service)) return std::nullopt;
  return scope->name;
}

void prune(const std::filesystem::path& root, const std::vector<std::shared_ptr<const StackDef>>& defs) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keep;
  for (const auto& d : defs) {
    if (!d) continue;
    auto& k = keep[d->org.str()];
    for (const auto& [service, _] : d->file.services) k.emplace_back(d->name, service);
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto name = text::lossy_utf8(it->path().filename().string());
    if (!org::OrgId::valid(name)) continue;
    std::error_code sec;
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto k = keep.find(name);
    discovery::prune(it->path(), k == keep.end() ? std::vector<std::pair<std::string, std::string>>{} : k->second);
  }
}

}  // namespace dns

void Controller::set_dns_scope(dns::ScopeFn fn) const {
  auto p = fn ? std::make_shared<const dns::ScopeFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(inner_->scope_mu);
  inner_->scope = std::move(p);
}

void Controller::republish_dns(const org::OrgId& org) const {
  std::set<std::string> stacks;
  {
    std::lock_guard lock(inner_->defs_mu);
    for (const auto& [q, d] : inner_->defs) {
      if (d->org == org) stacks.insert(q);
    }
  }
  if (stacks.empty()) return;
  std::lock_guard lock(inner_->workers_mu);
  for (auto& [key, w] : inner_->workers) {
    if (!stacks.contains(key.first)) continue;
    std::lock_guard wl(w->mu);
    w->cv.notify_all();
  }
}

std::vector<std::string> Worker::rotation_addresses() const {
  std::vector<std::string> ips;
  for (const auto& [_, rt] : health_) {
    if (rt.in_rotation && rt.ip) ips.push_back(*rt.ip);
  }
  sort_addresses(ips);
  return ips;
}

void Worker::sync_dns() {
  namespace fs = std::filesystem;
  // Before the first healing of its replicas a worker knows no address
  // yet; the file an earlier run left stays until then.
  if (!dns_ready_) return;
  auto addresses = rotation_addresses();
  std::optional<std::string> scope;
  std::shared_ptr<const dns::ScopeFn> fn;
  {
    std::lock_guard lock(inner_->scope_mu);
    fn = inner_->scope;
  }
  if (fn && *fn) scope = dns::scope_name((*fn)(org::OrgId::parse(org_), stack_), stack_, service_);
  DnsContent want{addresses, scope};
  if (dns_last_ && *dns_last_ == want) return;
  // Whether the org has the directory is looked at once a pass (a status
  // is published several times a pass): one made meanwhile is found by the
  // next.
  const auto dir = discovery::root() / org_;
  if (!dns_dir_) {
    std::error_code ec;
    dns_dir_ = fs::is_directory(dir, ec);
  }
  if (!*dns_dir_) return;
  try {
    // The first step writes even without an address: it removes a file an
    // earlier run left, so a service that never serves again does not keep
    // answering with old addresses.
    discovery::publish(dir, org::OrgId::parse(org_), stack_, service_, addresses, scope);
    dns_last_ = std::move(want);
    dns_error_.reset();
  } catch (const error::Error& e) {
    if (dns_error_ == e.message()) return;
    event("warn", std::nullopt, fmt::format("cannot publish the service name: {}", e.message()));
    dns_error_ = e.message();
  }
}

void Worker::remove_dns() {
  namespace fs = std::filesystem;
  auto dir = discovery::root() / org_;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    try {
      discovery::publish(dir, org::OrgId::parse(org_), stack_, service_, {}, std::nullopt);
    } catch (const error::Error& e) {
      event("info", std::nullopt, fmt::format("cannot remove the service name: {}", e.message()));
    }
  }
  dns_last_ = DnsContent{};
}

}  // namespace kyv_core::stack::controller
