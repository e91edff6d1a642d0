// One compose service of an external template read into a template app:
// the routines both translators share (keys, image, user, command line,
// health check, restart policy, dependencies, host names, volumes, ports,
// limits), the Traefik label domains and the blueprint's own service
// translation. Every message begins with the service name; nothing fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_apps/templates/shared.h"

namespace kyv_apps::templates::dokploy::service {

using shared::Node;
using shared::Tx;
// A compose text as template text, with the driver's interpolation.
using ToExpr = std::function<std::string(std::string_view, Tx&)>;

void check_keys(std::string_view name, const Node& svc, Tx& tx);
std::optional<std::string> image(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx);
bool keeps_running(std::string_view name, const Node& svc, bool note_missing_restart, Tx& tx);
std::pair<std::optional<Json>, std::optional<Json>> command_line(std::string_view name, const Node& svc,
                                                                 const ToExpr& to_expr, Tx& tx);
std::optional<Json> healthcheck(const Node& svc, const ToExpr& to_expr, Tx& tx);
std::vector<std::string> dependencies(const std::map<std::string, std::string>& service_apps, std::string_view name,
                                      std::string_view own_app, const Node& svc, Tx& tx);
std::optional<std::string> user(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx);
std::set<std::string> rewrite_service_names(const std::vector<std::pair<std::string, std::string>>& hosts,
                                            std::string_view own_app, AppTemplate& app);

struct ParsedVolume {
  std::string source;
  std::string target;
  std::string kind;  // auto, bind or anon
  bool read_only = false;
};
std::optional<ParsedVolume> parse_volume(std::string_view name, const Node& entry, const ToExpr& to_expr, Tx& tx);
std::vector<std::string> ports(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx);

struct ServiceLimits {
  std::optional<std::uint32_t> replicas;
  std::optional<std::string> cpus;
  std::optional<std::string> memory;
};
ServiceLimits resources(std::string_view name, const Node& svc, const ToExpr& to_expr, Tx& tx);
// A port number (1 to 65535) or one ${…} expression.
bool valid_port_text(std::string_view s);

// A blueprint's domain entry of template.toml.
struct DomainEntry {
  std::string service;
  std::string host;  // Dokploy text
  std::uint16_t port = 0;
  std::string path = "/";
};

struct ServiceDomains {
  std::vector<Json> domains;
  std::optional<std::uint16_t> port;
};
ServiceDomains domains(const std::vector<DomainEntry>& entries, const shared::VarTable& table, std::string_view name,
                       const Node& svc, const std::map<std::string, std::string>& env, std::set<std::string>& unset,
                       Tx& tx);

// What a blueprint hands every service translation.
struct ServiceInputs {
  std::map<std::string, std::string> env;
  std::vector<std::string> env_order;
  std::map<std::string, std::string> files;
  Node volumes;
  shared::ServiceNames names;
  std::vector<DomainEntry> domains;
  shared::VarTable table;
};

struct Acc {
  std::set<std::string> unset;
  std::map<std::string, std::set<std::string>> volume_users;
};

std::optional<AppTemplate> translate(const ServiceInputs& in, Acc& acc, const std::string& name, std::string app_name,
                                     const Node& svc, Tx& tx);

}  // namespace kyv_apps::templates::dokploy::service
