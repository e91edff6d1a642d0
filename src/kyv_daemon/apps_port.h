// What the stack tools, the stack deploy and the instance views ask of the
// apps service: which project environment owns a compose stack, the
// projects a deploy settles into, and the org's app records. Until the apps
// service runs, `AppsPort::none()` stands in: no projects, no apps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_daemon::daemon {

using kyv_core::org::OrgId;

// Where a compose stack belongs: a project environment, and whether the
// deploy makes the project.
struct StackOwner {
  std::string project;
  std::string environment;
  bool created = false;
  bool operator==(const StackOwner&) const = default;
};

struct ProjectInfo {
  std::string name;
  std::vector<std::string> environments;
};

// One app as the instance views read it.
struct AppInfo {
  struct Resources {
    std::optional<std::string> cpus;
    std::optional<std::string> memory;
  };
  struct File {
    std::string path;
    std::string secret;
    std::optional<std::uint32_t> mode;
  };
  std::string name;
  std::string project;
  std::string environment;
  std::uint32_t replicas = 1;
  bool database = false;
  std::optional<Resources> resources;
  std::vector<File> files;
};

class AppsPort {
 public:
  virtual ~AppsPort() = default;

  // "ingress" for the org's tunnel stack, "apps" for a project
  // environment's stack, nothing otherwise; never fails.
  virtual std::optional<std::string> managed_by(const OrgId& org, std::string_view stack) const = 0;
  // (project, environment) owning a deployed compose stack; never fails.
  virtual std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId& org,
                                                                           std::string_view stack) const = 0;
  // A new stack's owner when the deploy names no project.
  virtual StackOwner default_owner(const OrgId& org, std::string_view stack) const = 0;
  // NotFound "project {} in org {}" for a project the org lacks.
  virtual ProjectInfo project_get(const OrgId& org, std::string_view project) const = 0;
  // Refuses a compose stack that may not run in that environment.
  virtual void compose_check(const OrgId& org, std::string_view project, std::string_view environment,
                             std::string_view stack, const std::vector<std::string>& services) const = 0;
  // Records the stack as the environment's, making the project when
  // `created`.
  virtual void compose_attach(const OrgId& org, std::string_view project, std::string_view environment,
                              std::string_view stack, bool created) const = 0;
  virtual void compose_detach(const OrgId& org, std::string_view stack) const = 0;
  virtual void project_delete(const OrgId& org, std::string_view project) const = 0;

  // An invalid app name fails with the name check's error, an unknown app
  // with NotFound "app {} in org {}".
  virtual AppInfo get(const OrgId& org, std::string_view app) const = 0;
  virtual std::vector<AppInfo> list(const OrgId& org) const = 0;
  // Applies a JSON merge patch to the app's specification.
  virtual AppInfo update(const OrgId& org, std::string_view app, const nlohmann::json& patch) const = 0;

  // The stand-in of a daemon without the apps service.
  static std::shared_ptr<const AppsPort> none();
};

}  // namespace kyv_daemon::daemon
