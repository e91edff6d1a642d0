// The steps of planning a template instance: checking the given values,
// naming the apps, resolving the variables, and planning each app's
// command, health check, environment, domains and files.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/templates.h"

namespace kyv_apps::templates::planning {

// What the steps of one plan accumulate; it only grows.
struct Out {
  std::vector<std::string> notes;
  std::vector<PlannedSecret> secrets;
  std::vector<std::string> urls;  // no two equal
};

// Variable name to the template apps (each once, in template order) whose
// domains have a host that is exactly one reference to it.
using DomainUses = std::map<std::string, std::vector<std::string>>;

// Invalid for a given name that the template lacks or computes, the first
// name in byte order.
void check_values(const Template& t, const Params& params);

// Template app name to deployed name; Invalid when two collide.
std::map<std::string, std::string> app_names(const Template& t, const Params& params);
DomainUses domain_uses(const Template& t);

// Every variable's value, in resolution order, into the renderer's vars;
// planned secrets and notes into `out`.
std::vector<PlannedVar> resolve_vars(const Template& t, Renderer& r, const Facts& facts, const DomainUses& uses,
                                     Out& out);

// {"secret": "tpl.<instance>.<variable>"}
Json secret_ref(std::string_view instance, std::string_view var);

// "exec" and the words for /bin/sh, each secret read from its KYV_TPL_
// variable (added to `used`), never written.
std::string shell_line(std::vector<std::vector<Seg>>&& words, std::set<std::string>& used);

// The app's command: its command or its image's entrypoint followed by its
// args; a /bin/sh line when a word holds a secret.
std::optional<std::vector<std::string>> app_command(const AppTemplate& app, const Renderer& r, const Facts& facts,
                                                    std::set<std::string>& used);
// The app's planned health check.
std::optional<Json> healthcheck_test(const AppTemplate& app, const Renderer& r, std::set<std::string>& used);

}  // namespace kyv_apps::templates::planning
