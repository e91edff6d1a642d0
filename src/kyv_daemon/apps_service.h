// The stack tools' view of the apps service: its projects, compose
// ownership and app records through `AppsPort`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kyv_apps/apps.h"
#include "kyv_daemon/apps_port.h"

namespace kyv_daemon::daemon {

// The record as the instance views read it.
AppInfo app_info(const kyv_apps::app::App& a);

std::shared_ptr<const AppsPort> apps_port(kyv_apps::apps::Apps apps);

// The notifier's project of an event: the project of the app the event's
// service names, when the event's stack is that app's stack or one of its
// project's preview stacks; nothing otherwise.
std::function<std::optional<std::string>(const kyv_core::org::OrgId&, const std::string&, const std::string&)>
notify_projects(kyv_apps::apps::Apps apps);

}  // namespace kyv_daemon::daemon
