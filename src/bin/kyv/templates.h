// `kyv template`: the daemon's template tools on the command line. Listing,
// showing, deploying and removing templates and their catalogs; the
// catalogs, templates and deployments are the daemon's, this only shapes
// arguments and prints answers.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv_daemon/template_args.h"

namespace kyv::templates {

struct Ls {
  std::vector<std::string> query;
  std::optional<std::string> tag;
  std::optional<std::string> catalog;
  bool json = false;
};
struct Show {
  std::string template_ref;
  bool json = false;
};
struct Deploy {
  std::string template_ref;
  std::string project;
  std::optional<std::string> environment;
  std::optional<std::string> name;
  std::vector<std::string> set;
  bool dry_run = false;
  bool detach = false;
  bool json = false;
};
struct Instances {
  bool json = false;
};
struct Rm {
  std::string name;
};
struct CatalogLs {
  bool json = false;
};
struct CatalogAdd {
  std::string name;
  std::string format = "native";
  std::string location;
};
struct CatalogRm {
  std::string name;
};
using TemplateCatalogCmd = std::variant<CatalogLs, CatalogAdd, CatalogRm>;
struct Catalog {
  TemplateCatalogCmd cmd;
};
using TemplateCmd = std::variant<Ls, Show, Deploy, Instances, Rm, Catalog>;

args::Command template_command();
TemplateCmd read(const std::string& sub, const args::Matches& m);

// The deploy's arguments: Invalid "--set {}: KEY=VALUE" for an entry
// without "=", before anything is sent.
kyv_daemon::daemon::templates::DeployArgs deploy_args(const Deploy& d);

// What the subcommands print for an answer; the exit status of a deploy.
std::string ls_text(const nlohmann::json& answer);
std::string show_text(const nlohmann::json& answer);
std::string deploy_text(const Deploy& d, const nlohmann::json& answer, std::string& err, int& status);
std::string instances_text(const nlohmann::json& answer);

// Runs one subcommand; `org` is the global --org (or KYV_ORG), sent only
// when given.
int run(const std::optional<std::string>& org, const TemplateCmd& cmd);

}  // namespace kyv::templates
