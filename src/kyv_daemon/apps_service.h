// The stack tools' view of the apps service: its projects, compose
// ownership and app records through `AppsPort`.
#pragma once

#include <memory>

#include "kyv_apps/apps.h"
#include "kyv_daemon/apps_port.h"

namespace kyv_daemon::daemon {

// The record as the instance views read it.
AppInfo app_info(const kyv_apps::app::App& a);

std::shared_ptr<const AppsPort> apps_port(kyv_apps::apps::Apps apps);

}  // namespace kyv_daemon::daemon
