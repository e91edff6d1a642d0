// Service names of orgs: each org bridge's dnsmasq reads the org's DNS
// hosts directory ("hostsdir=" in its raw.dnsmasq).
#pragma once

#include <filesystem>

#include "kyv_core/org/info.h"

namespace kyv_core::org::names {

// Points the org's bridge at the directory; true when that changed it
// (incusd restarts the bridge's dnsmasq then).
bool set_hostsdir(const client::Client& client, const OrgId& org, const std::filesystem::path& dir);

// For every org: its hosts directory made and its bridge pointed at it,
// each org's outcome reported; the directories of orgs that no longer
// exist removed. Fails only when the orgs cannot be read.
void ensure_all_service_names(const client::Client& client, const Progress& progress);

// Makes the org "default" when its project is absent (true then), refuses
// a "kyv-default" not marked as the default org, and turns on its names.
bool ensure_default(const client::Client& client, const Progress& progress);

}  // namespace kyv_core::org::names
