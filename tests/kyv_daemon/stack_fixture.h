// The stack tools through their registered handlers on the simulated
// incusd: a real controller, secret store and deployment records, and an
// in-memory apps seam holding projects, owners and apps.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "callers.h"
#include "kyv_core/error.h"
#include "kyv_core/org/names.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/apps_port.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace stack_test {

using namespace kyv_daemon::daemon;
using nlohmann::json;
namespace t = kyv_daemon::testing;
using kyv_core::error::Error;

// Projects, compose owners and attachments kept in memory, with a log of
// what the deploy asked.
class FakeApps final : public AppsPort {
 public:
  mutable std::mutex mutex;
  mutable std::map<std::string, std::vector<std::string>> projects;                   // name -> environments
  mutable std::map<std::string, std::pair<std::string, std::string>> owners;          // stack -> (project, env)
  mutable std::set<std::string> app_stacks;                                           // stacks run by apps
  mutable std::vector<std::string> calls;

  std::optional<std::string> managed_by(const OrgId&, std::string_view stack) const override {
    std::lock_guard g(mutex);
    if (stack == "kyv-tunnel") return "ingress";
    if (app_stacks.contains(std::string(stack))) return "apps";
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> compose_owner(const OrgId&, std::string_view stack) const override {
    std::lock_guard g(mutex);
    auto it = owners.find(std::string(stack));
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  StackOwner default_owner(const OrgId&, std::string_view stack) const override {
    std::lock_guard g(mutex);
    auto it = projects.find(std::string(stack));
    if (it != projects.end() && !it->second.empty()) return StackOwner{std::string(stack), it->second.front(), false};
    return StackOwner{std::string(stack), "production", true};
  }
  ProjectInfo project_get(const OrgId& org, std::string_view project) const override {
    std::lock_guard g(mutex);
    auto it = projects.find(std::string(project));
    if (it == projects.end()) throw Error::not_found(fmt::format("project {} in org {}", project, org.str()));
    return ProjectInfo{it->first, it->second};
  }
  void compose_check(const OrgId&, std::string_view, std::string_view, std::string_view stack,
                     const std::vector<std::string>&) const override {
    std::lock_guard g(mutex);
    if (app_stacks.contains(std::string(stack))) {
      throw Error::invalid(fmt::format(
          "stack {} is run by a project's apps; change it through them (app_update, app_deploy)", stack));
    }
  }
  void compose_attach(const OrgId&, std::string_view project, std::string_view environment, std::string_view stack,
                      bool created) const override {
    std::lock_guard g(mutex);
    calls.push_back(fmt::format("attach {} {}/{}{}", stack, project, environment, created ? " created" : ""));
    if (created) projects[std::string(project)] = {std::string(environment)};
    owners[std::string(stack)] = {std::string(project), std::string(environment)};
  }
  void compose_detach(const OrgId&, std::string_view stack) const override {
    std::lock_guard g(mutex);
    calls.push_back(fmt::format("detach {}", stack));
    owners.erase(std::string(stack));
  }
  void project_delete(const OrgId&, std::string_view project) const override {
    std::lock_guard g(mutex);
    calls.push_back(fmt::format("delete {}", project));
    projects.erase(std::string(project));
  }
  AppInfo get(const OrgId& org, std::string_view app) const override {
    throw Error::not_found(fmt::format("app {} in org {}", app, org.str()));
  }
  std::vector<AppInfo> list(const OrgId&) const override { return {}; }
  AppInfo update(const OrgId& org, std::string_view app, const json&) const override { return get(org, app); }
};

// On any test base (a registry fixture, say); `mut` is the context the
// handlers hold, for a test to point its image lookups elsewhere.
template <class Base>
class StackToolsOn : public Base {
 protected:
  StackToolsOn() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    env.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    sim.add_image({"base"});
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    store = std::make_shared<kyv_core::secrets::Secrets>(kyv_core::secrets::Secrets::open_or_create(
        state.path(), kyv_core::secrets::keys::KeySources::from_env(), {}));
    controller = std::make_shared<const kyv_core::stack::controller::Controller>(
        kyv_core::stack::controller::Controller::start_with(
            client, kyv_core::stack::Store::open(state.path()), std::chrono::milliseconds(200), store, nullptr));
    auto dd = std::make_shared<Daemon>();
    dd->client = client;
    dd->controller = controller;
    dd->state_dir = state.path();
    dd->secrets = store;
    dd->stack_meta = std::make_shared<const kyv_core::stack::deployments::StackMeta>(state.path());
    dd->apps = apps;
    mut = dd;
    d = dd;
    tools = registry(d);
  }
  ~StackToolsOn() override {
    d->stack_meta->stop_followers();
    controller->shutdown();
  }

  json call(const std::string& tool, json args, const Caller& caller = t::local()) const {
    const auto* found = tools->find(tool);
    if (!found) throw std::runtime_error("no tool " + tool);
    return (*found->handler)(std::move(args), caller);
  }
  std::string error(const std::string& tool, json args, const Caller& caller = t::local()) const {
    return kyv_test::message_of([&] { call(tool, std::move(args), caller); });
  }
  // A member of the org default, as a signed-in principal.
  static Caller member() { return t::session({{"default", kyv_server::auth::Role::Member}}); }
  static Caller viewer() { return t::session({{"default", kyv_server::auth::Role::Viewer}}); }

  // The record of a stack, waited for until `done` holds.
  kyv_core::stack::deployments::Deployment record(const std::string& stack, std::uint64_t id) const {
    return d->stack_meta->deployment(kyv_core::org::OrgId::default_org(), stack, id);
  }
  kyv_core::stack::deployments::Deployment wait_record(const std::string& stack, std::uint64_t id,
                                                       std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto r = record(stack, id);
      if (kyv_core::stack::deployments::is_final(r.status) || std::chrono::steady_clock::now() > until) return r;
      controller->wait_events(controller->events(0, 0).first, 1, std::chrono::milliseconds(250));
    }
  }

  kyv_test::Sim sim;
  kyv_test::TempDir state;
  kyv_test::ScopedEnv env;
  kyv_core::secrets::age::Identity key = kyv_core::secrets::age::Identity::generate();
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> store;
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller;
  std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>();
  std::shared_ptr<Daemon> mut;
  std::shared_ptr<const Daemon> d;
  std::shared_ptr<const kyv_server::server::mcp::Registry> tools;
};

using StackTools = StackToolsOn<::testing::Test>;

}  // namespace stack_test
