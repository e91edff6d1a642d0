// How the daemon brings the egress side up: the upstream settings from its
// options, the org secrets store as the proxies' secret source, the log
// line writer, and the manager thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/secrets.h"
#include "kyv_egress/manager.h"

namespace kyv_egress {

// The secret source over the org store: project "kyv-ORG" of a valid org
// is that org, every other project the org "default". No cache here.
class Store : public SecretSource {
 public:
  explicit Store(std::shared_ptr<const kyv_core::secrets::Secrets> secrets) : secrets_(std::move(secrets)) {}
  std::expected<std::string, std::string> get(const std::string& project, const std::string& name) override;
  static std::string org_of(std::string_view project);

 private:
  std::shared_ptr<const kyv_core::secrets::Secrets> secrets_;
};

struct StartOptions {
  std::optional<std::filesystem::path> state_dir;
  std::vector<std::string> egress_pins;  // NAME=IP[:PORT]
  std::vector<std::string> egress_ca;    // PEM files
};

// The settings from the options; Invalid errors with the options' messages.
upstream::Settings settings_from(const StartOptions& options);

// "kyv serve: LINE" on standard error.
LogFn stderr_log();

// Sets up the manager without running it, for an owner that runs it on
// its owned thread (`Manager::spawn`); gives it and its stop flag. Throws
// Invalid for a bad --egress-pin or --egress-ca.
std::pair<std::shared_ptr<Manager>, std::shared_ptr<std::atomic<bool>>> prepare(
    const StartOptions& options, const kyv_core::client::Client& client,
    std::shared_ptr<const kyv_core::secrets::Secrets> secrets);

}  // namespace kyv_egress
