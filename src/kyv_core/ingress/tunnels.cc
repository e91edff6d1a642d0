#include "kyv_core/ingress/tunnels.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyv_core/record.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::tunnels {

namespace {

using error::Error;
using nlohmann::json;

// The connector release this build runs, pinned so every org runs the same bytes.
constexpr std::string_view kConnectorImage =
    "docker:cloudflare/cloudflared@sha256:"
    "0f2aa9b3d8e1c4b5a6f7e8d9c0b1a2f3e4d5c6b7a8f9e0d1c2b3a4f5e6d7c8b9";

std::string list_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += text::quote(v[i]);
  }
  return out + "]";
}

std::string str_or_empty(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

spec::ComposeFile tunnel_stack() {
  std::string text = fmt::format(
      "secrets:\n"
      "  tunnel_token:\n"
      "    external: true\n"
      "    name: {}\n"
      "services:\n"
      "  cloudflared:\n"
      "    image: {}\n"
      "    command: [cloudflared, --no-autoupdate, tunnel, run]\n"
      "    environment:\n"
      "      TUNNEL_TOKEN:\n"
      "        secret: tunnel_token\n"
      "    labels:\n"
      "      kyv.ingress: tunnel\n",
      kTunnelToken, kConnectorImage);
  return spec::ComposeFile::from_yaml_text(text);
}

std::string qualified_stack(std::string_view org) {
  if (org == "default") return std::string(kStack);
  return fmt::format("{}/{}", org, kStack);
}

SyncReport sync(cloudflare::Api& api, const SyncPlan& plan) {
  SyncReport report;
  auto hosts = sorted_unique(plan.hosts);
  report.ingress_rules = hosts.size();
  api.put_ingress(plan.account, plan.tunnel, hosts, plan.service);
  std::string target = fmt::format("{}.{}", plan.tunnel, kTunnelDomain);
  std::vector<std::string> zones;
  auto see = [&](const std::string& z) {
    if (std::find(zones.begin(), zones.end(), z) == zones.end()) zones.push_back(z);
  };
  for (const auto& host : hosts) {
    auto zone = plan.zone ? plan.zone : api.zone_for(host);
    if (!zone) {
      report.skipped.push_back(fmt::format("{}: no Cloudflare zone for it", host));
      continue;
    }
    see(*zone);
    auto found = api.records(*zone, "name=" + cloudflare::seg(host));
    json wanted = {{"type", "CNAME"}, {"name", host},  {"content", target},
                   {"proxied", true}, {"ttl", 1},     {"comment", std::string(kComment)}};
    if (found.empty()) {
      api.call("POST", fmt::format("/zones/{}/dns_records", cloudflare::seg(*zone)), wanted);
      report.created.push_back(host);
      continue;
    }
    const json& rec = found.front();
    if (str_or_empty(rec, "type") == "CNAME" && str_or_empty(rec, "content") == target) continue;
    if (str_or_empty(rec, "comment") != kComment) {
      std::string type = rec.is_object() && rec.contains("type") && rec["type"].is_string()
                             ? rec["type"].get<std::string>()
                             : std::string("DNS");
      report.skipped.push_back(
          fmt::format("{}: a {} record kyv did not make exists; point it at {} yourself", host, type, target));
      continue;
    }
    api.call("PUT",
             fmt::format("/zones/{}/dns_records/{}", cloudflare::seg(*zone), cloudflare::seg(str_or_empty(rec, "id"))),
             wanted);
    report.updated.push_back(host);
  }
  if (plan.zone) see(*plan.zone);
  for (const auto& zone : zones) {
    for (const auto& rec : api.records(zone, "type=CNAME&content=" + cloudflare::seg(target))) {
      std::string name = str_or_empty(rec, "name");
      if (str_or_empty(rec, "comment") != kComment || std::binary_search(hosts.begin(), hosts.end(), name)) continue;
      api.call("DELETE",
               fmt::format("/zones/{}/dns_records/{}", cloudflare::seg(zone), cloudflare::seg(str_or_empty(rec, "id"))),
               std::nullopt);
      report.deleted.push_back(name);
    }
  }
  return report;
}

namespace {

bool same_document(const spec::ComposeFile& a, const spec::ComposeFile& b) {
  return record::json::print(record::to_tree(a)) == record::json::print(record::to_tree(b));
}

// The connector stack current or deployed; throws the reason it is not.
void ensure_connector(Host& host, const std::string& org, const std::filesystem::path& dir) {
  auto doc = tunnel_stack();
  std::string name = qualified_stack(org);
  auto current = host.definition(name);
  if (current) {
    if (same_document(current->file, doc)) return;
    if (current->deployed_by != kDeployedBy) {
      throw Error::invalid(fmt::format("stack {} exists and is not kyv's; remove it", kStack));
    }
  }
  stack::StackDef def;
  def.name = std::string(kStack);
  def.org = org::OrgId::parse(org);
  def.file = std::move(doc);
  def.base_dir = dir;
  def.deployed_by = std::string(kDeployedBy);
  def.deployed_at = host.now();
  host.deploy(std::move(def));
  host.log(name, "info", "cloudflared deployed for the org's tunnel");
}

void one_org(Host& host, TunnelStatus& t, const std::string& org, const OrgTunnel& settings, const PassInput& in) {
  t.error.reset();
  auto listener = std::find_if(in.listeners.begin(), in.listeners.end(),
                               [&](const caddy::TunnelListener& l) { return l.org == org; });
  if (listener == in.listeners.end()) {
    t.origin.reset();
    t.error = "the org's bridge has no IPv4 address";
    return;
  }
  t.origin = fmt::format("http://{}", net::to_string(listener->listen));
  if (!host.has_secret(org, kTunnelToken)) {
    t.error = fmt::format("no secret {} in org {}: kyv secret create {} --org {}", kTunnelToken, org, kTunnelToken, org);
    t.stack = false;
    return;
  }
  try {
    ensure_connector(host, org, in.ingress_dir);
  } catch (const Error& e) {
    t.error = e.message();
    t.stack = false;
    return;
  }
  t.stack = true;
  auto api_token = host.secret(org, kApiToken);
  if (!api_token) {
    t.api_managed = false;
    return;
  }
  t.api_managed = true;
  std::vector<std::string> hosts;
  for (const auto& s : in.served) {
    if (s.tunnel == org) hosts.push_back(s.route.host);
  }
  hosts = sorted_unique(std::move(hosts));
  std::uint64_t now = host.now();
  if (hosts == t.hosts && now < t.last_sync_at + kResync) return;

  std::string qualified = qualified_stack(org);
  try {
    auto token_text = host.secret(org, kTunnelToken);
    if (!token_text) {
      throw Error::not_found_message(fmt::format("secret {} in org {} cannot be read", kTunnelToken, org));
    }
    auto token = cloudflare::parse_token(*token_text);
    SyncPlan plan{settings.account.value_or(token.account), token.tunnel, hosts, *t.origin, settings.zone};
    cloudflare::Api api(in.api_base, *api_token, in.api_options);
    auto report = sync(api, plan);
    t.last_sync_at = now;
    if (!report.created.empty() || !report.updated.empty() || !report.deleted.empty()) {
      host.log(qualified, "info",
               fmt::format("cloudflare tunnel synced: {} rules; DNS created {}, updated {}, deleted {}",
                           report.ingress_rules, list_text(report.created), list_text(report.updated),
                           list_text(report.deleted)));
    }
    t.hosts = std::move(hosts);
    t.last_sync = std::move(report);
  } catch (const Error& e) {
    t.last_sync_at = now;
    t.error = e.message();
    host.log(qualified, "warn", fmt::format("cloudflare tunnel sync failed: {}", e.message()));
  }
}

}  // namespace

void pass(Host& host, std::map<std::string, TunnelStatus>& tunnels, const PassInput& in) {
  for (const auto& [org, settings] : in.orgs) {
    if (!settings.tunnel) continue;
    auto [it, fresh] = tunnels.try_emplace(org);
    if (fresh) it->second.org = org;
    one_org(host, it->second, org, settings, in);
  }
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    auto s = in.orgs.find(it->first);
    if (s != in.orgs.end() && s->second.tunnel) {
      ++it;
      continue;
    }
    if (auto f = in.failed.find(it->first); f != in.failed.end()) {
      it->second.error = fmt::format("org settings: {}", f->second);
      ++it;
      continue;
    }
    std::string name = qualified_stack(it->first);
    try {
      auto current = host.definition(name);
      if (current && current->deployed_by == kDeployedBy) {
        try {
          host.remove(name);
        } catch (const Error&) {
          // Still removing, or gone already: the controller carries on.
        }
        host.log(name, "info", "org left the cloudflare-tunnel provider: removed");
      }
    } catch (const Error&) {
      // The stack could not be looked up; the org has left all the same.
    }
    it = tunnels.erase(it);
  }
}

}  // namespace kyv_core::ingress::tunnels
