// The apps service on a temporary data root, with its controller either on
// the simulator (org made by org::ensure, so services get their DNS names)
// or on no incusd at all for the record and queue tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/org/names.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_apps::apps::testing {

namespace fs = std::filesystem;
using kyv_core::org::OrgId;

inline std::shared_ptr<kyv_core::secrets::Secrets> make_secrets(const fs::path& root) {
  kyv_core::secrets::keys::KeySources ks;
  ks.key = kyv_core::secrets::age::Identity::generate().str();
  fs::create_directories(root);
  return std::make_shared<kyv_core::secrets::Secrets>(kyv_core::secrets::Secrets::open_or_create(root, ks, {}));
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An app record with the given specification (a JSON value) stored.
inline app::App store_app(const fs::path& root, const OrgId& org, const nlohmann::json& spec) {
  app::App a;
  a.spec = app::AppSpec::from_value(spec);
  a.created_at = 1;
  a.updated_at = 1;
  Apps::save(root, org, a);
  return a;
}

// Who goes first in a race of a delete against queueings of one app.
enum class RaceOrder {
  Together,        // both at once
  AfterQueueing,   // the delete once a run was queued
  BetweenLooks,    // the delete once the first queueing wrote its record,
                   // between its two looks at the queue
  AfterDeleting,   // the queueings once the delete began
};

struct DeleteRace {
  int queued = 0;              // queueings that succeeded
  std::string queue_refused;   // why the next one was refused, if it was
  std::string delete_refused;  // a refusal of the delete other than "deploying"
  int retries = 0;             // deletes refused while a run went on
};

// Deletes the app on one thread while another queues it up to `queueings`
// times; the delete is tried again while the app is deploying, as a caller
// told so would. Returns once both are done.
inline DeleteRace race_delete(const Apps& apps, const fs::path& root, const OrgId& org, const std::string& name,
                              RaceOrder order, int queueings) {
  const fs::path dir = Apps::app_dir(root, org, name);
  const fs::path first_record = dir / "deployments" / "1.json";
  const std::string deploying = "app " + name + " is deploying; delete it once that finishes";
  auto closing = [&] {
    std::lock_guard lock(apps.inner()->queues_mu);
    return apps.inner()->closing.contains({org.str(), name});
  };
  DeleteRace out;
  std::atomic<bool> go{false}, refused{false};
  std::atomic<int> queued{0};
  std::thread queuer([&] {
    while (!go.load()) std::this_thread::yield();
    if (order == RaceOrder::AfterDeleting) {
      while (!closing() && fs::exists(dir)) std::this_thread::yield();
    }
    for (int i = 0; i < queueings; ++i) {
      try {
        apps.enqueue(org, name, Trigger::Manual, "ann", std::nullopt, std::nullopt);
        ++queued;
      } catch (const kyv_core::error::Error& e) {
        out.queue_refused = e.message();
        refused = true;
        return;
      }
    }
  });
  std::thread deleter([&] {
    while (!go.load()) std::this_thread::yield();
    if (order == RaceOrder::AfterQueueing) {
      while (queued.load() == 0 && !refused.load()) std::this_thread::yield();
    } else if (order == RaceOrder::BetweenLooks) {
      while (!fs::exists(first_record) && queued.load() == 0 && !refused.load()) std::this_thread::yield();
    }
    for (;;) {
      try {
        apps.delete_app(org, name);
        return;
      } catch (const kyv_core::error::Error& e) {
        if (e.message() != deploying) {
          out.delete_refused = e.message();
          return;
        }
        ++out.retries;
        std::this_thread::yield();
      }
    }
  });
  go = true;
  queuer.join();
  deleter.join();
  out.queued = queued.load();
  return out;
}

// The service over a controller that reaches no incusd: records, queue
// and hooks only.
class OfflineApps : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "state";
    fs::create_directories(root);
    secrets = make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        {}, kyv_core::stack::Store::open(dir.path() / "stacks"), std::chrono::seconds(5), secrets, nullptr));
    apps.emplace(Apps::bare(root, {}, *controller, secrets));
    apps->inner()->poll = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    if (apps) apps->shutdown(std::chrono::seconds(30));
    controller->shutdown();
  }
  // Every event message of the controller's log.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : controller->events(0, 1000).second) out.push_back(e.message);
    return out;
  }

  kyv_test::TempDir dir;
  fs::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::default_org();
};

// The service over the real controller on the simulator, in the default
// org (made as org::ensure makes it, so services get their DNS names).
class SimApps : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "state";
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    secrets = make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), std::chrono::milliseconds(200), secrets,
        nullptr));
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = std::chrono::milliseconds(100);
  }
  void TearDown() override {
    if (apps) apps->shutdown(std::chrono::seconds(30));
    if (controller) controller->shutdown();
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::default_org();
};

}  // namespace kyv_apps::apps::testing
