// A controller on the simulator with a secrets store and an in-process
// password manager beside the store's own driver.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fixture.h"
#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "support/scoped_env.h"

namespace kyv_core::stack::controller::testing {

// Entries by (org, name), each a value and a version the test sets;
// `refresh` counts its calls and raises the version by one.
class FakeDriver : public kyv_core::secrets::Driver {
 public:
  explicit FakeDriver(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string get(std::string_view org, std::string_view name) const override { return entry(org, name).first; }
  std::uint64_t version(std::string_view org, std::string_view name) const override {
    return entry(org, name).second;
  }
  std::uint64_t refresh(std::string_view org, std::string_view name) const override {
    std::lock_guard lock(mu_);
    // Counted before either throw, so a refresh that fails still shows in refreshes().
    ++refreshes_;
    // The preset failure is tested before the lookup, so it wins even when the entry does not
    // exist.
    if (refresh_error_) throw error::Error::invalid(*refresh_error_);
    auto it = entries_.find({std::string(org), std::string(name)});
    if (it == entries_.end()) throw error::Error::not_found(fmt::format("{} in {}", name, name_));
    // Raises the number in place and returns the new one: an entry set at version 3 gives 4 here
    // and from version() afterwards. The value stays as it was.
    return ++it->second.second;
  }
  void set(const std::string& org, const std::string& name, const std::string& value, std::uint64_t version) {
    std::lock_guard lock(mu_);
    entries_[{org, name}] = {value, version};
  }
  void fail_refresh(std::string text) {
    std::lock_guard lock(mu_);
    // No method clears this again, so each later refresh throws the text.
    refresh_error_ = std::move(text);
  }
  int refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  // Hands back a copy made under the lock, so no reference into the map outlives it. get and
  // version lock separately, so a set may fall between the two.
  std::pair<std::string, std::uint64_t> entry(std::string_view org, std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find({std::string(org), std::string(name)});
    if (it == entries_.end()) throw error::Error::not_found(fmt::format("{} in {}", name, name_));
    return it->second;
  }
  std::string name_;
  mutable std::mutex mu_;
  // Mutable because refresh is const in the driver interface and yet raises a version here.
  mutable std::map<std::pair<std::string, std::string>, std::pair<std::string, std::uint64_t>> entries_;
  mutable int refreshes_ = 0;
  std::optional<std::string> refresh_error_;
};

class SecretsController : public SimController {
 protected:
  SecretsController() {
    // Members are built before this body runs, so the key already exists. The environment has to
    // be complete before from_env() is called below, and the two unset variables keep the host's
    // own settings out of the test.
    env_.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    env_.set("KYV_DNS_DIR", (store_dir.path() / "dns").string());
    store = std::make_shared<kyv_core::secrets::Secrets>(kyv_core::secrets::Secrets::open_or_create(
        store_dir.path(), kyv_core::secrets::keys::KeySources::from_env(), {}));
    vault = std::make_shared<FakeDriver>("vault");
    store->add_driver(vault);
  }
  std::shared_ptr<kyv_core::secrets::Secrets> secrets() override { return store; }

  // A stack whose bindings point at entries of the fake driver at the
  // versions given.
  static StackDef bound(const nlohmann::json& services, const nlohmann::json& declarations,
                        const std::map<std::string, std::pair<std::string, std::uint64_t>>& bindings,
                        const std::string& name = "web", const std::string& org = "default") {
    nlohmann::json b = nlohmann::json::object();
    for (const auto& [key, entry] : bindings) {
      // The driver name must match the one given to FakeDriver above. A binding {"db", {"shop_db",
      // 3}} turns into "db" with name shop_db, driver vault and version 3.
      b[key] = {{"name", entry.first}, {"driver", "vault"}, {"version", entry.second}};
    }
    return StackDef::from_json_value({{"name", name},
                                      {"org", org},
                                      {"file", {{"services", services}, {"secrets", declarations}}},
                                      {"base_dir", "/srv"},
                                      {"deployed_at", 1},
                                      {"secrets", b}});
  }
  std::vector<Event> kind_events(const std::string& kind) {
    std::vector<Event> out;
    for (const auto& e : all_events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // Declared first and so destroyed last: the fixture lets go of the driver, the store and the
  // directory before this member goes.
  kyv_test::ScopedEnv env_;
  kyv_test::TempDir store_dir;
  kyv_core::secrets::age::Identity key = kyv_core::secrets::age::Identity::generate();
  std::shared_ptr<kyv_core::secrets::Secrets> store;
  // Kept under its own type so that tests can reach set, fail_refresh and refreshes.
  std::shared_ptr<FakeDriver> vault;
};

}  // namespace kyv_core::stack::controller::testing
