// The argument records of the template tools, each with its tool's typed
// name.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::templates {

// What `name` is in the tools that take a deployed template or an added catalog.
inline constexpr char kTemplateInstanceName[] = "The deployed template's instance name, from template_instance_list.";
inline constexpr char kCatalogName[] = "The catalog's name, from template_catalog_list.";
using InstanceNamed = NameArgs<kTemplateInstanceName>;
using CatalogNamed = NameArgs<kCatalogName>;

struct TemplateListArgs {
  std::optional<std::string> query;
  std::optional<std::string> tag;
  std::optional<std::string> catalog;
  std::optional<std::string> org;
  static const kyv_core::record::Table<TemplateListArgs>& table();
};

struct TemplateGetArgs {
  std::string template_ref;  // key "template"
  std::optional<std::string> org;
  static const kyv_core::record::Table<TemplateGetArgs>& table();
};

struct DeployArgs {
  std::string template_ref;  // key "template"
  std::string project;
  std::optional<std::string> environment;
  std::optional<std::string> name;
  // A number or a boolean given for a value reads as its JSON text.
  std::map<std::string, std::string> values;
  bool dry_run = false;
  bool wait = false;
  std::optional<std::string> timeout;
  std::optional<std::string> org;
  static const kyv_core::record::Table<DeployArgs>& table();
};

struct CatalogAddArgs {
  std::string name;
  // native, dokploy or coolify.
  std::string format;
  std::string location;
  std::optional<std::string> org;
  static const kyv_core::record::Table<CatalogAddArgs>& table();
};

inline constexpr ToolName<TemplateListArgs> kTemplateList{"template_list"};
inline constexpr ToolName<TemplateGetArgs> kTemplateGet{"template_get"};
inline constexpr ToolName<DeployArgs> kTemplateDeploy{"template_deploy"};
inline constexpr ToolName<OrgArgs> kTemplateInstanceList{"template_instance_list"};
inline constexpr ToolName<InstanceNamed> kTemplateInstanceDelete{"template_instance_delete"};
inline constexpr ToolName<OrgArgs> kTemplateCatalogList{"template_catalog_list"};
inline constexpr ToolName<CatalogAddArgs> kTemplateCatalogAdd{"template_catalog_add"};
inline constexpr ToolName<CatalogNamed> kTemplateCatalogRemove{"template_catalog_remove"};

}  // namespace kyv_daemon::daemon::templates
