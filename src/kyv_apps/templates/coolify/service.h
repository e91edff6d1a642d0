// One service of a Coolify compose file read into a template app: the
// shared compose routines in Coolify's order, with its environment, volume
// and inline-file, health-check and domain rules. Every value text goes
// through the magic context. Nothing fails; every message begins with the
// service name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/templates/coolify/magic.h"
#include "kyv_apps/templates/shared.h"

namespace kyv_apps::templates::coolify::service {

// Volume key to the services mounting it, filled while a document is read.
using VolumeUsers = std::map<std::string, std::set<std::string>>;

std::optional<AppTemplate> translate(const magic::Cx& cx, VolumeUsers& volume_users, const std::string& name,
                                     const std::string& app_name, const shared::Node& svc, shared::Tx& tx);

// The container port of the first readable item of the service's `expose`
// or `ports` list.
std::optional<std::uint16_t> default_port(const shared::Node& svc, std::string_view key);

// The command word of a health check's test items when it names a program
// by a path relative to the image's working directory.
std::optional<std::string> relative_command(const std::vector<std::string>& items);

}  // namespace kyv_apps::templates::coolify::service
