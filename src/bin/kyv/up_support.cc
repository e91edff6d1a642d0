#include "kyv/up_support.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/record.h"
#include "kyv_core/rpc.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv::project {

using kyv_core::error::Error;
using kyv_core::foreground::Run;

Run foreground_run(const kyv_core::compose::Project& project, const std::string& service) {
  const auto& spec = project.service(service);
  auto image = kyv_core::plan::ImageSource::parse(spec.image);
  if (image.protocol == "oci") return Run::console();
  if (spec.command) {
    if (!spec.restart || *spec.restart == kyv_core::spec::RestartMode::No) return Run::command(*spec.command);
    return Run::supervised(kyv_core::supervise::follow_argv(service));
  }
  return Run::nothing();
}

std::vector<kyv_core::foreground::Service> foreground_services(
    const kyv_core::compose::Project& project,
    std::vector<std::pair<std::string, std::unique_ptr<kyv_core::sandbox::Sandbox>>> converged) {
  std::vector<kyv_core::foreground::Service> out;
  for (auto& [name, sandbox] : converged) {
    kyv_core::foreground::Service s;
    s.run = foreground_run(project, name);
    s.name = name;
    s.sandbox = std::move(sandbox);
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::string> read_store_secrets(const nlohmann::json& answer) {
  std::map<std::string, std::string> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("values");
  if (it == answer.end() || !it->is_object()) return out;
  for (auto v = it->begin(); v != it->end(); ++v) {
    if (!v->is_string()) {
      out[v.key()] = "";
      continue;
    }
    try {
      out[v.key()] = kyv_core::rpc::b64_decode(v->get<std::string>());
    } catch (const Error&) {
      throw Error::invalid(fmt::format("secret {}: bad value from kyv serve", kyv_core::text::quote(v.key())));
    }
  }
  return out;
}

}  // namespace kyv::project
