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

// What plan_app plans for app_spec.
struct Pieces {
  std::string name;  // deployed
  std::map<std::string, Json> env;  // a text or {"secret": NAME}
  Json domains = Json::array();
  Json files = Json::array();
  std::optional<std::vector<std::string>> command;
  std::optional<Json> healthcheck;
};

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

// The template app as a validated app specification; its secrets, URLs
// and notes into `out`.
app::AppSpec plan_app(const AppTemplate& a, const Renderer& r, const Facts& facts, const DomainUses& uses, Out& out);
// The specification document of the planned pieces, read and validated.
app::AppSpec app_spec(const AppTemplate& a, const Renderer& r, const Pieces& pieces, std::vector<std::string>& notes);

}  // namespace kyv_apps::templates::planning
