#include "kyv_daemon/orgs.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::orgs {

namespace {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::ops::OrgListing;
using kyv_server::servers::Servers;
using nlohmann::json;

struct Asked {
  std::string server;
  std::vector<OrgId> placed;
  // The placed orgs the agent holds, or why it did not say.
  std::variant<std::vector<OrgId>, std::string> outcome = std::string("not asked");
};

// The agent's heartbeat lists the orgs placed on it; an org this control
// plane placed there that the agent no longer holds does not exist.
void ask(const Servers& fleet, std::chrono::milliseconds limit, Asked& a) {
  try {
    if (fleet.health(a.server).state == kyv_server::servers::health::State::Unreachable) {
      a.outcome = std::string("unreachable");
      return;
    }
    const json beat = fleet.client(a.server).internal("GET", "/internal/v1/heartbeat", std::nullopt, limit);
    std::vector<OrgId> held;
    if (auto it = beat.find("orgs"); it != beat.end() && it->is_array()) {
      for (const auto& o : *it) {
        if (!o.is_string()) continue;
        const auto& name = o.get_ref<const std::string&>();
        if (std::any_of(a.placed.begin(), a.placed.end(), [&](const OrgId& p) { return p.str() == name; })) {
          held.push_back(OrgId::parse(name));
        }
      }
    }
    a.outcome = std::move(held);
  } catch (const Error& e) {
    a.outcome = e.message();
  } catch (const std::exception& e) {
    a.outcome = std::string(e.what());
  }
}

// The orgs of every server that holds placed ones, asked at once.
void join_fleet(const Servers& fleet, std::chrono::milliseconds limit, Existing& out) {
  std::vector<Asked> asked;
  for (const auto& record : fleet.records()) {
    auto placed = fleet.orgs_on(record.name);
    if (!placed.empty()) asked.push_back({record.name, std::move(placed)});
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(asked.size());
    for (auto& a : asked) {
      try {
        threads.emplace_back([&fleet, limit, &a] { ask(fleet, limit, a); });
      } catch (const std::system_error& e) {
        a.outcome = fmt::format("cannot start a thread: {}", e.code().message());
      }
    }
    // Leaving the scope joins them, each within its limit.
  }
  for (auto& a : asked) {
    if (auto* held = std::get_if<std::vector<OrgId>>(&a.outcome)) {
      for (const auto& o : *held) out.orgs.push_back(o.str());
    } else {
      for (const auto& o : a.placed) out.orgs.push_back(o.str());
      out.unreachable.push_back({a.server, std::get<std::string>(a.outcome), std::move(a.placed)});
    }
  }
}

}  // namespace

ExistingFn existing_fn(kyv_core::client::Client client, std::shared_ptr<const Servers> fleet,
                       std::chrono::milliseconds limit) {
  return std::make_shared<const std::function<std::expected<Existing, std::string>()>>(
      [client = std::move(client), fleet = std::move(fleet), limit]() -> std::expected<Existing, std::string> {
        Existing out;
        try {
          for (const auto& id : kyv_core::org::ids(client)) out.orgs.push_back(id.str());
        } catch (const Error& e) {
          return std::unexpected(e.message());
        }
        if (fleet) join_fleet(*fleet, limit, out);
        std::sort(out.orgs.begin(), out.orgs.end());
        out.orgs.erase(std::unique(out.orgs.begin(), out.orgs.end()), out.orgs.end());
        return out;
      });
}

kyv_server::auth::ops::OrgLister org_lister(ExistingFn existing) {
  return [existing = std::move(existing)]() {
    auto found = (*existing)();
    if (!found) throw Error::invalid(found.error());
    OrgListing out;
    for (const auto& n : found->orgs) out.orgs.push_back(OrgId::parse(n));
    out.unreachable = std::move(found->unreachable);
    return out;
  };
}

}  // namespace kyv_daemon::daemon::orgs
