#include "kyv_core/ingress/tunnel_host.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::tunnels {

ControllerHost::ControllerHost(stack::controller::Controller controller, std::shared_ptr<secrets::Secrets> secrets,
                               clock::Clock& clk)
    : controller_(std::move(controller)), secrets_(std::move(secrets)), clock_(clk) {}

bool ControllerHost::has_secret(const std::string& org, std::string_view name) {
  return secrets_ && secrets_->find(org, name).has_value();
}

std::optional<std::string> ControllerHost::secret(const std::string& org, std::string_view name) {
  if (!secrets_) return std::nullopt;
  try {
    return std::string(text::trim(text::lossy_utf8(secrets_->get(org, name).value)));
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

std::shared_ptr<const stack::StackDef> ControllerHost::definition(const std::string& qualified) {
  try {
    return controller_.get_def(qualified);
  } catch (const error::Error& e) {
    if (e.is_not_found()) return nullptr;
    throw;
  }
}

void ControllerHost::deploy(stack::StackDef def) {
  if (!secrets_) throw error::Error::invalid("no secret store to bind the connector's token");
  controller_.validate(def);
  def.secrets = stack::secrets::bind_reporting(*secrets_, def.org, def.name, def.file, {}, false, false).bindings;
  controller_.deploy(std::move(def));
}

void ControllerHost::remove(const std::string& qualified) {
  controller_.remove(qualified, false, std::chrono::seconds(1), clock_);
}

void ControllerHost::log(const std::string& stack, std::string_view level, const std::string& message) {
  std::string line = fmt::format("kyv serve: {}: {}\n", stack, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  controller_.emit_kind(std::nullopt, std::string(level), stack, "", std::nullopt, message);
}

std::uint64_t ControllerHost::now() {
  long long s = clock_.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kyv_core::ingress::tunnels
